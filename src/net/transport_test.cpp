/*
 * Drives the transport over real loopback sockets and checks responses, error texts, log lines,
 * time limits, certificate checks and proxy routing. A test starts a local server or proxy, builds
 * a transport through Make or WithProxy, sends a request through Get or Perform, and compares the
 * result with exact text where the wording matters. Servers are bound to ports chosen at run time,
 * so expected messages are assembled from their addresses. Tests that need an external proxy
 * program or generated certificates skip themselves when these cannot be had. The process
 * environment and the default transport are shared by all tests, so a test that changes either
 * puts it back.
 */
#include "net/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <thread>

#include "log/log.h"
#include "net/testing/peers.h"

namespace bm::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace t = testing;

// Answers every path with a short text; "/status/N" with status N;
// "/redirect" with a 302; "/big" with 100 bytes.
void Answer(const httplib::Request& req, httplib::Response& res) {
  if (req.path.rfind("/status/", 0) == 0) {
    // The prefix "/status/" is 8 characters long, so "/status/404" leaves "404" to convert. The
    // path must end in a number, as std::stoi throws otherwise.
    res.status = std::stoi(req.path.substr(8));
  } else if (req.path == "/redirect") {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  } else if (req.path == "/big") {
    res.set_content(std::string(100, 'b'), "text/plain");
    // Returns early because the set_content below would replace the 100 bytes that the body limit
    // checks count on.
    return;
  }
  res.set_content("hello " + req.method, "text/plain");
}

// Takes the options by value so that a caller can reuse one set for several transports. A failed
// Create is recorded as a test failure with its message.
std::shared_ptr<Transport> Make(TransportOptions o = {}) {
  auto tr = Transport::Create(std::move(o));
  EXPECT_TRUE(tr.ok()) << tr.error().message();
  return tr.ok() ? *tr : nullptr;
}

// Gives the proxy choice and the transport the same direct dialer, replacing any that o already
// held. Passing env lets a test supply its own variables for the "auto" setting instead of those
// of the process.
std::shared_ptr<Transport> WithProxy(const std::string& setting, TransportOptions o = {},
                                     const Getenv& env = ProcessEnvironment()) {
  o.direct = std::make_shared<DirectDialer>();
  auto choice = ChooseProxy(setting, env, o.direct);
  EXPECT_TRUE(choice.ok()) << choice.error().message();
  o.proxy = *choice;
  return Make(std::move(o));
}

// Leaves all else at the HttpRequest defaults: method GET, no body, no extra headers, and the
// transport's own time limits.
Result<HttpResponse> Get(Transport& tr, const std::string& url) {
  HttpRequest r;
  r.url = url;
  return tr.Perform(r);
}

TEST(TransportTest, PlainExchangeStatusRedirectAndBodyLimits) {
  t::WebServer server(Answer);
  ASSERT_TRUE(server.ok());
  auto tr = Make();
  auto ok = Get(*tr, server.url() + "/x");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->status_text, "200 OK");
  EXPECT_EQ(ok->body, "hello GET");
  // Asked for in lower case on purpose, as the lookup must ignore the case of the name.
  EXPECT_EQ(ok->HeaderValue("content-type"), "text/plain");

  EXPECT_EQ(Get(*tr, server.url() + "/status/404")->status_text, "404 Not Found");
  auto redirect = Get(*tr, server.url() + "/redirect");
  EXPECT_EQ(redirect->status, 302);  // returned, not followed
  EXPECT_EQ(redirect->HeaderValue("Location"), "/elsewhere");

  // Idle connections are reused: one dial for all of the above.
  EXPECT_EQ(tr->connections_made(), 1u);

  // The same 100-byte answer is fetched twice with a limit of 10. Without truncate_body the
  // request fails; with it, 10 bytes are kept while body_length still counts all 100.
  HttpRequest big;
  big.url = server.url() + "/big";
  big.max_body = 10;
  auto refused = tr->Perform(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("response larger than 10 bytes"));
  big.truncate_body = true;
  auto kept = tr->Perform(big);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->body, std::string(10, 'b'));
  EXPECT_EQ(kept->body_length, 100u);
  EXPECT_EQ(kept->content_length, 100);
}

