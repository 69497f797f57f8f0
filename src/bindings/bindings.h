// The server's bindings: canonical bind strings, optionally in the network
// namespace of a named container.
//
//   ParseBindings("127.0.0.1:6379,[::1]:6379", false)
//   ParseBindings("HN=0123456789ab@(0:6379)", false)   namespace HN=0123456789ab
//
// Text form: the bind strings joined by ","; with a namespace,
// "<namespace>@(<list>)". Absent bindings (std::nullopt) have the empty text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/bindstr.h"

namespace bm::bindings {

struct Bindings {
  std::vector<std::string> bind;  // canonical bind strings, at least one
  std::string ns;                 // container name; "" for the agent's own namespace

  std::string String() const;
  bool Equal(const Bindings& other) const { return String() == other.String(); }
  // True when this holds every bind string of other, in the same namespace
  // (see the free Contains).
  bool Contains(const Bindings& other) const;
};

// Parses a binding text. With resolve, each item may be a host name and
// gives every address it resolves to, and the list is sorted; without, each
// item must be an address and port, and the order is kept. None when the
// shape is wrong, an item gives nothing or the list is empty.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const Resolver& resolver = SystemResolve);

// The same operations on possibly absent bindings. Contains(a, b): true when
// both are absent, false when only one is or the namespaces differ, false
// when a has fewer bind strings than b, Equal when both have as many, else
// whether every bind string of b is one of a's.
std::string String(const std::optional<Bindings>& b);
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

}  // namespace bm::bindings
