/*
 * Turns option texts into typed values and back. The scalar Set methods call a Parse...Text
 * helper, which wraps a general parser and shortens its error, and then write through a pointer to
 * the bound variable. The list and choice types hold their own state and replace it only once the
 * new text has proved valid, so a failed Set changes nothing.
 */
#include "config/value.h"

#include "base/fault.h"
#include "text/strconv.h"

namespace bm::config {

Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    std::size_t comma = text.find(',');
    // Without a comma left, the count is npos and substr takes the whole rest, so the last piece
    // is handled before the break. "a,,b" gives a and b.
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (items.empty()) return Err("empty list");
  items_ = std::move(items);
  return Ok();
}

std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

StringChoose::StringChoose(std::map<std::string, int> choices, std::string default_choice)
    : choices_(std::move(choices)), choice_(std::move(default_choice)) {
  // Int() looks the choice up with at(), which throws on a missing name. This check and Set, which
  // stores only names it found, keep the choice a key of the map.
  if (!choices_.contains(choice_)) Panic("Invalid StringChoose map default option [" + choice_ + "]");
}

Status StringChoose::Set(std::string_view text) {
  auto it = choices_.find(std::string(text));
  if (it == choices_.end()) return Err("value not allowed");
  choice_ = it->first;
  return Ok();
}

int StringChoose::Int() const { return choices_.at(choice_); }

namespace detail {
namespace {

// Number and duration errors carry the parser's full text; options report
// only the short cause, as the command line prints it.
Error ShortCause(const Error& e) { return Error(std::string(NumErrorCause(e))); }

}  // namespace

Result<bool> ParseBoolText(std::string_view text) {
  auto r = ParseBool(text);
  if (!r.ok()) return Err("parse error");
  return *r;
}

Result<int64_t> ParseIntText(std::string_view text, int bits) {
  // bits is the width of the target type, 16 for an int16_t, so an oversized number fails here and
  // IntegerValue can narrow the result.
  auto r = ParseInt(text, bits);
  if (!r.ok()) return ShortCause(r.error());
  return *r;
}

Result<uint64_t> ParseUintText(std::string_view text, int bits) {
  auto r = ParseUint(text, bits);
  if (!r.ok()) return ShortCause(r.error());
  return *r;
}

Result<double> ParseFloatText(std::string_view text) {
  auto r = ParseFloat(text);
  if (!r.ok()) return ShortCause(r.error());
  return *r;
}

Result<Duration> ParseDurationText(std::string_view text) {
  auto r = ParseDuration(text);
  if (!r.ok()) return Err("parse error");
  return *r;
}

std::string FormatFloatText(double v) { return FormatFloat(v); }
std::string FormatDurationText(Duration d) { return FormatDuration(d); }

Status BoolValue::Set(std::string_view text) {
  auto r = ParseBoolText(text);
  if (!r.ok()) return r.error();
  *v_ = *r;
  return Ok();
}

Status FloatValue::Set(std::string_view text) {
  auto r = ParseFloatText(text);
  if (!r.ok()) return r.error();
  *v_ = *r;
  return Ok();
}

Status DurationValue::Set(std::string_view text) {
  auto r = ParseDurationText(text);
  if (!r.ok()) return r.error();
  *v_ = *r;
  return Ok();
}

}  // namespace detail
}  // namespace bm::config