TEST(TransportTest, BinaryBodiesWithAnyMethodAndRefusedHeaders) {
  aws::testing::HttpServer server([](const aws::testing::ServedRequest&) {
    return aws::testing::Reply{200, "{}"};
  });
  auto tr = Make();
  // The length 7 is given explicitly because the data holds NUL bytes: built from the literal
  // alone, the string would end after its first two bytes.
  const std::string binary("\x1f\x8b\0\0zz\0", 7);
  for (const char* method : {"GET", "POST", "PUT"}) {
    HttpRequest r;
    r.method = method;
    r.url = server.url() + "/v2/x";
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}};
    r.body = binary;
    auto resp = tr->Perform(r);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  // Requests are sent one after another, so index 0 is the GET and index 2 the PUT.
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& req : got) EXPECT_EQ(req.body, binary) << req.method;
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[2].method, "PUT");
  // libcurl can add "Expect: 100-continue" to uploads by itself, which would make it wait for an
  // interim answer before sending the body.
  EXPECT_EQ(got[0].headers.count("expect"), 0u);

  HttpRequest bad;
  bad.url = server.url() + "/v2/x";
  // A CR LF inside a value would end the header line and begin a second one, so the request has to
  // be refused. The error may name the header but must not repeat its value.
  bad.headers = {{"Authorization", "Bearer sec\r\nX-Injected: 1"}};
  auto refused = tr->Perform(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("invalid value for header Authorization"));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("sec")));

  bad.headers.clear();
  // Checks two things in one message: the scheme is refused, and "u:pw@" is gone from the URL that
  // the error shows.
  bad.url = "ftp://u:pw@127.0.0.1/x";
  EXPECT_EQ(tr->Perform(bad).error().message(),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(TransportTest, ProxyVariablesAreNeverReadOnTheirOwn) {
  t::WebServer server(Answer);
  // Each variable points at loopback port 1, where no proxy is expected, so a transport that
  // obeyed any of them would fail to reach the server. The lower-case http_proxy matters because
  // libcurl ignores the upper-case form for plain http.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "socks5://127.0.0.1:1", 1);
  auto resp = Get(*Make(), server.url() + "/x");
  // Unset before the assertion: a failing ASSERT leaves the function at once, and the variables
  // would then leak into later tests.
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
}

TEST(TransportTest, ResetsAndRefusalsAreErrorsNamingTheUrl) {
  aws::testing::HttpServer short_body([](const aws::testing::ServedRequest&) {
    return aws::testing::Reply{200, "{\"a\":", aws::testing::Reply::Mode::kShortBody};
  });
  auto tr = Make();
  auto cut = Get(*tr, short_body.url() + "/x");
  ASSERT_FALSE(cut.ok());
  // A body that breaks off must be an error, not a success with fewer bytes, although the status
  // line said 200.
  EXPECT_THAT(cut.error().message(), HasSubstr("Get \"" + short_body.url() + "/x\": "));

  // Captures at debug level because the dial failure is logged there, and because the check for
  // "pw" below is only worth something when the most detailed messages are included.
  t::LogCapture logs(log::kDebug);
  int port = t::UnusedLoopbackPort();
  auto refused = Get(*tr, "http://user:pw@127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(refused.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(refused.error().message(),
            "Get \"http://" + addr + "/x\": dial tcp " + addr + ": connect: connection refused");
  // The 30s in the expected line is the default dial limit, since this transport was made without
  // options.
  EXPECT_THAT(logs.text(), HasSubstr("Dial(true, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr +
                                     ": connect: connection refused"));
  EXPECT_THAT(logs.text(), Not(HasSubstr("pw")));
}

TEST(TransportTest, TimeLimits) {
  // One silent peer serves both schemes: over http the wait for headers runs out, over https the
  // TLS handshake does, and each has its own message.
  t::SilentServer silent;
  const std::string http = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  const std::string https = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  TransportOptions o;
  o.limits.headers = 200ms;
  o.limits.tls = 200ms;
  auto tr = Make(o);
  EXPECT_THAT(Get(*tr, http).error().message(), HasSubstr("net/http: timeout awaiting response headers"));
  auto tls = Get(*tr, https);
  EXPECT_THAT(tls.error().message(), HasSubstr("net/http: TLS handshake timeout"));

  TransportOptions whole;
  // The header limit stays at its default of 30 s here, so the 300 ms limit on the whole request
  // is the one that expires and produces the two warnings.
  whole.limits.request = 300ms;
  auto tr2 = Make(whole);
  t::LogCapture logs(log::kInfo);
  auto cancelled = Get(*tr2, http);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), Error::Kind::kTimeout);
  EXPECT_THAT(logs.text(), HasSubstr("Cancelling request with uri \"" + http + "\""));
  EXPECT_THAT(logs.text(), HasSubstr("Request with uri \"" + http + "\" successfully cancelled after "));

  // The request holds only a pointer to the flag, so the flag has to outlive Perform.
  std::atomic<bool> cancel{false};
  HttpRequest r;
  r.url = http;
  r.cancel = &cancel;
  std::thread canceller([&] {
    // 100 ms falls before the 200 ms header limit of tr. A longer sleep would let that limit end
    // the request first, with a different message.
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto stopped = tr->Perform(r);
  canceller.join();
  EXPECT_THAT(stopped.error().message(), HasSubstr("request canceled"));
  // Both transports are still alive at this point, so the relay threads of the requests cut short
  // must end by themselves and not through the transports' destruction.
  EXPECT_TRUE(t::WaitForTunnelsToClose());
}

// Serves Answer over TLS with a certificate generated for the run. GTEST_SKIP in SetUp also keeps
// the test body from running, so tests can use pki_ and server_ without checking them.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto pki = t::MakeTestPki(&why);
    if (!pki) GTEST_SKIP() << why;
    pki_ = *pki;
    server_ = std::make_unique<t::WebServer>(Answer, pki_.cert, pki_.key);
    ASSERT_TRUE(server_->ok());
  }
  // Declared before server_, so the server is destroyed first.
  t::TestPki pki_;
  std::unique_ptr<t::WebServer> server_;
};

