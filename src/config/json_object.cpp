#include "config/json_object.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "text/strconv.h"
#include "text/text.h"

namespace bm::config {
namespace {

using Json = nlohmann::json;

// Collects the members of a top-level object; nested arrays and objects are
// only counted through, never built.
class MemberCollector final : public nlohmann::json_sax<Json> {
 public:
  std::vector<JsonMember> members;
  bool not_object = false;
  bool syntax_error = false;
  std::size_t error_offset = 0;

  bool null() override { return Scalar(JsonMember::Kind::kNull, ""); }
  bool boolean(bool val) override { return Scalar(JsonMember::Kind::kText, val ? "true" : "false"); }
  bool number_integer(number_integer_t val) override {
    return Scalar(JsonMember::Kind::kText, std::to_string(val));
  }
  bool number_unsigned(number_unsigned_t val) override {
    return Scalar(JsonMember::Kind::kText, std::to_string(val));
  }
  bool number_float(number_float_t val, const string_t& raw) override {
    // Integer literals too large for 64 bits arrive here: keep their digits.
    bool integer_literal = !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '-';
    });
    // "2e6" contains an 'e' and is reformatted as "2000000", while "-92233720368547758080" has
    // only digits and a sign and is kept as written.
    return Scalar(JsonMember::Kind::kText, integer_literal ? raw : FormatFloatFixed(val));
  }
  bool string(string_t& val) override { return Scalar(JsonMember::Kind::kText, std::move(val)); }
  bool binary(binary_t& /*val*/) override { return Scalar(JsonMember::Kind::kComposite, ""); }

  bool start_object(std::size_t /*elements*/) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t /*elements*/) override {
    if (depth_ == 0) return NotObject();
    return Open();
  }
  bool end_array() override { return Close(); }

  bool key(string_t& val) override {
    // Deeper keys are ignored, or they would replace the name of the member being read.
    if (depth_ == 1) key_ = std::move(val);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    syntax_error = true;
    error_offset = position;
    return false;
  }

 private:
  bool Scalar(JsonMember::Kind kind, std::string text) {
    if (depth_ == 0) return NotObject();
    if (depth_ == 1) Store(kind, std::move(text));
    return true;
  }

  bool Open() {
    // Must run before the depth grows. In {"a": {"b": 1}} the outer brace arrives at depth 0 and
    // stores nothing, the inner one at depth 1 and stores "a", and the 1 at depth 2 is skipped.
    if (depth_ == 1) Store(JsonMember::Kind::kComposite, "");
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  bool NotObject() {
    not_object = true;
    return false;
  }

  void Store(JsonMember::Kind kind, std::string text) {
    for (auto& m : members) {
      // A repeated name overwrites the earlier entry in place, so it keeps its first position.
      if (m.name == key_) {
        m.kind = kind;
        m.text = std::move(text);
        return;
      }
    }
    members.push_back(JsonMember{std::move(key_), kind, std::move(text)});
  }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

Result<std::vector<JsonMember>> ReadJsonObject(std::string_view buffer) {
  MemberCollector collector;
  bool ok = Json::sax_parse(buffer.begin(), buffer.end(), &collector);
  // Tested first, because stopping on a non-object also makes ok false and would otherwise be
  // reported as a syntax error.
  if (collector.not_object) return Err("not a JSON object");
  if (!ok || collector.syntax_error) {
    // The offset counts the bytes read, the offending one included.
    std::size_t pos = std::min(collector.error_offset == 0 ? 0 : collector.error_offset - 1, buffer.size());
    std::string_view before = buffer.substr(0, pos);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t newline = before.rfind('\n');
    // Columns start at 1 and count bytes. For {"a": 1,} the offset is 9, so pos is 8 and the
    // column 9, that of the closing brace.
    std::size_t column = pos - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
    return Err(Sprintf("invalid JSON at line %d, column %d", line, column));
  }
  return std::move(collector.members);
}

}  // namespace bm::config
