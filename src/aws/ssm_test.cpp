// GetParametersByPath against a scripted local server: the requests it
// sends, paging, and every way an answer can be wrong.
#include "aws/ssm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aws/sigv4.h"
#include "aws/test_server.h"

namespace bm::aws {
namespace {

using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;
using testing::Reply;
using testing::ServedRequest;

// Appears both in the signing credentials and in the answer that echoes secrets, so a search of an
// error message for it proves whether redaction worked.
constexpr char kSecret[] = "very-secret-key/+";
constexpr char kToken[] = "session-token-that-must-not-leak";

// 2024-01-02 03:04:05 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));

// Complete, valid options with fixed credentials and a fixed clock, which makes dates and
// signatures repeatable. Tests that need something else change a single field of the result.
SsmOptions OptionsFor(const std::string& endpoint) {
  SsmOptions o;
  o.region = "eu-west-1";
  o.endpoint = endpoint;
  o.credentials = [] { return Result<Credentials>(Credentials{"AKIDTEST", kSecret, kToken, "test", {}}); };
  o.now = [] { return kNow; };
  return o;
}

std::unique_ptr<SsmClient> ClientFor(const std::string& endpoint) {
  auto c = SsmClient::Create(OptionsFor(endpoint));
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

class SsmTest : public ::testing::Test {
 protected:
  // Runs before each test; as the header promises, calls after the first do nothing.
  void SetUp() override { ASSERT_TRUE(GlobalInit().ok()); }
};

TEST_F(SsmTest, SignedRequestsFollowTheTokens) {
  // The handler keeps no state and picks the page from the token it receives: none gives t1, t1
  // gives t2, and t2 gives the last page. A client that dropped or mixed up a token would get the
  // wrong page.
  HttpServer server([](const ServedRequest& r) -> Reply {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // Yields an empty string when the member is absent, which marks the first request.
    std::string token = body.value("NextToken", "");
    if (token.empty()) {
      return {200, R"({"Parameters":[{"Name":"/p/a","Value":"1","Type":"String","Version":1},)"
                   R"({"Name":"/p/b","Type":"String"}],"NextToken":"t1"})"};
    }
    // A page without parameters but with a token: the client must go on, as only the token decides
    // whether more follows.
    if (token == "t1") return {200, R"({"Parameters":[],"NextToken":"t2"})"};
    return {
        200,
        R"({"Parameters":[{"Name":"/p/c","Value":"s\u00e9cret","Type":"SecureString"}],"NextToken":null})"};
  });
  auto client = ClientFor(server.url());
  auto params = client->GetParametersByPath("/p/", false, true);
  ASSERT_TRUE(params.ok()) << params.error().message();
  // Two from the first page, none from the second and one from the third, in the order served.
  ASSERT_EQ(params->size(), 3u);
  EXPECT_EQ((*params)[0].name, "/p/a");
  EXPECT_EQ((*params)[0].value, "1");
  EXPECT_EQ((*params)[0].type, "String");
  EXPECT_EQ((*params)[1].value, "");  // no Value member
  // The JSON escape for U+00E9 arrives as the UTF-8 bytes C3 A9. The literal is split because a
  // hex escape takes as many hex digits as follow, and the "c" of "cret" would be read as one.
  EXPECT_EQ((*params)[2].value,
            "s\xc3\xa9"
            "cret");
  EXPECT_EQ((*params)[2].type, "SecureString");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Token expected in each request, by position; the null pointer stands for a request that must
  // not have the member at all.
  const char* tokens[] = {nullptr, "t1", "t2"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const ServedRequest& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.headers.at("content-type"), "application/x-amz-json-1.1");
    EXPECT_EQ(r.headers.at("x-amz-target"), "AmazonSSM.GetParametersByPath");
    // This is the fixed clock's time in UTC, in the compact form that Signature Version 4 uses.
    EXPECT_EQ(r.headers.at("x-amz-date"), "20240102T030405Z");
    EXPECT_EQ(r.headers.at("x-amz-security-token"), kToken);
    // libcurl can add an Expect header to a POST by itself; the request must arrive without one.
    EXPECT_EQ(r.headers.count("expect"), 0u);
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["Path"], "/p/");
    EXPECT_EQ(body["Recursive"], false);
    EXPECT_EQ(body["WithDecryption"], true);
    if (tokens[i] == nullptr) {
      EXPECT_FALSE(body.contains("NextToken"));
    } else {
      EXPECT_EQ(body["NextToken"], tokens[i]);
    }

    // What arrived is what was signed: sign the received headers again.
    const std::string& auth = r.headers.at("authorization");
    EXPECT_THAT(auth, ::testing::StartsWith(
                          "AWS4-HMAC-SHA256 Credential=AKIDTEST/20240102/eu-west-1/ssm/aws4_request, "
                          "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;"
                          "x-amz-target, Signature="));
    SigningRequest received{r.method, r.target, {}, {}, r.body};
    // Names are lower case and sorted here, while the client signs mixed-case names with the
    // security token last. Equal signatures therefore also show that ComputeSignature depends on
    // neither case nor order.
    for (const char* name : {"content-type", "host", "x-amz-date", "x-amz-security-token", "x-amz-target"}) {
      received.headers.emplace_back(name, r.headers.at(name));
    }
    Signature expected =
        ComputeSignature(received, {"AKIDTEST", kSecret, "eu-west-1", "ssm", r.headers.at("x-amz-date")});
    EXPECT_EQ(auth, expected.authorization);
  }
}

TEST_F(SsmTest, RecursiveFlagAndNoTokenWithoutSessionToken) {
  HttpServer server([](const ServedRequest&) { return Reply{200, R"({"Parameters":[]})"}; });
  SsmOptions o = OptionsFor(server.url());
  // An empty session token, as with long-term keys: the header must then be left out both of the
  // request and of the signed list, not sent empty.
  o.credentials = [] { return Result<Credentials>(Credentials{"AKIDTEST", kSecret, "", "test", {}}); };
  auto client = SsmClient::Create(std::move(o));
  ASSERT_TRUE(client.ok());
  auto params = (*client)->GetParametersByPath("/p", true, false);
  ASSERT_TRUE(params.ok()) << params.error().message();
  EXPECT_TRUE(params->empty());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("x-amz-security-token"), 0u);
  EXPECT_THAT(requests[0].headers.at("authorization"),
              HasSubstr("SignedHeaders=content-type;host;x-amz-date;x-amz-target,"));
  // Both flags are the reverse of those in the previous test, so a value fixed in the client would
  // fail one of the two.
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["Recursive"], true);
  EXPECT_EQ(body["WithDecryption"], false);
}

