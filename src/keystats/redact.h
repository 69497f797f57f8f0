// Key names can be personal data: keys that match a pattern keep only their
// shape when they are handed on. The shape keeps the key's first segment and
// its separators (":", ".", "/", "|", "#"), with every later segment shown
// as "?": "user:4711:name" becomes "user:?:?", and a key without separator
// becomes "?". Hot keys of one shape are summed into one entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "keystats/keystats.h"

namespace re2 {
class RE2;
}

namespace bm::keystats {

std::string KeyShape(std::string_view key);

class Redactor {
 public:
  // An RE2 pattern, matched anywhere in the key; an empty pattern matches
  // nothing. Error: "invalid key-stats-redact pattern %q: <reason>".
  static Result<std::shared_ptr<const Redactor>> New(std::string_view pattern);
  ~Redactor();

  bool Matches(std::string_view key) const;
  // The key as handed on: its shape when it matches.
  std::string Apply(std::string_view key) const;
  // Every key of the window, hot keys of one shape summed (by count again).
  void Apply(Window& w) const;

 private:
  Redactor() = default;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace bm::keystats