TEST_F(TlsTest, CertificatesAreCheckedAgainstTheChosenRoots) {
  const std::string url = server_->url("localhost") + "/x";
  TransportOptions with_ca;
  with_ca.ca_file = pki_.ca;
  auto accepted = Get(*Make(with_ca), url);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->body, "hello GET");

  // The system's roots do not know the test CA.
  auto refused = Get(*Make(), url);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("certificate"));

  // The name must match the certificate.
  TransportOptions wrong_name = with_ca;
  // Trusts the same test CA as the accepted request; only the host in the URL differs.
  auto mismatch = Get(*Make(wrong_name), server_->url("127.0.0.2") + "/x");
  EXPECT_FALSE(mismatch.ok());

  TransportOptions skip;
  // No ca_file is set, so the unknown CA is accepted through skip_certs alone.
  skip.skip_certs = true;
  EXPECT_TRUE(Get(*Make(skip), url).ok());

  // Trusting only the built-in bundle drops the roots otherwise in force.
  TransportOptions builtin = with_ca;
  // ca_file is still set from with_ca, which shows that builtin_roots_only wins over it.
  builtin.builtin_roots_only = true;
  auto only_builtin = Get(*Make(builtin), url);
  ASSERT_FALSE(only_builtin.ok());
  EXPECT_THAT(only_builtin.error().message(), HasSubstr("certificate"));
}

TEST(CertificateBundleTest, BuiltInBundleHoldsCertificates) {
  EXPECT_GT(CountCertificates(BuiltinCaBundle()), 100);
  // Markers around text that is no certificate count as 0, so counting BEGIN lines would not be
  // enough.
  EXPECT_EQ(CountCertificates("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"), 0);
}

TEST(NetSetupTest, BadProxySettingsAreErrors) {
  EXPECT_EQ(NetSetup("ftp://proxy", false, false).error().message(), "unknown scheme ftp");
  EXPECT_EQ(NetSetup("://proxy", false, false).error().message(),
            "parse \"://proxy\": missing protocol scheme");
  t::LogCapture logs(log::kInfo);
  // The first true is override_certs, seen below as builtin_roots_only; the second is skip_certs,
  // which must leave a trace in the log.
  ASSERT_TRUE(NetSetup("", true, true).ok());
  EXPECT_THAT(logs.text(), HasSubstr("skip-certs"));
  EXPECT_TRUE(DefaultTransport()->options().builtin_roots_only);
  // The transport just installed serves the whole process and accepts any certificate, so it must
  // not stay in place for later tests.
  SetDefaultTransport(nullptr);
}

TEST(ProxyPeersTest, HttpProxyWithConnect) {
  t::Tinyproxy proxy("puser", "ppass");
  if (proxy.port() == 0) GTEST_SKIP() << proxy.why();
  t::WebServer plain(Answer);
  const std::string p = "127.0.0.1:" + std::to_string(proxy.port());

  auto tr = WithProxy("http://puser:ppass@" + p);
  auto via = Get(*tr, plain.url("localhost") + "/x");
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(via->body, "hello GET");

  auto denied = Get(*WithProxy("http://puser:wrong@" + p), plain.url("localhost") + "/x");
  // For a plain http URL the proxy's refusal is itself an HTTP response, so Perform succeeds and
  // the refusal shows in the status.
  ASSERT_TRUE(denied.ok());
  EXPECT_THAT(denied->status, ::testing::AnyOf(401, 407));  // tinyproxy answers 401

  std::string why;
  auto pki = t::MakeTestPki(&why);
  if (!pki) GTEST_SKIP() << why;
  t::WebServer secure(Answer, pki->cert, pki->key);
  TransportOptions o;
  // The CA is that of the origin server: TLS runs through the tunnel to the origin, and the
  // proxy's part ends with CONNECT.
  o.ca_file = pki->ca;
  auto tunnelled = Get(*WithProxy("http://puser:ppass@" + p, o), secure.url("localhost") + "/x");
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.error().message();
  EXPECT_EQ(tunnelled->body, "hello GET");
}