TEST_F(SsmTest, RepeatedTokenEndsPaging) {
  // The first request has no token and gets "same"; the second sends "same" and gets it back,
  // which ends the loop.
  HttpServer server([](const ServedRequest&) {
    return Reply{200, R"({"Parameters":[{"Name":"/p/a","Value":"1"}],"NextToken":"same"})"};
  });
  auto params = ClientFor(server.url())->GetParametersByPath("/p/", false, true);
  ASSERT_TRUE(params.ok()) << params.error().message();
  // The page that repeated the token still counts, so "/p/a" is in the result twice.
  EXPECT_EQ(params->size(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// One table for answers that break the transport, the JSON, the expected shape or the status. Each
// has to come back as an error value with the call's prefix, without an exception and without the
// secrets.
TEST_F(SsmTest, BadAnswersAreErrorValues) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  };
  // The message hands back the secret key and the session token, so both must be replaced before
  // the error reaches the caller. The server puts them in an otherwise well-formed AWS error, the
  // kind whose message is normally shown.
  const std::string echo =
      std::string(R"({"__type":"com.amazonaws.ssm#InvalidSignatureException","message":"got )") + kSecret +
      " and " + kToken + R"("})";
  // The last column is only a part of the expected message. That is enough for the transport
  // cases, where the port changes with each server and the text is given up to the address. Byte
  // counts are those of the body: "garbage" and two more bytes make 9.
  const Case cases[] = {
      {"garbage", {200, "garbage\x01\xff"}, "response is not valid JSON (9 bytes)"},
      {"truncated JSON", {200, R"({"Parameters":[{"Name":"/p/a","Val)"}, "response is not valid JSON"},
      {"empty body", {200, ""}, "response is not valid JSON (0 bytes)"},
      {"not an object", {200, "[]"}, "response is not a JSON object"},
      {"no Parameters", {200, "{}"}, "response has no Parameters list"},
      {"Parameters not a list", {200, R"({"Parameters":{"Name":"x"}})"}, "response has no Parameters list"},
      {"parameter not an object",
       {200, R"({"Parameters":[3]})"},
       "parameter 0 of the response is not an object"},
      {"no Name", {200, R"({"Parameters":[{"Value":"x"}]})"}, "parameter 0 of the response has no Name"},
      {"Value not text",
       {200, R"({"Parameters":[{"Name":"/p/a","Value":5}]})"},
       "Value of \"/p/a\" is not a text"},
      {"NextToken not text", {200, R"({"Parameters":[],"NextToken":7})"}, "NextToken that is not a text"},
      {"AWS error",
       {400, R"({"__type":"com.amazonaws.ssm#AccessDeniedException","message":"User: x is not authorized"})"},
       "HTTP 400: \"AccessDeniedException\": \"User: x is not authorized\""},
      {"AWS error with Message",
       {400, R"({"__type":"ThrottlingException","Message":"Rate exceeded"})"},
       "HTTP 400: \"ThrottlingException\": \"Rate exceeded\""},
      {"XML error",
       {403,
        "<?xml version=\"1.0\"?><ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>The "
        "signature does not match</Message></Error></ErrorResponse>"},
       "HTTP 403: \"SignatureDoesNotMatch\": \"The signature does not match\""},
      {"error page", {502, "<html>Bad Gateway</html>"}, "HTTP 502 (24 bytes that are not an AWS error)"},
      {"error without details", {500, "{}"}, "HTTP 500 (an error without type or message)"},
      {"error echoing secrets", {403, echo}, "got (redacted) and (redacted)"},
      {"connection closed without answer",
       {200, "", Reply::Mode::kCloseWithoutReply},
       "POST http://127.0.0.1:"},
      {"body cut short", {200, R"({"Parameters":[]})", Reply::Mode::kShortBody}, "POST http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the reply comes from this row alone. The handler refers to
    // the row, which outlives the server.
    HttpServer server([&](const ServedRequest&) { return c.reply; });
    auto params = ClientFor(server.url())->GetParametersByPath("/p/", false, true);
    ASSERT_FALSE(params.ok());
    const std::string& msg = params.error().message();
    EXPECT_THAT(msg, ::testing::StartsWith("ssm GetParametersByPath \"/p/\": "));
    EXPECT_THAT(msg, HasSubstr(c.error));
    EXPECT_THAT(msg, Not(HasSubstr(kSecret)));
    EXPECT_THAT(msg, Not(HasSubstr(kToken)));
    EXPECT_THAT(msg, Not(HasSubstr("Bad Gateway")));  // raw bodies are never shown
  }
}

TEST_F(SsmTest, ResponseSizeIsBounded) {
  // Valid JSON sent with status 200, so the size limit is the only reason left for this call to
  // fail.
  std::string big = R"({"Parameters":[{"Name":"/p/a","Value":")" + std::string(4096, 'x') + R"("}]})";
  HttpServer server([&](const ServedRequest&) { return Reply{200, big}; });
  SsmOptions o = OptionsFor(server.url());
  // The value alone is 4096 bytes, four times this limit.
  o.max_response_bytes = 1024;
  auto client = SsmClient::Create(std::move(o));
  ASSERT_TRUE(client.ok());
  auto params = (*client)->GetParametersByPath("/p/", false, true);
  ASSERT_FALSE(params.ok());
  EXPECT_THAT(params.error().message(), HasSubstr("response larger than 1024 bytes"));
}

TEST_F(SsmTest, EndpointDown) {
  // Nothing is started on this port, so the connection itself fails and no answer is there to
  // describe.
  int port = testing::UnusedLoopbackPort();
  auto params =
      ClientFor("http://127.0.0.1:" + std::to_string(port))->GetParametersByPath("/p/", false, true);
  ASSERT_FALSE(params.ok());
  // The message must name both the call and the address tried, which is what a user needs to spot
  // a wrong endpoint.
  EXPECT_THAT(params.error().message(),
              HasSubstr("ssm GetParametersByPath \"/p/\": POST http://127.0.0.1:" + std::to_string(port)));
}

TEST_F(SsmTest, CredentialFailureStopsBeforeSending) {
  HttpServer server([](const ServedRequest&) { return Reply{200, R"({"Parameters":[]})"}; });
  SsmOptions o = OptionsFor(server.url());
  // The provider itself is present, so Create accepts the options; it fails only when the read
  // calls it.
  o.credentials = [] { return Result<Credentials>(Err("instance metadata: down")); };
  auto client = SsmClient::Create(std::move(o));
  ASSERT_TRUE(client.ok());
  auto params = (*client)->GetParametersByPath("/p/", false, true);
  ASSERT_FALSE(params.ok());
  // Compared whole: the call's prefix and then the provider's text unchanged.
  EXPECT_EQ(params.error().message(), "ssm GetParametersByPath \"/p/\": instance metadata: down");
  // The server would have answered with success, so an empty list shows that the client gave up
  // before sending and did not go on unsigned.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SsmTest, CreateRefusesBadSettings) {
  // Each step starts again from good options and spoils one field, so a refusal can only come from
  // that field. Here it is the scheme, which is neither http nor https.
  SsmOptions o = OptionsFor("ftp://127.0.0.1/");
  EXPECT_FALSE(SsmClient::Create(o).ok());
  // Nothing needs to listen on port 1, because Create parses the endpoint without connecting to
  // it.
  o = OptionsFor("http://127.0.0.1:1");
  o.region = "";
  EXPECT_FALSE(SsmClient::Create(o).ok());
  o = OptionsFor("http://127.0.0.1:1");
  // Assigning nullptr empties the std::function, which is the state Create tests for; calling it
  // during a read would throw instead.
  o.credentials = nullptr;
  EXPECT_FALSE(SsmClient::Create(o).ok());
}

}  // namespace
}  // namespace bm::aws
