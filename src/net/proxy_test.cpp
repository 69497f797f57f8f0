#include "net/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "net/socks5.h"

namespace bm::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A dialer that only has a name, to see which one a router picked.
class NamedDialer : public Dialer {
 public:
  explicit NamedDialer(std::string n) : name(std::move(n)) {}
  using Dialer::Dial;
  Result<UniqueFd> Dial(const DialContext*, std::string_view, std::string_view) override { return Err(name); }
  std::string name;
};

Getenv Env(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UrlTest, ParsesPartsAndRedactsPasswords) {
  auto u = ParseUrl("socks5://us%40er:p%3Ass@[::1]:1081/x?y=1");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "1081");
  EXPECT_EQ(u->Redacted(), "socks5://us@er:xxxxx@[::1]:1081/x?y=1");
  EXPECT_EQ(StripUserInfo("https://tok:sec@api.example/v2/x"), "https://api.example/v2/x");

  struct Case {
    const char* raw;
    const char* error;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"1.2.3.4:3128", "parse \"1.2.3.4:3128\": first path segment in URL cannot contain colon"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://h:port", "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://u:secret@h:x", "parse \"http://u:xxxxx@h:x\": invalid port \":x\" after host"},
      {"http://u:%zz@h", "parse \"http://u:xxxxx@h\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto r = ParseUrl(c.raw);
    ASSERT_FALSE(r.ok()) << c.raw;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ProxyTest, ChooseProxyBySetting) {
  auto direct = std::make_shared<NamedDialer>("direct");
  auto env = Env({});

  auto none = ChooseProxy("", env, direct);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->For("https", "api.example", "443")->dialer, direct);

  auto http = ChooseProxy("http://user:pw@proxy.local:3128", env, direct);
  ASSERT_TRUE(http.ok());
  auto via = (*http)->For("https", "api.example", "443");
  EXPECT_EQ(via->proxy, "http://user:pw@proxy.local:3128");
  EXPECT_EQ(via->proxy_url.Hostname(), "proxy.local");
  // Link-local hosts (instance metadata) are reached directly.
  auto metadata = (*http)->For("http", "169.254.169.254", "80");
  EXPECT_TRUE(metadata->proxy.empty());
  EXPECT_EQ(metadata->dialer, direct);

  auto socks = ChooseProxy("socks5://u:p@socks.local", env, direct);
  ASSERT_TRUE(socks.ok());
  auto* s5 = dynamic_cast<Socks5Dialer*>((*socks)->For("https", "api.example", "443")->dialer.get());
  ASSERT_NE(s5, nullptr);
  EXPECT_EQ(s5->server(), "socks.local:1080");
  EXPECT_EQ(s5->auth().user, "u");
  EXPECT_EQ(s5->auth().password, "p");

  struct Bad {
    const char* setting;
    const char* error;
  } bad[] = {
      {"ftp://proxy.local", "unknown scheme ftp"},
      {"://proxy", "parse \"://proxy\": missing protocol scheme"},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks5://user:hunter2@h:99999", "proxy: invalid port in h:99999"},
      {"socks5:opaque", "proxy: invalid URL"},
  };
  for (const auto& b : bad) {
    auto r = ChooseProxy(b.setting, env, direct);
    ASSERT_FALSE(r.ok()) << b.setting;
    EXPECT_EQ(r.error().message(), b.error);
    EXPECT_THAT(r.error().message(), Not(HasSubstr("hunter2")));
  }
}

