// Bind strings: the address and port a Redis server listens on, in one
// canonical text form.
//
//   GetBindStr("0:6379")                 "[::]:6379"
//   GetBindStr("::ffff:10.0.0.1:6379")   "10.0.0.1:6379"
//   GetOrResolveBindStr("localhost:6379")   every address of localhost
//
// Canonical form: an IPv4 address as a dotted quad, an IPv6 address in
// brackets in its shortest text (lower-case hexadecimal, the longest run of
// two or more zero groups written as "::"), then ":" and the port in decimal
// without leading zeros. IPv4-mapped IPv6 addresses are written as IPv4.
//
// Numeric addresses are parsed strictly: a dotted quad of four decimal
// numbers without leading zeros, or IPv6 text without a zone. The forms the
// C library's resolver also takes as numbers ("1.2.3", "010.0.0.1",
// "0x7f.1", "fe80::1%eth0") are refused, also on the resolving path. Ports
// are decimal digits only, up to 65535.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm::bindings {

// An IPv4 (size 4) or IPv6 (size 16) address.
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;

  // The canonical text of the address ("10.0.0.1", "::1").
  std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

// The address of a text of more than one character, optionally in
// brackets. IPv4 and IPv4-mapped IPv6 addresses give 4 bytes, other IPv6
// addresses 16.
std::optional<IP> GetIP(std::string_view text);
// The canonical text of GetIP's address, or "".
std::string GetIPStr(std::string_view text);

// The canonical bind string of an address and port text, or "".
std::string GetBindStr(std::string_view text);

// A decimal port of digits only, up to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits "host:port" (the host may be in brackets) for name resolution. The
// text must not hold a space, ",", "@" or "!".
std::optional<HostPort> SplitHostAndPort(std::string_view text);

// Looks a host name up: its addresses in the resolver's order.
using Resolver = std::function<Result<std::vector<IP>>(const std::string& host)>;

// The system resolver (hosts file and DNS), asking for stream sockets only.
Result<std::vector<IP>> SystemResolve(const std::string& host);

// The canonical form when GetBindStr takes the text; otherwise every address
// the resolver finds for the host, each with the port, in the resolver's
// order without repeats. Empty on any failure, and for a host that the C
// library reads as a number but that is not a strict address.
std::vector<std::string> GetOrResolveBindStr(std::string_view text, const Resolver& resolve = SystemResolve);

// True when the C library's resolver would take the host as a numeric
// address (in any of its lenient forms).
bool IsNumericHost(const std::string& host);

}  // namespace bm::bindings
