#include "bindings/bindstr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "log/log.h"
#include "text/text.h"

namespace bm::bindings {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Gives one part more than there are separators, empty parts included: "]:6379" split at "]:"
// gives "" and "6379". The parts are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  parts.push_back(s);
  return parts;
}

IP FromV6(const std::uint8_t* b) {
  IP ip;
  if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(ip.bytes.data(), b + 12, 4);
    ip.size = 4;
  } else {
    std::memcpy(ip.bytes.data(), b, 16);
    ip.size = 16;
  }
  return ip;
}

// For 2001:db8:0:0:1:0:0:1 the zero runs start at groups 2 and 5, both of length 2. The first one
// wins and the text is 2001:db8::1:0:0:1.
std::string V6Text(const std::array<std::uint8_t, 16>& b) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of at least two zero groups, the first of equals.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own step covers the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No colon at the start or straight after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", g[i]);
  }
  return out;
}

// An IPv6 address needs the brackets because its own colons would hide where the port begins.
std::string Canonical(const IP& ip, std::uint16_t port) {
  if (ip.size == 4) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

}  // namespace

std::string IP::String() const {
  if (size == 4) return Sprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (size == 16) return V6Text(bytes);
  return "";
}

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() <= 1) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton reads up to a NUL: a text holding one is not an address.
  if (text.find('\0') != std::string_view::npos || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  std::uint8_t buf[16];
  // glibc's inet_pton takes exactly four decimal parts without leading
  // zeros for IPv4, and no zone for IPv6.
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    IP ip;
    std::memcpy(ip.bytes.data(), buf, 4);
    ip.size = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromV6(buf);
  return std::nullopt;
}

std::string GetIPStr(std::string_view text) {
  const auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

// Leading zeros are accepted and vanish in the number: "06379" gives 6379.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps v at 65535 or less before the next multiplication, so a
    // digit string of any length cannot overflow.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The shape is decided before anything is parsed: a leading bracket, exactly two parts, or three
// and more parts for an IPv6 address without brackets.
std::string GetBindStr(std::string_view text) {
  if (text.size() < 3) return "";
  std::string_view addr, port;
  std::optional<IP> ip;
  if (text.front() == '[') {
    const auto parts = Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1 || parts[1].empty()) return "";
    addr = parts[0];
    port = parts[1];
  } else {
    const auto parts = Split(text, ":");
    if (parts.size() == 2 && parts[0].size() > 6 && !parts[1].empty()) {
      addr = parts[0];
      port = parts[1];
    } else if (parts.size() == 2 && parts[0] == "0" && !parts[1].empty()) {
      ip = IP{};
      ip->size = 16;  // the unspecified IPv6 address
      port = parts[1];
    } else if (parts.size() >= 3) {
      // The last colon starts the port: "::1:6379" gives address "::1", while "::1" gives address
      // ":", which GetIP refuses.
      const std::size_t last = text.rfind(':');
      addr = text.substr(0, last);
      port = text.substr(last + 1);
    } else {
      return "";
    }
  }
  const auto p = ParsePort(port);
  if (!p) return "";
  // Already set when the address was "0".
  if (!ip) ip = GetIP(addr);
  if (!ip) return "";
  return Canonical(*ip, *p);
}

std::optional<HostPort> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon < 1 || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  const auto port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

// AI_NUMERICHOST forbids a name lookup, so this causes no DNS traffic.
bool IsNumericHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res != nullptr) ::freeaddrinfo(res);
  return rc == 0;
}

Result<std::vector<IP>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (res != nullptr) ::freeaddrinfo(res);
    return Err(Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  // Frees the list on return and also if growing the vector throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
  std::vector<IP> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      IP ip;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip.size = 4;
      out.push_back(ip);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      out.push_back(FromV6(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr));
    }
  }
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text, const Resolver& resolve) {
  if (std::string b = GetBindStr(text); !b.empty()) return {b};
  const auto hp = SplitHostAndPort(text);
  if (!hp) return {};
  // c_str() would end at the NUL and a shorter name would be looked up.
  if (hp->host.find('\0') != std::string::npos) return {};
  // Every strict address was taken above; a lenient number is refused rather
  // than read the C library's way (1.2.3 as 1.2.0.3).
  if (IsNumericHost(hp->host)) return {};
  auto ips = resolve(hp->host);
  if (!ips.ok()) {
    log::Debugf("Cannot resolve %q: %v", hp->host, ips.error());
    return {};
  }
  std::vector<std::string> out;
  for (const IP& ip : *ips) {
    // A supplied resolver may return an IP whose size was never set; such entries have no text.
    if (ip.size != 4 && ip.size != 16) continue;
    std::string b = Canonical(ip, hp->port);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace bm::bindings
