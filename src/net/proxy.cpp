#include "net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "net/socks5.h"

namespace bm::net {
namespace {

// An address as 4 or 16 bytes; IPv4-mapped IPv6 addresses as 4.
std::optional<std::vector<unsigned char>> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string t(text);
  in_addr v4{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<unsigned char*>(&v4);
    return std::vector<unsigned char>(b, b + 4);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::vector<unsigned char>(v6.s6_addr + 12, v6.s6_addr + 16);
    return std::vector<unsigned char>(v6.s6_addr, v6.s6_addr + 16);
  }
  return std::nullopt;
}

std::optional<PerHost::Network> ParseCidr(std::string_view text) {
  std::size_t slash = text.find('/');
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  // Three digits at most keep bits at 999 or below, so the sum cannot overflow before the range
  // check.
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // A v4 range written in v6 form keeps its v6 prefix length.
  std::string addr(text.substr(0, slash));
  bool v6_text = addr.find(':') != std::string::npos;
  if (v6_text && ip->size() == 4) {
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  if (bits > static_cast<int>(ip->size()) * 8) return std::nullopt;
  for (std::size_t i = 0; i < ip->size(); ++i) {  // mask host bits
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    (*ip)[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
  return PerHost::Network{std::move(*ip), bits};
}

// Relies on ParseCidr having cleared the host bits of the prefix, because only the address is
// masked here. Ranges and addresses of different lengths do not match.
bool Contains(const PerHost::Network& n, const std::vector<unsigned char>& ip) {
  if (ip.size() != n.prefix.size()) return false;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    int keep = std::clamp(n.bits - static_cast<int>(i) * 8, 0, 8);
    unsigned char mask = static_cast<unsigned char>(0xff00 >> keep);
    if ((ip[i] & mask) != n.prefix[i]) return false;
  }
  return true;
}

// Gives equal addresses equal text, so PerHost can compare strings: "0:0::1" and "::1" both come
// out as "::1".
std::string IpText(const std::vector<unsigned char>& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- The standard HTTP proxy variables -------------------------------------

struct NoProxyRules {
  bool all = false;
  std::vector<PerHost::Network> networks;
  std::vector<std::pair<std::vector<unsigned char>, std::string>> ips;  // address, port
  struct Domain {
    std::string suffix;  // with a leading "."
    std::string port;
    bool match_host;
  };
  std::vector<Domain> domains;

  explicit NoProxyRules(std::string_view list) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
      std::size_t comma = list.find(',', pos);
      std::string item = ToLower(TrimSpace(
          list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
      pos = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
      if (item.empty()) continue;
      if (item == "*") {
        all = true;
        return;
      }
      if (auto n = ParseCidr(item); n && item.find('/') != std::string::npos) {
        networks.push_back(std::move(*n));
        continue;
      }
      std::string host = item, port;
      if (auto hp = SplitHostPort(item); hp.ok()) {
        host = hp->host;
        port = hp->port;
      }
      if (auto ip = ParseIp(host)) {
        ips.emplace_back(std::move(*ip), port);
        continue;
      }
      if (host.size() > 1 && host.substr(0, 2) == "*.") host = host.substr(1);
      bool match_host = false;
      if (host.empty()) continue;
      if (host[0] != '.') {
        match_host = true;
        host = "." + host;
      }
      domains.push_back({host, port, match_host});
    }
  }

  bool UseProxy(std::string_view host_in, std::string_view port) const {
    std::string host = ToLower(std::string(host_in));
    if (host == "localhost") return false;
    if (auto ip = ParseIp(host)) {
      if ((ip->size() == 4 && (*ip)[0] == 127) ||
          (ip->size() == 16 &&
           std::all_of(ip->begin(), ip->end() - 1, [](unsigned char b) { return b == 0; }) &&
           ip->back() == 1)) {
        return false;
      }
    }
    if (all) return false;
    if (auto ip = ParseIp(host)) {
      for (const auto& n : networks) {
        if (Contains(n, *ip)) return false;
      }
      for (const auto& [addr, p] : ips) {
        if (addr == *ip && (p.empty() || p == port)) return false;
      }
      return true;
    }
    for (const auto& d : domains) {
      if (HasSuffix(host, d.suffix) || (d.match_host && host == d.suffix.substr(1))) {
        if (d.port.empty() || d.port == port) return false;
      }
    }
    return true;
  }
};

std::string FirstSet(const Getenv& env, const char* a, const char* b) {
  std::string v = env(a);
  return v.empty() ? env(b) : v;
}

class DirectChoice : public ProxyChoice {
 public:
  explicit DirectChoice(std::shared_ptr<Dialer> d) : d_(std::move(d)) {}
  Result<Route> For(std::string_view, std::string_view, std::string_view) const override {
    return Route{d_, {}, {}};
  }

 private:
  std::shared_ptr<Dialer> d_;
};

class HttpProxyChoice : public ProxyChoice {
 public:
  HttpProxyChoice(std::string raw, Url url, std::shared_ptr<Dialer> direct)
      : raw_(std::move(raw)), url_(std::move(url)), direct_(std::move(direct)) {}
  Result<Route> For(std::string_view, std::string_view host, std::string_view) const override {
    // IPv4 link-local addresses are valid on the local link alone, so they are not sent through a
    // proxy. No NO_PROXY list is consulted for an explicitly set proxy.
    if (host.substr(0, 8) == "169.254.") return Route{direct_, {}, {}};
    return Route{nullptr, raw_, url_};
  }

 private:
  std::string raw_;
  Url url_;
  std::shared_ptr<Dialer> direct_;
};

class EnvironmentChoice : public ProxyChoice {
 public:
  EnvironmentChoice(const Getenv& env, std::shared_ptr<Dialer> direct)
      : http_(FirstSet(env, "HTTP_PROXY", "http_proxy")),
        https_(FirstSet(env, "HTTPS_PROXY", "https_proxy")),
        no_proxy_(FirstSet(env, "NO_PROXY", "no_proxy")),
        cgi_(!env("REQUEST_METHOD").empty()),
        direct_(std::move(direct)) {}

  Result<Route> For(std::string_view scheme, std::string_view host, std::string_view port) const override {
    std::string proxy = scheme == "https" ? https_ : (cgi_ ? std::string() : http_);
    if (proxy.empty() || !no_proxy_.UseProxy(host, port)) return Route{direct_, {}, {}};
    auto url = ParseUrl(proxy);
    if (!url.ok() || (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5")) {
      auto again = ParseUrl("http://" + proxy);
      if (again.ok()) url = std::move(again);
    }
    if (!url.ok()) return Err("invalid proxy address: " + url.error().message());
    if (url->scheme == "socks5") {
      auto d = FromURL(*url, direct_);
      if (!d.ok()) return d.error();
      return Route{*d, {}, {}};
    }
    if (url->host.empty()) return Err("invalid proxy address " + Quote(url->Redacted()));
    std::string raw = url->scheme + "://";
    if (url->has_user) {
      // Kept as written: libcurl decodes the user information itself.
      std::string_view text = proxy;
      std::size_t s = text.find("://");
      std::size_t at = text.rfind('@');
      if (s != std::string_view::npos && at != std::string_view::npos)
        raw += std::string(text.substr(s + 3, at - s - 3)) + "@";
    }
    raw += url->host;
    return Route{nullptr, raw, *url};
  }

 private:
  static std::string Quote(const std::string& s) { return "\"" + s + "\""; }
  std::string http_, https_;
  NoProxyRules no_proxy_;
  bool cgi_;
  std::shared_ptr<Dialer> direct_;
};

}  // namespace

Getenv ProcessEnvironment() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    // An unset variable reads as empty, and the callers here treat the two alike. A std::string
    // must not be built from a null pointer.
    return std::string(v ? v : "");
  };
}

void PerHost::AddFromString(std::string_view list) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    std::string item(
        TrimSpace(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    pos = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item.find('/') != std::string::npos) {
      if (auto n = ParseCidr(item)) networks_.push_back(std::move(*n));
      continue;
    }
    if (auto ip = ParseIp(item)) {
      ips_.push_back(IpText(*ip));
      continue;
    }
    if (item.size() >= 2 && item.substr(0, 2) == "*.") {
      std::string zone = item.substr(1);  // ".example.com"
      if (!zone.empty() && zone.back() == '.') zone.pop_back();
      zones_.push_back(std::move(zone));
      continue;
    }
    if (item.back() == '.') item.pop_back();
    hosts_.push_back(std::move(item));
  }
}

// Chooses bypass_ on the first match and def_ otherwise. An address is tested against networks_
// and ips_ only, a name against zones_ and hosts_ only. The caller borrows the pointer and must
// not delete it.
Dialer* PerHost::DialerFor(std::string_view host) const {
  if (auto ip = ParseIp(host)) {
    for (const auto& n : networks_) {
      if (Contains(n, *ip)) return bypass_.get();
    }
    std::string text = IpText(*ip);
    for (const auto& b : ips_) {
      if (b == text) return bypass_.get();
    }
    return def_.get();
  }
  for (const auto& z : zones_) {
    // The zone ".example.com" covers "a.example.com" and also "example.com" itself, which
    // NoProxyRules leaves out for "*.example.com".
    if (HasSuffix(host, z) || host == std::string_view(z).substr(1)) return bypass_.get();
  }
  for (const auto& h : hosts_) {
    if (host == h) return bypass_.get();
  }
  return def_.get();
}

Result<UniqueFd> PerHost::Dial(const DialContext* ctx, std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  // The host alone picks the dialer; the chosen one receives the full address, port included.
  return DialerFor(hp->host)->Dial(ctx, network, address);
}

Result<std::shared_ptr<Dialer>> FromURL(const Url& url, std::shared_ptr<Dialer> forward) {
  if (url.host.empty() || url.scheme.empty()) return Err("proxy: invalid URL");
  Socks5Auth auth;
  if (url.has_user) {
    auth.user = url.user;
    if (url.has_password) auth.password = url.password;
  }
  std::string address = url.host;
  if (url.Port().empty()) {
    std::string with_port = address + ":1080";
    if (!SplitHostPort(with_port).ok()) return Err("proxy: invalid Host " + url.host);
    address = with_port;
  } else {
    std::string port = url.Port();
    bool ok = !port.empty() && port.size() <= 5;
    unsigned long n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      if (ok) n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || n < 1 || n > 65535) return Err("proxy: invalid port in " + url.host);
  }
  if (url.scheme == "socks5" || url.scheme == "socks") {
    return std::shared_ptr<Dialer>(
        std::make_shared<Socks5Dialer>(address, std::move(auth), std::move(forward)));
  }
  return Err("proxy: unknown scheme: " + url.scheme);
}

