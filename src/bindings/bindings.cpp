#include "bindings/bindings.h"

#include <algorithm>

#include "base/strings.h"

namespace bm::bindings {
namespace {}  // namespace

std::string Bindings::String() const {
  if (ns.empty()) return Join(bind, ",");
  return ns + "@(" + Join(bind, ",") + ")";
}

bool Bindings::Contains(const Bindings& other) const {
  if (ns != other.ns) return false;
  if (bind.size() < other.bind.size()) return false;
  if (bind.size() == other.bind.size()) return Equal(other);
  // Reached only when other is shorter. Repeats in other may match the same element here.
  return std::all_of(other.bind.begin(), other.bind.end(), [&](const std::string& s) {
    return std::find(bind.begin(), bind.end(), s) != bind.end();
  });
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve, const Resolver& resolver) {
  Bindings b;
  std::string_view list = text;
  // Any "@" demands the full namespace shape, so "HN=x@0:1" is refused.
  if (text.find('@') != std::string_view::npos) {
    const std::size_t at = text.find("@(");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view first = text.substr(0, at);
    const std::string_view second = text.substr(at + 2);
    if (second.find("@(") != std::string_view::npos) return std::nullopt;  // more than two parts
    // The size check refuses an empty list: "HN=x@()" leaves only ")".
    if (first.empty() || second.size() < 2 || second.back() != ')') return std::nullopt;
    b.ns = std::string(first);
    list = second.substr(0, second.size() - 1);
  }
  for (;;) {
    const std::size_t comma = list.find(',');
    // Without a comma this takes the rest. A trailing comma leaves an empty item, which fails.
    const std::string_view item = list.substr(0, comma);
    if (resolve) {
      std::vector<std::string> found = GetOrResolveBindStr(item, resolver);
      if (found.empty()) return std::nullopt;
      b.bind.insert(b.bind.end(), found.begin(), found.end());
    } else {
      std::string s = GetBindStr(item);
      if (s.empty()) return std::nullopt;
      b.bind.push_back(std::move(s));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Byte order puts IPv4 first, since digits sort before "[".
  if (resolve) std::sort(b.bind.begin(), b.bind.end());
  if (b.bind.empty()) return std::nullopt;
  return b;
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }

bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  return String(a) == String(b);
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Contains(*b);
}

}  // namespace bm::bindings