TEST(ProxyTest, FromEnvironmentTriesVariablesInOrder) {
  auto direct = std::make_shared<NamedDialer>("direct");
  struct Case {
    std::map<std::string, std::string> env;
    std::string server;  // "" when the direct dialer is expected
  } cases[] = {
      {{}, ""},
      {{{"SOCKS_SERVER", "socks.local:1080"}}, "socks.local:1080"},
      {{{"SOCKS_SERVER", "socks.local"}}, "socks.local:1080"},
      // An unusable value is skipped for the next variable.
      {{{"SOCKS_SERVER", "http://web.proxy:3128"}, {"ALL_PROXY", "socks5://all:1081"}}, "all:1081"},
      {{{"ALL_PROXY", "::bad"}, {"all_proxy", "socks5h.local:9050"}}, "socks5h.local:9050"},
      {{{"all_proxy", "socks5://x:0"}}, ""},
  };
  for (const auto& c : cases) {
    auto d = FromEnvironment(Env(c.env), direct);
    if (c.server.empty()) {
      EXPECT_EQ(d, direct);
      continue;
    }
    auto* s5 = dynamic_cast<Socks5Dialer*>(d.get());
    ASSERT_NE(s5, nullptr) << c.server;
    EXPECT_EQ(s5->server(), c.server);
  }

  auto routed = FromEnvironment(Env({{"SOCKS_SERVER", "s:1080"}, {"no_proxy", "internal.example"}}), direct);
  auto* per_host = dynamic_cast<PerHost*>(routed.get());
  ASSERT_NE(per_host, nullptr);
  EXPECT_EQ(per_host->DialerFor("internal.example"), direct.get());
  EXPECT_NE(dynamic_cast<Socks5Dialer*>(per_host->DialerFor("api.example")), nullptr);
}

TEST(ProxyTest, PerHostBypassRules) {
  auto def = std::make_shared<NamedDialer>("proxy");
  auto bypass = std::make_shared<NamedDialer>("direct");
  PerHost ph(def, bypass);
  ph.AddFromString(
      " .dot.example, *.zone.example., host.example., 10.0.0.0/8, 192.168.1.7, 172.16.0.0/x, ,"
      "fe80::/10, ::ffff:203.0.113.9");
  EXPECT_EQ(ph.bypass_zones(), std::vector<std::string>{".zone.example"});
  EXPECT_EQ(ph.bypass_hosts(), (std::vector<std::string>{".dot.example", "host.example"}));
  EXPECT_EQ(ph.bypass_networks().size(), 2u);  // the invalid range is skipped

  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {".dot.example", true}, {"dot.example", false},     {"a.dot.example", false},
      {"zone.example", true}, {"a.b.zone.example", true}, {"xzone.example", false},
      {"host.example", true}, {"a.host.example", false},  {"10.1.2.3", true},
      {"11.1.2.3", false},    {"192.168.1.7", true},      {"192.168.1.8", false},
      {"172.16.0.1", false},  {"fe80::1", true},          {"203.0.113.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ph.DialerFor(c.host), c.bypass ? bypass.get() : def.get()) << c.host;
  }
  auto r = ph.Dial("tcp", "10.1.2.3:80");
  EXPECT_EQ(r.error().message(), "direct");
  EXPECT_EQ(ph.Dial("tcp", "no-port").error().message(), "address no-port: missing port in address");
}

TEST(ProxyTest, AutoWithoutSocksUsesSchemeProxiesAndTheirExclusions) {
  auto direct = std::make_shared<NamedDialer>("direct");
  auto choice = ChooseProxy("auto",
                            Env({{"HTTPS_PROXY", "secure.proxy:3129"},
                                 {"http_proxy", "http://plain.proxy:3128"},
                                 {"NO_PROXY", "skip.example,.sub.example,10.0.0.0/8"}}),
                            direct);
  ASSERT_TRUE(choice.ok());
  struct Case {
    const char* scheme;
    const char* host;
    const char* proxy;  // "" for direct
  } cases[] = {
      {"https", "api.example", "http://secure.proxy:3129"},
      {"http", "api.example", "http://plain.proxy:3128"},
      {"https", "skip.example", ""},
      {"https", "a.skip.example", ""},
      {"https", "sub.example", "http://secure.proxy:3129"},
      {"https", "a.sub.example", ""},
      {"https", "10.9.9.9", ""},
      {"https", "localhost", ""},
      {"https", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    auto r = (*choice)->For(c.scheme, c.host, "443");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->proxy, c.proxy) << c.host;
    if (*c.proxy == '\0') {
      EXPECT_EQ(r->dialer, direct) << c.host;
    }
  }
}

}  // namespace
}  // namespace bm::net