std::shared_ptr<Dialer> FromEnvironment(const Getenv& env, std::shared_ptr<Dialer> direct) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = ParseUrl(value);
    if (!url.ok()) continue;
    auto d = FromURL(*url, direct);
    if (!d.ok()) continue;
    std::string no_proxy = env("NO_PROXY");
    if (no_proxy.empty()) no_proxy = env("no_proxy");
    if (no_proxy.empty()) return *d;
    auto per_host = std::make_shared<PerHost>(*d, direct);
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  // Must be the same pointer that came in, because ChooseProxy compares the two to learn that no
  // SOCKS proxy was found.
  return direct;
}

Result<std::shared_ptr<const ProxyChoice>> ChooseProxy(std::string_view setting, const Getenv& env,
                                                       const std::shared_ptr<Dialer>& direct) {
  using Choice = std::shared_ptr<const ProxyChoice>;
  if (setting.empty()) return Choice(std::make_shared<DirectChoice>(direct));
  if (setting == "auto") {
    auto d = FromEnvironment(env, direct);
    if (d == direct) return Choice(std::make_shared<EnvironmentChoice>(env, direct));
    return Choice(std::make_shared<DirectChoice>(d));
  }
  auto url = ParseUrl(setting);
  if (!url.ok()) return url.error();
  if (url->scheme == "http" || url->scheme == "https") {
    if (url->host.empty()) return Err("proxy URL " + url->Redacted() + " has no host");
    return Choice(std::make_shared<HttpProxyChoice>(std::string(setting), *url, direct));
  }
  if (url->scheme == "socks" || url->scheme == "socks5") {
    auto d = FromURL(*url, direct);
    if (!d.ok()) return d.error();
    return Choice(std::make_shared<DirectChoice>(*d));
  }
  return Err("unknown scheme " + url->scheme);
}

}  // namespace bm::net
