/*
 * Tests the API sink at two levels. The first test passes hand-built requests straight to Handle
 * and compares the status, the error text and the configuration answer. The others start the
 * bm-api-sink binary through SinkProcess, learn its address from the first line of its output, and
 * send requests with the agent's own API client over HTTP or HTTPS. What the sink saw can then be
 * read back from its output file. The client's base URL is set through a global function, so the
 * process tests put the default back at the end.
 */
#include "api/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "api/gzip.h"
#include "net/testing/peers.h"
#include "testsupport/temp_dir.h"

namespace bm::apisink {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Builds a request with the headers the sink asks for unless an argument says otherwise. When gzip
// is false, both the encoding header and the compression are left out, so header and body stay
// consistent.
SinkRequest Request(std::string method, std::string target, const std::string& body_json,
                    const std::string& token = "tok", std::string type = "application/json",
                    bool gzip = true) {
  SinkRequest r{std::move(method), std::move(target), {}, ""};
  r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", std::move(type)}};
  if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
  r.body = gzip ? *api::Gzip(body_json) : body_json;
  return r;
}

TEST(ApiSinkTest, ChecksEveryRequest) {
  SinkOptions o;
  o.token = "tok";
  o.config = {{"log-level", "6"}};
  const std::string checkin = "/v2/hosts/1/agents/a/checkin";
  const std::string good_checkin = R"({"pid":1,"version":"v","started":1,"sha":"","ts":2,"tasks":[]})";
  struct Case {
    SinkRequest req;
    int status;
    std::string error;
  } cases[] = {
      {Request("POST", checkin, good_checkin), 200, ""},
      {Request("GET", checkin, good_checkin), 405, "method GET not allowed, expected POST"},
      {Request("POST", "/v2/nowhere", "{}"), 404, "no such path"},
      {Request("POST", checkin, good_checkin, "other"), 401, "missing or wrong Bearer token"},
      {Request("POST", checkin, good_checkin, "tok", "text/plain"), 415,
       "content type is not application/json"},
      {Request("POST", checkin, good_checkin, "tok", "application/json", false), 415,
       "content encoding is not gzip"},
      {Request("POST", checkin, "{\"pid\":", "tok"), 400, "body is not JSON"},
      {Request("POST", checkin, R"({"pid":"1"})"), 400, "check-in has \"pid\" of type string"},
      {Request("PUT", "/v2/queries", R"([{"id":"x1","created":1,"type":"redis","digest":"d","tags":null}])"),
       400, "query id is not decimal text"},
      {Request("PUT", "/v2/hosts/1/agents/a/config/current", R"({"Elems":{}})"), 400,
       "query is not version=1"},
      {Request("POST", "/v2/hosts/1/agents/a/profiles/cpu", R"("not base64!")"), 400,
       "profile is not Base64 text"},
      {Request("GET", "/v2/hosts/1/agents/a/config", R"({"x":1})"), 400, "config request body is not {}"},
  };
  for (const auto& c : cases) {
    SinkAnswer a = Handle(c.req, o);
    EXPECT_EQ(a.status, c.status) << c.req.method << " " << c.req.target;
    // A line without an error key reads as an empty string, so the accepted case fails if an error
    // is reported; the other texts must match exactly.
    EXPECT_EQ(a.line.value("error", ""), c.error) << c.req.target;
  }
  // Half of a gzip stream cannot be unpacked, though its headers are right, and has to end in 400.
  SinkRequest corrupt = Request("POST", checkin, good_checkin);
  corrupt.body.resize(corrupt.body.size() / 2);
  EXPECT_EQ(Handle(corrupt, o).status, 400);

  SinkAnswer config = Handle(Request("GET", "/v2/hosts/1/agents/a/config", "{}"), o);
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(json::parse(config.body), o.config);
  EXPECT_EQ(config.line["body"], json::object());
}

// bm-api-sink as a child, with its output in a file.
class SinkProcess {
 public:
  explicit SinkProcess(std::vector<std::string> args) {
    dir_ = tmp_.path();
    out_ = dir_ + "/out.jsonl";
    args.insert(args.begin(), BM_API_SINK);
    started_ = child_.Start(args, aws::testing::CleanEnvironment({}), out_);
    // The output file is polled up to 400 times at 25 ms, about 10 s, for the line that names the
    // address. On failure address_ stays empty, which tests must check before use.
    for (int i = 0; started_ && i < 400 && address_.empty(); ++i) {
      auto lines = Lines();
      if (!lines.empty()) address_ = lines[0].value("listening", "");
      if (address_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  const std::string& address() const { return address_; }
  std::vector<json> Lines() const {
    std::ifstream in(out_);
    std::vector<json> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

 private:
  // Members are destroyed in reverse order, so child_ goes before the directory that holds its
  // output file.
  testsupport::TempDir tmp_{"bm-api-sink"};
  aws::testing::ChildProcess child_;
  std::string dir_, out_, address_;
  bool started_ = false;
};

// Sets the base URL before making the client. The default transport options name no CA file, which
// the last check of ChosenStatusAndHttps relies on.
std::shared_ptr<api::Client> ClientFor(const std::string& base, net::TransportOptions o = {}) {
  EXPECT_TRUE(api::SetBaseUrl(base).ok());
  auto c = api::Client::NewClient("tok");
  c->SetTransport(*net::Transport::Create(std::move(o)));
  return c;
}

TEST(ApiSinkProcessTest, ServesEveryServiceAndPrintsEachRequest) {
  char tmpl[] = "/tmp/bm-api-sink-config-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(tmpl) << R"({"log-level":"6"})";
  SinkProcess sink({"--token", "tok", "--config", tmpl});
  ASSERT_FALSE(sink.address().empty());
  auto c = ClientFor("http://" + sink.address());

  EXPECT_TRUE(c->Agents.CheckIn(3, "bm-redis-query", 1, "v", 1, "s", 2, {{"Pcap", "OK", "", 2}}).ok());
  EXPECT_TRUE(c->Agents.PublishFeatures(3, "bm-redis-query", {{"f", "d", "on", "info", "", {}, 1}}).ok());
  std::map<std::string, std::string> config;
  EXPECT_TRUE(c->Agents.GetConfig(3, "bm-redis-query", &config).ok());
  EXPECT_EQ(config.at("log-level"), "6");
  EXPECT_TRUE(c->Agents.ReportConfig(3, "bm-redis-query", {{"api-token", {"tok", "flag", true}}}).ok());
  EXPECT_TRUE(c->Agents.SendProfile(3, "bm-redis-query", "heap", "profile bytes").ok());
  EXPECT_TRUE(c->Events.Create({}).ok());
  EXPECT_TRUE(c->Queries.BulkCreate({{1, 2, "redis", "GET ?", std::nullopt}}).ok());

  // The sink prints and flushes a request's line before it answers, so once the last call has
  // returned the file is complete: the listening line and seven requests.
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 8u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["status"], 200) << lines[i].dump();
    EXPECT_FALSE(lines[i].contains("error")) << lines[i].dump();
  }
  // Index 0 is the listening line, so index 4 is the fourth call, ReportConfig, and index 6 is
  // Events.Create.
  EXPECT_EQ(lines[4]["path"], "/v2/hosts/3/agents/bm-redis-query/config/current");
  // The client was given the token value tok, and the body that reached the sink holds secret in
  // its place.
  EXPECT_EQ(lines[4]["body"]["Elems"]["api-token"]["value"], "secret");
  EXPECT_EQ(lines[6]["body"]["group"], "system");
  (void)api::SetBaseUrl(api::kDefaultBaseUrl);
}

TEST(ApiSinkProcessTest, ChosenStatusAndHttps) {
  SinkProcess failing({"--token", "tok", "--status", "503"});
  ASSERT_FALSE(failing.address().empty());
  api::ApiReply r = ClientFor("http://" + failing.address())->Events.Create({});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->message(), HasSubstr("HTTP Status Code: 503 Service Unavailable [sending "));

  std::string why;
  auto pki = net::testing::MakeTestPki(&why);
  if (!pki) GTEST_SKIP() << why;
  SinkProcess secure({"--token", "tok", "--cert", pki->cert, "--key", pki->key});
  ASSERT_FALSE(secure.address().empty());
  // The sink prints a numeric address, but the client dials localhost, so only the port is taken;
  // rfind also copes with a bracketed IPv6 address.
  const std::string port = secure.address().substr(secure.address().rfind(':') + 1);
  net::TransportOptions o;
  o.ca_file = pki->ca;
  EXPECT_TRUE(ClientFor("https://localhost:" + port, o)->Events.Create({}).ok());
  EXPECT_FALSE(ClientFor("https://localhost:" + port)->Events.Create({}).ok());  // unknown CA
  (void)api::SetBaseUrl(api::kDefaultBaseUrl);
}

}  // namespace
}  // namespace bm::apisink
