/*
 * Shortens key names that match a configured pattern, one at a time or across a whole window. The
 * pattern is compiled once in New and only read afterwards; without one, keys pass unchanged. Hot
 * keys that become equal are merged, but big values keep separate entries even under one name.
 */
#include "keystats/redact.h"

#include <re2/re2.h>

#include <algorithm>

#include "text/text.h"

namespace bm::keystats {

std::string KeyShape(std::string_view key) {
  const auto separator = [](char c) { return c == ':' || c == '.' || c == '/' || c == '|' || c == '#'; };
  std::size_t i = 0;
  while (i < key.size() && !separator(key[i])) ++i;
  if (i == key.size()) return "?";
  std::string out(key.substr(0, i));
  // Set once a segment has its "?", so its length stays hidden; "user::x" gives "user::?".
  bool inSegment = false;
  for (; i < key.size(); ++i) {
    if (separator(key[i])) {
      out.push_back(key[i]);
      inSegment = false;
    } else if (!inSegment) {
      out.push_back('?');
      inSegment = true;
    }
  }
  return out;
}

Result<std::shared_ptr<const Redactor>> Redactor::New(std::string_view pattern) {
  std::shared_ptr<Redactor> r(new Redactor());
  if (!pattern.empty()) {
    re2::RE2::Options o;
    // The reason goes back to the caller in the error, so RE2 need not log it.
    o.set_log_errors(false);
    r->re_ = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
    if (!r->re_->ok())
      return Err(Sprintf("invalid key-stats-redact pattern %q: %s", pattern, r->re_->error()));
  }
  return std::shared_ptr<const Redactor>(std::move(r));
}

// Defined here because unique_ptr needs the complete RE2 type to delete it.
Redactor::~Redactor() = default;

bool Redactor::Matches(std::string_view key) const {
  return re_ != nullptr && re2::RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *re_);
}

std::string Redactor::Apply(std::string_view key) const {
  return Matches(key) ? KeyShape(key) : std::string(key);
}

void Redactor::Apply(Window& w) const {
  if (re_ == nullptr) return;
  std::vector<HotKey> merged;
  for (HotKey& k : w.hotKeys) {
    k.key = Apply(k.key);
    auto it = std::find_if(merged.begin(), merged.end(), [&](const HotKey& m) { return m.key == k.key; });
    if (it == merged.end()) {
      merged.push_back(std::move(k));
      continue;
    }
    it->count += k.count;
    it->error += k.error;
    for (const auto& [verb, n] : k.verbs) it->verbs[verb] += n;
  }
  // Summing can change the order: 5, 4, 3 may become 8, 4 or 5, 7.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const HotKey& a, const HotKey& b) { return a.count > b.count; });
  w.hotKeys = std::move(merged);
  for (BigValue& b : w.bigValues) b.key = Apply(b.key);
}

}  // namespace bm::keystats
