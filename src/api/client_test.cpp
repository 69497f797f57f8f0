/*
 * Runs the client against test HTTP servers and checks both the requests that arrive and the
 * ApiReply that comes back. In the fixture, Start brings up a server, points the process-wide base
 * address at it and creates a client with its own transport; TearDown puts the default address
 * back. Several handlers capture test variables by reference, so a test changes the next answer by
 * assigning to them. The tests outside the fixture cover redirects, failed connections and query
 * strings.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/gzip.h"
#include "net/testing/peers.h"

namespace bm::api {
namespace {

using aws::testing::HttpServer;
using aws::testing::Reply;
using aws::testing::ServedRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive text, so that finding it in an error message can only mean that the token leaked.
constexpr char kToken[] = "tok-7f3a-secret";

// Uses EXPECT because ASSERT needs a function returning void. If decompression fails, the null
// Json lets the test go on and report its mismatch.
Json Decoded(const ServedRequest& r) {
  auto text = Gunzip(r.body);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? Json::parse(*text) : Json();
}

class ClientTest : public ::testing::Test {
 protected:
  // Each fixture test calls this before touching client_ or server_, which are null until then.
  void Start(HttpServer::Handler handler) {
    server_ = std::make_unique<HttpServer>(std::move(handler));
    ASSERT_TRUE(SetBaseUrl(server_->url()).ok());
    client_ = Client::NewClient(kToken);
    // Without a transport of its own the client would fall back to net::DefaultTransport().
    auto t = net::Transport::Create({});
    ASSERT_TRUE(t.ok());
    client_->SetTransport(*t);
  }
  // The base address outlives the fixture; left alone, it would point later tests at a server that
  // is gone.
  void TearDown() override { (void)SetBaseUrl(kDefaultBaseUrl); }

  // Members are destroyed in reverse order, so the fixture lets go of the client before the
  // server.
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, ServiceCallsSendTheirMethodPathAndPayload) {
  Start([](const ServedRequest& r) {
    // Matches both GET /config and PUT /config/current, the two calls that decode their answer.
    if (r.target.find("/config") != std::string::npos) return Reply{200, R"({"log-level":"6"})"};
    return Reply{200, ""};
  });
  auto& a = client_->Agents;
  ASSERT_TRUE(a.CheckIn(7, "bm-redis-query", 42, "1.0", 100, "abc", 160, {{"Pcap", "OK", "", 150}}).ok());
  // The second feature has no attributes, and its expected JSON lacks that key altogether.
  ASSERT_TRUE(a.PublishFeatures(7, "bm-redis-query",
                                {{"tags", "Query tags", "on", "info", "", {{"k", "v"}}, 3},
                                 {"x", "", "off", "", "", {}, 4}})
                  .ok());
  std::map<std::string, std::string> config;
  ASSERT_TRUE(a.GetConfig(7, "bm-redis-query", &config).ok());
  EXPECT_EQ(config, (std::map<std::string, std::string>{{"log-level", "6"}}));
  // One element for each masking case: marked sensitive, named "secret-", secret but empty, and
  // without a value.
  ASSERT_TRUE(a.ReportConfig(7, "bm-redis-query",
                             {{"api-token", {kToken, "flag", true}},
                              {"secret-x", {"hush", "", false}},
                              {"secret-empty", {"", "", false}},
                              {"host-id", {std::nullopt, "", false}}})
                  .ok());
  // The explicit length 4 is needed because the first byte is NUL, where a plain C string would
  // end.
  ASSERT_TRUE(a.SendProfile(7, "bm-redis-query", "cpu", std::string("\x00\x01\x02\xff", 4)).ok());
  Event e;
  e.start = 5;
  e.uuid = "u";
  e.type = "Agent Startup";
  ASSERT_TRUE(client_->Events.Create(e).ok());
  // The id is the largest uint64_t; the expected body carries it as text with all its digits.
  ASSERT_TRUE(
      client_->Queries.BulkCreate({{18446744073709551615ull, 9, "redis", "GET ?", std::nullopt}}).ok());

  auto got = server_->requests();
  // Must stop the test on a mismatch, since the loop below uses the same index for got and expect.
  ASSERT_EQ(got.size(), 7u);
  // Rows stand in the order of the calls above, so a new call needs its row at the same place.
  struct Expect {
    const char* method;
    const char* target;
    Json body;
  } expect[] = {
      {"POST", "/v2/hosts/7/agents/bm-redis-query/checkin",
       Json::parse(R"({"pid":42,"version":"1.0","started":100,"sha":"abc","ts":160,
                      "tasks":[{"name":"Pcap","status":"OK","event":"","ts":150}]})")},
      {"POST", "/v2/hosts/7/agents/bm-redis-query/features",
       Json::parse(R"([{"name":"tags","description":"Query tags","state":"on","severity":"info","extra":"",
                        "attributes":{"k":"v"},"ts":3},
                       {"name":"x","description":"","state":"off","severity":"","extra":"","ts":4}])")},
      {"GET", "/v2/hosts/7/agents/bm-redis-query/config", Json::object()},
      {"PUT", "/v2/hosts/7/agents/bm-redis-query/config/current?version=1",
       Json::parse(R"({"Elems":{"api-token":{"value":"secret","source":"flag","sensitive":true},
                                "secret-x":{"value":"secret"},"secret-empty":{"value":""},
                                "host-id":{"value":null}}})")},
      {"POST", "/v2/hosts/7/agents/bm-redis-query/profiles/cpu", Json("AAEC/w==")},
      {"POST", "/v2/events",
       Json::parse(R"({"start":5,"uuid":"u","host":0,"type":"Agent Startup","group":"system","metric":"",
                      "duration":0.0,"level":"","score":0.0,"digest":"0","message":"","meta":""})")},
      {"PUT", "/v2/queries",
       Json::parse(
           R"([{"id":"18446744073709551615","created":9,"type":"redis","digest":"GET ?","tags":null}])")},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& r = got[i];
    EXPECT_EQ(r.method, expect[i].method);
    EXPECT_EQ(r.target, expect[i].target);
    // Compares parsed JSON, so neither key order nor the compressed bytes matter.
    EXPECT_EQ(Decoded(r), expect[i].body) << r.target;
    EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.at("content-encoding"), "gzip");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("cache-control"), "no-cache, no-store");
    EXPECT_EQ(r.headers.at("pragma"), "no-cache");
    // Has to change together with kClientVersion.
    EXPECT_THAT(r.headers.at("user-agent"), HasSubstr("/v0.2.4"));
  }

  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 7u);
  uint64_t hosts = 0;
  // The first five requests go below /hosts and share one counter. Bodies are measured as they
  // arrived, still compressed, which is how the client counts them.
  for (std::size_t i = 0; i < 5; ++i) hosts += got[i].body.size();
  EXPECT_EQ(s.bytes_by_path.at("hosts"), hosts);
  EXPECT_EQ(s.bytes_by_path.at("events"), got[5].body.size());
  EXPECT_EQ(s.bytes_by_path.at("queries"), got[6].body.size());
  // Only a lower bound, because the sum also takes in other clients still alive in this process.
  EXPECT_EQ(GetAllStats().requests >= 7u, true);
}

TEST_F(ClientTest, DryRunSendsOnlyReads) {
  Start([](const ServedRequest&) { return Reply{200, "{}"}; });
  client_->SetReadOnly(true);
  auto& a = client_->Agents;
  // These five calls use POST or PUT, so each must be answered locally with "200 OK".
  std::vector<ApiReply> replies = {a.CheckIn(1, "a", 1, "v", 0, "", 0, {}), a.PublishFeatures(1, "a", {}),
                                   a.ReportConfig(1, "a", {}), client_->Events.Create({}),
                                   client_->Queries.BulkCreate({})};
  for (const auto& r : replies) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response->status, 200);
    EXPECT_EQ(r.response->status_text, "200 OK");
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);
  std::map<std::string, std::string> config;
  // A GET still goes out in dry-run mode and is the single request that the server sees.
  EXPECT_TRUE(a.GetConfig(1, "a", &config).ok());
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ClientTest, StatusAndBodyErrorsKeepCounting) {
  std::string answer;
  int status = 200;
  Start([&](const ServedRequest&) { return Reply{status, answer}; });
  std::map<std::string, std::string> config;

  status = 500;
  answer = "oops";
  ApiReply failed = client_->Events.Create({});
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.response.has_value());
  // The size in the error is that of the gzip body, so the expected number comes from what the
  // server received.
  const std::size_t sent = server_->requests().back().body.size();
  EXPECT_EQ(failed.error->message(),
            "HTTP Status Code: 500 Internal Server Error [sending " + std::to_string(sent) + " bytes]");

  status = 200;
  // In order: no JSON, JSON cut short, a value that is no text, a top level that is no object, and
  // a body one byte over the limit of 16 << 20 = 16777216, refused for its size.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "decoding response: "},
      {R"({"a":)", "decoding response: "},
      {R"({"a":1})", "decoding response: json: cannot unmarshal number into the text \"a\""},
      {"[1]", "decoding response: json: cannot unmarshal array into an object of texts"},
      {std::string(kMaxDecodedBody + 1, ' '), "response larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    answer = c.body;
    ApiReply r = client_->Agents.GetConfig(1, "a", &config);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_THAT(r.error->message(), HasSubstr(c.error));
    // Holds for every case because GetConfig clears the map before sending and ConfigFromJson
    // never leaves part of one.
    EXPECT_TRUE(config.empty());
  }
  answer = "";
  EXPECT_TRUE(client_->Agents.GetConfig(1, "a", &config).ok());  // an empty answer decodes to nothing
  // One failed event, five bad answers and one empty answer: 1 + 5 + 1 = 7.
  EXPECT_EQ(client_->GetStats().requests, 7u);
}

TEST_F(ClientTest, UnexpectedPayloadIsWarnedWithItsFirstBytes) {
  std::string payload(80, 'x');
  // The first three bytes take different ways through PayloadWarning: the newline is below 32, the
  // quote is printable and 0xFF is above 126.
  payload[0] = '\n';
  payload[1] = '"';
  payload[2] = '\xff';
  Start([&](const ServedRequest& r) {
    return Reply{200, r.target.find("/config") != std::string::npos ? std::string("{}") : payload};
  });
  std::vector<std::string> warnings;
  client_->SetLog([&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(client_->Agents.CheckIn(7, "a", 1, "v", 0, "", 0, {}).ok());
  std::map<std::string, std::string> config;
  ASSERT_TRUE(client_->Agents.GetConfig(7, "a", &config).ok());
  // Only CheckIn warns; GetConfig passes a result, so its body is expected.
  ASSERT_EQ(warnings.size(), 1u);
  // Of 80 bytes 50 are shown: ".", the quote escaped by %q, "." and 47 times "x". The number in
  // brackets remains the full 80.
  EXPECT_EQ(warnings[0],
            R"(POST /hosts/7/agents/a/checkin unexpected payload[80] ".\".)" + std::string(47, 'x') + "\"");
}

TEST_F(ClientTest, MetricsEventsGoThroughEventsCreate) {
  int status = 200;
  Start([&](const ServedRequest&) { return Reply{status, ""}; });
  ClientEventPoster poster(client_);
  ApiEvent e{
      1700000000, "0123abcd",        9, "High Distinct Query Rate", "agents.bm_redis_query.digests.avg_tput",
      "warn",     "too many digests"};
  ASSERT_TRUE(poster.PostEvent(e).ok());
  Json sent = Decoded(server_->requests().at(0));
  EXPECT_EQ(server_->requests()[0].target, "/v2/events");
  EXPECT_EQ(sent["type"], "High Distinct Query Rate");
  EXPECT_EQ(sent["metric"], "agents.bm_redis_query.digests.avg_tput");
  EXPECT_EQ(sent["level"], "warn");
  // PostEvent sets no group, so this value shows that the event passed through Events.Create.
  EXPECT_EQ(sent["group"], "system");
  EXPECT_EQ(sent["host"], 9);
  // The handler reads status by reference, so the same poster now meets a failing server.
  status = 502;
  Status failed = poster.PostEvent(e);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("HTTP Status Code: 502 "));
}

TEST_F(ClientTest, InvalidUtf8IsReplacedNotThrown) {
  Start([](const ServedRequest&) { return Reply{200, ""}; });
  ASSERT_TRUE(
      client_->Queries.BulkCreate({{1, 2, "redis", std::string("GET \xff\xfe k"), std::nullopt}}).ok());
  Json sent = Decoded(server_->requests().at(0));
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(sent[0]["digest"], "GET \xEF\xBF\xBD\xEF\xBF\xBD k");
}

TEST(ClientPeerTest, RedirectsAreRefusedAndTheTokenNeverShows) {
  net::testing::WebServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:1/elsewhere");
  });
  ASSERT_TRUE(SetBaseUrl(server.url()).ok());
  // Gets no transport of its own, so this test also covers the process-wide one.
  auto c = Client::NewClient(kToken);
  ApiReply r = c->Events.Create({});
  ASSERT_FALSE(r.ok());
  // "Post" is what MethodWord makes of "POST".
  EXPECT_EQ(r.error->message(),
            "Post \"" + server.url() + "/v2/events\": api-client does not follow HTTP redirects");
  // A single request shows that the Location was not followed.
  EXPECT_EQ(server.requests(), 1);

  // The existing client picks up the new address, as it is read anew for each request. Nothing
  // listens on the port, so connecting fails.
  ASSERT_TRUE(SetBaseUrl("http://127.0.0.1:" + std::to_string(net::testing::UnusedLoopbackPort())).ok());
  ApiReply refused = c->Events.Create({});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error->message(), HasSubstr("connection refused"));
  EXPECT_EQ(c->GetStats().requests, 2u);  // failures in transit count too

  // The line break would start a second header, so the request has to fail, and its error must not
  // quote the token.
  auto bad = Client::NewClient("tok\r\nX-Evil: 1");
  ApiReply refused_header = bad->Events.Create({});
  ASSERT_FALSE(refused_header.ok());
  EXPECT_THAT(refused_header.error->message(), Not(HasSubstr("tok")));
  EXPECT_THAT(refused.error->message(), Not(HasSubstr(kToken)));

  // A rejected address changes nothing, so the base still names the unused port and has to be
  // reset by hand, there being no TearDown here.
  EXPECT_FALSE(SetBaseUrl("ftp://x").ok());
  (void)SetBaseUrl(kDefaultBaseUrl);
}

TEST(ClientPeerTest, QueryStringsAreSortedAndEscaped) {
  EXPECT_EQ(BuildQueryString({}), "");
  // "b" is given first but "a" comes out first, through the order of std::map. The "&" inside the
  // value becomes "%26" and so cannot be taken for a separator.
  EXPECT_EQ(BuildQueryString({{"b", "2"}, {"a", "x y&z"}}), "?a=x+y%26z&b=2");
}

}  // namespace
}  // namespace bm::api