TEST(ProxyPeersTest, ProxyGivenAsAnIpv6Literal) {
  // A stand-in proxy that answers every request itself.
  aws::testing::HttpServer proxy([](const aws::testing::ServedRequest&) {
    return aws::testing::Reply{200, "via"};
  });
  // An IPv4-mapped IPv6 address leads to the IPv4 loopback, so the bracketed form is exercised
  // without a proxy listening on IPv6.
  auto tr = WithProxy("http://[::ffff:127.0.0.1]:" + std::to_string(proxy.port()));
  // Names under .example are reserved and lead to no real server, so the answer "via" can only
  // come from the proxy.
  auto resp = Get(*tr, "http://origin.example/x");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "via");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://origin.example/x");  // absolute form: a proxy request

  // A tunnel request carries no header meant for the origin.
  HttpRequest secret;
  secret.url = "https://origin.example/x";
  secret.headers = {{"Authorization", "Bearer tok-secret"}};
  (void)tr->Perform(secret);  // the stand-in cannot tunnel
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
  // The URL gives no port, so the CONNECT target must carry the https default, 443.
  EXPECT_EQ(proxy.requests()[1].target, "origin.example:443");
  EXPECT_EQ(proxy.requests()[1].headers.count("authorization"), 0u);
}

TEST(ProxyPeersTest, Socks5ThroughMicrosocks) {
  t::Microsocks open_proxy;
  if (open_proxy.port() == 0) GTEST_SKIP() << open_proxy.why();
  t::Microsocks locked("suser", "spass");
  // An assertion and not a skip: the first instance has started, so the program is there and a
  // second one failing is a real error.
  ASSERT_NE(locked.port(), 0) << locked.why();
  t::WebServer server(Answer);

  auto resp = Get(*WithProxy("socks5://127.0.0.1:" + std::to_string(open_proxy.port())),
                  server.url("localhost") + "/x");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "hello GET");

  const std::string at = "127.0.0.1:" + std::to_string(locked.port());
  auto authed = Get(*WithProxy("socks5://suser:spass@" + at), server.url() + "/x");
  ASSERT_TRUE(authed.ok()) << authed.error().message();

  // Capture begins just before the attempt with the wrong password, which must appear neither in
  // the error nor in the debug log.
  t::LogCapture logs(log::kDebug);
  auto rejected = Get(*WithProxy("socks5://suser:wrongpass@" + at), server.url() + "/x");
  ASSERT_FALSE(rejected.ok());
  EXPECT_THAT(rejected.error().message(),
              HasSubstr("proxy: SOCKS5 proxy at " + at + " rejected username/password"));
  EXPECT_THAT(rejected.error().message() + logs.text(), Not(HasSubstr("wrongpass")));
}

TEST(ProxyPeersTest, AutoWithSocksServerAndNoProxy) {
  // The scripted reply turns down the connection, so a request sent through this server is
  // recognised by its "connection refused" error.
  t::ScriptedSocksServer socks({.connect_reply = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}});
  t::WebServer server(Answer);
  std::map<std::string, std::string> vars = {{"SOCKS_SERVER", socks.address()}, {"NO_PROXY", "127.0.0.1"}};
  // Looks a name up with count first, so that a missing variable yields an empty string without
  // being inserted. It refers to vars, which is declared before the transport and therefore
  // outlives it.
  Getenv env = [&](const char* n) { return vars.count(n) ? vars[n] : std::string(); };
  auto tr = WithProxy("auto", {}, env);
  // Listed in NO_PROXY: direct.
  auto direct = Get(*tr, server.url() + "/x");
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  // Anything else goes to the SOCKS server, which refuses.
  auto refused = Get(*tr, server.url("localhost") + "/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("proxy: SOCKS5 proxy at " + socks.address() +
                                                   " failed to connect: connection refused"));
}

}  // namespace
}  // namespace bm::net
