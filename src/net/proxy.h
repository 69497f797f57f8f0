// Proxy choice: proxy URLs, the SOCKS settings of the environment, no-proxy
// lists, and the route the transport takes to each destination.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/dialer.h"
#include "net/url.h"

namespace bm::net {

// Reads an environment variable; "" when unset. Tests pass their own.
using Getenv = std::function<std::string(const char* name)>;
Getenv ProcessEnvironment();

// Routes each destination to a default dialer (the proxy) or to a bypass
// dialer (direct), by the lists that AddFromString fills.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Comma-separated items: CIDR ranges ("10.0.0.0/8"; invalid ones are
  // skipped), addresses, zones ("*.example.com": the domain and every name
  // below it) and exact host names (one trailing "." dropped).
  void AddFromString(std::string_view list);

  using Dialer::Dial;
  Result<UniqueFd> Dial(const DialContext* ctx, std::string_view network, std::string_view address) override;

  // The dialer Dial would use for host (a name or an address).
  Dialer* DialerFor(std::string_view host) const;

  struct Network {
    std::vector<unsigned char> prefix;  // 4 or 16 bytes
    int bits;
  };
  const std::vector<Network>& bypass_networks() const { return networks_; }
  const std::vector<std::string>& bypass_ips() const { return ips_; }  // canonical text
  const std::vector<std::string>& bypass_zones() const { return zones_; }
  const std::vector<std::string>& bypass_hosts() const { return hosts_; }

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<Network> networks_;
  std::vector<std::string> ips_;
  std::vector<std::string> zones_;
  std::vector<std::string> hosts_;
};

// A SOCKS5 dialer from a "socks5://" or "socks://" URL, through forward.
// Errors: "proxy: invalid URL", "proxy: invalid Host h", "proxy: invalid port
// in h", "proxy: unknown scheme: s".
Result<std::shared_ptr<Dialer>> FromURL(const Url& url, std::shared_ptr<Dialer> forward);

// The SOCKS proxy of the environment (SOCKS_SERVER, ALL_PROXY, all_proxy, the
// first usable one), wrapped in a PerHost when NO_PROXY or no_proxy is set;
// direct itself when none is usable.
std::shared_ptr<Dialer> FromEnvironment(const Getenv& env, std::shared_ptr<Dialer> direct);

// How the transport reaches one destination: through a dialer, or through
// an HTTP(S) proxy that the direct dialer reaches.
struct Route {
  std::shared_ptr<Dialer> dialer;  // when proxy is empty
  std::string proxy;               // HTTP or HTTPS proxy URL
  Url proxy_url;
};

class ProxyChoice {
 public:
  virtual ~ProxyChoice() = default;
  // scheme is "http" or "https"; host without brackets; port as text.
  virtual Result<Route> For(std::string_view scheme, std::string_view host, std::string_view port) const = 0;
};

// The choice for a proxy-uri setting: "" (direct), "auto" (the environment),
// an http/https proxy URL (not used for hosts that begin with "169.254."),
// or a socks/socks5 URL. Errors: the URL parser's, FromURL's, and
// "unknown scheme x".
Result<std::shared_ptr<const ProxyChoice>> ChooseProxy(std::string_view setting, const Getenv& env,
                                                       const std::shared_ptr<Dialer>& direct);

}  // namespace bm::net
