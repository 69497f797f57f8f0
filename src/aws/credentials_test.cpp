// The credential chain, region and endpoint lookup, with shared files in a
// temporary directory and an instance metadata service on a loopback port.
#include "aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "aws/ssm.h"
#include "aws/test_server.h"
#include "testsupport/temp_dir.h"

namespace bm::aws {
namespace {

using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;
using testing::Reply;
using testing::ServedRequest;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GlobalInit().ok());
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ + "/.aws");
    // HOME points here so the real ~/.aws of the machine is never read.
    env_.Set("HOME", dir_);
    env_.Set("AWS_EC2_METADATA_DISABLED", "true");
  }

  // Creates or replaces a file below dir_. The temporary stream closes at the end of the
  // statement, so the text is on disk before the code under test opens it. The parent directory
  // must exist already; SetUp creates only ".aws".
  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(dir_ + "/" + relative) << text;
  }

  testsupport::TempDir tmp_{"bm_aws_cred"};
  std::string dir_;
  MapEnvironment env_;
};

// The sections differ in form on purpose. [default] has spaces around "=", while [dev] has CRLF
// line ends, a key in mixed case and a session token. If a '\r' were kept, the secret would read
// "secret-dev\r" and the comparison in ChainPrecedence would fail. [half] has a key id but no
// secret.
constexpr char kCredentialsFile[] =
    "# comment\n"
    "[default]\n"
    "aws_access_key_id = AKIDFILEDEFAULT\n"
    "aws_secret_access_key = secret/default+key\n"
    "\n"
    "[dev]\r\n"
    "AWS_Access_Key_Id=AKIDFILEDEV\r\n"
    "aws_secret_access_key=secret-dev\r\n"
    "aws_session_token = token-dev\r\n"
    "[half]\n"
    "aws_access_key_id = AKIDHALF\n";

// "dev" is here as well as in the credentials file, with other keys, so the result shows which
// file was used. "cfgonly" has a region only as an indented line under "s3", which must not count
// as its own. "corp" holds a complete key pair, so a failed lookup can only come from its section
// type.
constexpr char kConfigFile[] =
    "[default]\n"
    "region = eu-central-1\n"
    "[profile dev]\n"
    "region = ap-south-1\n"
    "aws_access_key_id = AKIDCONFIGDEV\n"
    "aws_secret_access_key = secret-config-dev\n"
    "[profile cfgonly]\n"
    "aws_access_key_id = AKIDCONFIGONLY\n"
    "aws_secret_access_key = secret-config-only\n"
    "s3 =\n"
    "  region = nested-is-ignored\n"
    "[profile assume]\n"
    "role_arn = arn:aws:iam::123456789012:role/x\n"
    "source_profile = default\n"
    "[sso-session corp]\n"
    "aws_access_key_id = AKIDNOTAPROFILE\n"
    "aws_secret_access_key = nope\n";

TEST_F(CredentialsTest, ChainPrecedence) {
  Write(".aws/credentials", kCredentialsFile);
  Write(".aws/config", kConfigFile);
  // A case with a null key_id must set error, and one with a key_id must set secret, token and
  // source, because the loop reads only the group that belongs to the chosen branch.
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* key_id;  // expected, or nullptr for an error
    const char* secret;
    const char* token;
    const char* source;
    const char* error;  // expected part of the error
  };
  // Both files exist in every case, so only the variables decide the outcome. With AWS_PROFILE=dev
  // alone, both files offer keys and AKIDFILEDEV is expected over AKIDCONFIGDEV. With a key pair
  // in the environment as well, AKIDENV wins although a profile is named. Half a pair in the
  // environment is an error and does not fall back to the files.
  const Case cases[] = {
      {"environment wins over files",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "secret-env"},
        {"AWS_SESSION_TOKEN", "tok-env"},
        {"AWS_PROFILE", "dev"}},
       "AKIDENV",
       "secret-env",
       "tok-env",
       "environment",
       nullptr},
      {"default profile of the credentials file",
       {},
       "AKIDFILEDEFAULT",
       "secret/default+key",
       "",
       "credentials file",
       nullptr},
      {"credentials file wins over config file for one profile",
       {{"AWS_PROFILE", "dev"}},
       "AKIDFILEDEV",
       "secret-dev",
       "token-dev",
       "credentials file",
       nullptr},
      {"config file profile",
       {{"AWS_PROFILE", "cfgonly"}},
       "AKIDCONFIGONLY",
       "secret-config-only",
       "",
       "config file",
       nullptr},
      {"empty variables do not count",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       "AKIDFILEDEFAULT",
       "secret/default+key",
       "",
       "credentials file",
       nullptr},
      {"named profile that does not exist",
       {{"AWS_PROFILE", "nosuch"}},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "AWS profile \"nosuch\" not found"},
      {"sso-session sections are not profiles",
       {{"AWS_PROFILE", "corp"}},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "not found"},
      {"key id without secret in the environment",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"secret without key id in the environment",
       {{"AWS_SECRET_ACCESS_KEY", "secret-env"}},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"},
      {"half a key pair in a file",
       {{"AWS_PROFILE", "half"}},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "lacks aws_access_key_id or aws_secret_access_key"},
      {"profile that assumes a role",
       {{"AWS_PROFILE", "assume"}},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "role_arn, which is not supported"},
      {"a secret that would split a header",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t\r\nX-Evil: 1"}},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       "environment: secret access key holds characters that are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a copy. Setting the variables on env_ itself would leave, for example,
    // AWS_PROFILE=dev in place for the cases after it.
    MapEnvironment env = env_;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    auto provider = DefaultCredentials(env);
    if (c.key_id == nullptr) {
      // The errors are expected from DefaultCredentials itself, before the provider is ever
      // called, so a bad setup shows when the chain is built. ASSERT is needed because error() is
      // read next.
      ASSERT_FALSE(provider.ok());
      EXPECT_THAT(provider.error().message(), HasSubstr(c.error));
      // Only the header-splitting case has "s3cr3t" as its secret, so that is where this check can
      // fail: the message may say which field is wrong but must not quote it.
      EXPECT_THAT(provider.error().message(), Not(HasSubstr("s3cr3t")));
      continue;
    }
    ASSERT_TRUE(provider.ok()) << provider.error().message();
    // The provider is a callable that returns a Result of its own, so success is checked a second
    // time here.
    auto creds = (*provider)();
    ASSERT_TRUE(creds.ok());
    EXPECT_EQ(creds->access_key_id, c.key_id);
    EXPECT_EQ(creds->secret_access_key, c.secret);
    // A missing session token is expected as an empty string, which is why the cases without one
    // say "" and not nullptr.
    EXPECT_EQ(creds->session_token, c.token);
    EXPECT_EQ(creds->source, c.source);
    // Keys from variables or files carry no end time. Only the instance role tests expect an
    // expiration.
    EXPECT_FALSE(creds->expiration.has_value());
  }
}

TEST_F(CredentialsTest, FileLocationsFromEnvironment) {
  // These names are outside ".aws", and nothing is written to the default places. The expected
  // values can therefore only come from the two paths set below.
  Write("creds", "[default]\naws_access_key_id=AKIDMOVED\naws_secret_access_key=x\n");
  Write("conf", "[default]\nregion=us-west-2\n");
  env_.Set("AWS_SHARED_CREDENTIALS_FILE", dir_ + "/creds");
  env_.Set("AWS_CONFIG_FILE", "~/conf");  // ~ is the home directory
  auto provider = DefaultCredentials(env_);
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  EXPECT_EQ((*provider)()->access_key_id, "AKIDMOVED");
  auto region = ResolveRegion(env_);
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(*region, "us-west-2");
}

// SetUp leaves ".aws" empty, so no source has anything to offer. The message must hold the general
// result and also the reason why the metadata service was not asked, so that a user can see which
// source to enable.
TEST_F(CredentialsTest, NothingFound) {
  auto provider = DefaultCredentials(env_);
  ASSERT_FALSE(provider.ok());
  EXPECT_THAT(provider.error().message(), HasSubstr("no AWS credentials"));
  EXPECT_THAT(provider.error().message(), HasSubstr("instance metadata disabled"));
  auto region = ResolveRegion(env_);
  ASSERT_FALSE(region.ok());
  EXPECT_THAT(region.error().message(), HasSubstr("no AWS region"));
  // The client refuses to start without them.
  auto client = SsmClient::FromEnvironment(env_);
  // The same env_ lacks both credentials and region, so this holds whichever of the two the client
  // looks up first.
  ASSERT_FALSE(client.ok());
}

TEST_F(CredentialsTest, UnreadableFileIsAnError) {
  // A directory where the file should be cannot be read; that is not "absent".
  std::filesystem::create_directories(dir_ + "/.aws/credentials");
  // Treating the failed read as a missing file would let the chain go on and end in the "no AWS
  // credentials" message. The path expected below tells the two outcomes apart.
  auto provider = DefaultCredentials(env_);
  ASSERT_FALSE(provider.ok());
  EXPECT_THAT(provider.error().message(), HasSubstr(dir_ + "/.aws/credentials"));
}

// The order is AWS_REGION, then AWS_DEFAULT_REGION, then the region of the chosen profile in the
// config file. The metadata service would come last, which InstanceRole covers.
TEST_F(CredentialsTest, RegionPrecedence) {
  Write(".aws/config", kConfigFile);
  struct Case {
    std::map<std::string, std::string> vars;
    const char* region;  // nullptr: an error
  };
  const Case cases[] = {
      {{{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}}, "eu-west-1"},
      {{{"AWS_DEFAULT_REGION", "eu-west-2"}}, "eu-west-2"},
      {{}, "eu-central-1"},
      {{{"AWS_PROFILE", "dev"}}, "ap-south-1"},
      {{{"AWS_PROFILE", "cfgonly"}}, nullptr},  // nested "region" does not count; IMDS is off
      {{{"AWS_REGION", "eu-west-1.evil.example/"}}, nullptr},
  };
  for (const Case& c : cases) {
    MapEnvironment env = env_;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    auto region = ResolveRegion(env);
    if (c.region == nullptr) {
      // The streamed *region is evaluated only when the expectation fails, which is when a value
      // exists, so the dereference is valid.
      EXPECT_FALSE(region.ok()) << *region;
    } else {
      ASSERT_TRUE(region.ok()) << region.error().message();
      EXPECT_EQ(*region, c.region);
    }
  }
}

// Without an override the host is built from the region, and the "cn-" region gets the ".com.cn"
// suffix. The steps below add variables to one environment, so each shows which setting wins over
// those already present.
TEST_F(CredentialsTest, SsmEndpoint) {
  EXPECT_EQ(*ResolveSsmEndpoint(env_, "eu-west-1"), "https://ssm.eu-west-1.amazonaws.com");
  EXPECT_EQ(*ResolveSsmEndpoint(env_, "cn-north-1"), "https://ssm.cn-north-1.amazonaws.com.cn");
  MapEnvironment env = env_;
  env.Set("AWS_ENDPOINT_URL", "http://127.0.0.1:4566/");
  // The trailing slash of the variable is gone in the result, so a request path starting with "/"
  // can be appended without doubling it.
  EXPECT_EQ(*ResolveSsmEndpoint(env, "eu-west-1"), "http://127.0.0.1:4566");
  env.Set("AWS_ENDPOINT_URL_SSM", "https://ssm.internal:8443");
  EXPECT_EQ(*ResolveSsmEndpoint(env, "eu-west-1"), "https://ssm.internal:8443");
  // AWS_ENDPOINT_URL still holds a usable URL here. The bad service-specific value must be
  // reported by name and must not be passed over in favour of the general one.
  env.Set("AWS_ENDPOINT_URL_SSM", "ftp://ssm.internal");
  auto bad = ResolveSsmEndpoint(env, "eu-west-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("AWS_ENDPOINT_URL_SSM"));
}

// An instance metadata service: IMDSv2 tokens, one role, credentials that
// expire at a time the test chooses.
class FakeImds {
 public:
  // The defaults give a working service. An empty role means that no role is attached, and an
  // empty document means that Answer builds a valid one from expiration. The server's callback
  // holds this object's address, so the object must stay where it was created.
  explicit FakeImds(std::string expiration = "2099-01-01T00:00:00Z", std::string role = "agent-role",
                    std::string document = "")
      : expiration_(std::move(expiration)),
        role_(std::move(role)),
        document_(std::move(document)),
        server_([this](const ServedRequest& r) { return Answer(r); }) {}

  std::string url() const { return server_.url(); }
  std::vector<ServedRequest> requests() const { return server_.requests(); }
  // Counts requests for the credentials document only. Token and role name requests are left out,
  // so the number shows directly how often the provider refreshed.
  int credential_fetches() const { return fetches_; }
  // Atomic because the test changes it while the server is running.
  std::atomic<bool> down{false};  // answers 500 to everything

 private:
  // Plays the exchange in the order a client must follow: PUT for a token, GET for the role name,
  // GET for that role's document. The down check comes first, so an outage also hits the token
  // request.
  Reply Answer(const ServedRequest& r) {
    if (down) return {500, "down"};
    if (r.method == "PUT" && r.target == "/latest/api/token") {
      if (r.headers.count("x-aws-ec2-metadata-token-ttl-seconds") == 0) return {400, "no ttl"};
      return {200, "imds-session-token"};
    }
    // Everything below needs the token handed out above. A client that skips the PUT, or does not
    // send the token back, gets 401 even for paths that exist.
    auto token = r.headers.find("x-aws-ec2-metadata-token");
    if (r.method != "GET" || token == r.headers.end() || token->second != "imds-session-token") {
      return {401, "unauthorized"};
    }
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    // The role name ends in a newline that the client has to strip. The document is served only at
    // exactly base + role_, so a name used untrimmed would miss it.
    if (r.target == base) return role_.empty() ? Reply{404, "not found"} : Reply{200, role_ + "\n"};
    if (!role_.empty() && r.target == base + role_) {
      // Counted before the choice of document, so a supplied bad document counts as a fetch too.
      ++fetches_;
      if (!document_.empty()) return {200, document_};
      return {
          200,
          R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIAROLE","SecretAccessKey":"role-secret",)"
          R"("Token":"role-token","Expiration":")" +
              expiration_ + R"(","LastUpdated":"2024-01-01T00:00:00Z"})"};
    }
    if (r.target == "/latest/meta-data/placement/region") return {200, "sa-east-1"};
    return {404, "not found"};
  }

  const std::string expiration_;
  const std::string role_;
  const std::string document_;
  std::atomic<int> fetches_{0};
  // Declared last on purpose. Members are built in this order and destroyed in reverse, so the
  // strings and the counter that Answer reads exist before the server does and outlive it.
  HttpServer server_;
};

// No files are written and no keys are set, so the chain passes its earlier sources and reaches
// the metadata service.
TEST_F(CredentialsTest, InstanceRole) {
  FakeImds imds;
  env_.Set("AWS_EC2_METADATA_DISABLED", "false");
  // The added slash checks that the endpoint is normalised: the first request must still be for
  // "/latest/api/token", not "//latest/api/token".
  env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url() + "/");
  env_.Set("AWS_METADATA_SERVICE_TIMEOUT", "60");  // a loaded test machine may be slow
  auto provider = DefaultCredentials(env_);
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  auto creds = (*provider)();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->access_key_id, "ASIAROLE");
  EXPECT_EQ(creds->secret_access_key, "role-secret");
  EXPECT_EQ(creds->session_token, "role-token");
  EXPECT_EQ(creds->source, "instance role");
  ASSERT_TRUE(creds->expiration.has_value());
  // 4070908800 is 2099-01-01T00:00:00Z in seconds since 1970, the default expiration of FakeImds.
  // A parser that used local time would be off by the zone's offset.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*creds->expiration), 4070908800);
  // Far from expiring: no second fetch.
  ASSERT_TRUE((*provider)().ok());
  // Building the provider and calling it twice cost one fetch in total, so the credentials found
  // while building are kept and reused.
  EXPECT_EQ(imds.credential_fetches(), 1);

  // The region comes from the metadata service when nothing else names one.
  auto region = ResolveRegion(env_);
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(*region, "sa-east-1");

  auto requests = imds.requests();
  // Token, role name and document make three requests at the least. The region lookup adds more,
  // so the exact number is left open.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token");
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
}

TEST_F(CredentialsTest, InstanceRoleCredentialsAreFetchedAgainBeforeTheyExpire) {
  // Valid for one more minute: inside the refresh margin, so every use fetches again.
  auto soon = std::chrono::system_clock::now() + std::chrono::minutes(1);
  std::time_t t = std::chrono::system_clock::to_time_t(soon);
  char when[32];
  std::tm tm{};
  // The format below appends a literal "Z", so the fields must be in UTC. With localtime_r the
  // stated expiry would be wrong by hours in most zones.
  gmtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  FakeImds imds(when);
  env_.Set("AWS_EC2_METADATA_DISABLED", "false");
  env_.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
  env_.Set("AWS_METADATA_SERVICE_TIMEOUT", "60");
  auto provider = DefaultCredentials(env_);
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  ASSERT_TRUE((*provider)().ok());
  // One fetch comes from DefaultCredentials and one from the call above. With a far expiry, as in
  // InstanceRole, the count would stay at 1.
  EXPECT_EQ(imds.credential_fetches(), 2);
  // A failed refresh keeps the old credentials while they are still valid.
  imds.down = true;
  // The provider tries to refresh again and gets status 500. The pair it holds is still valid for
  // most of a minute, so it is returned in place of an error.
  auto kept = (*provider)();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->access_key_id, "ASIAROLE");
}

// Calls the fetch function directly, without the chain and its cache, so each error is the one
// this step reports.
TEST_F(CredentialsTest, InstanceMetadataFailures) {
  struct Case {
    const char* name;
    std::string role;
    std::string document;
    const char* error;
  };
  // An empty role makes the role listing answer 404. The other cases have role "r" and fail on the
  // document. In the last one the \n sits in a raw string, so it is a JSON escape and becomes a
  // real newline only once the document is parsed.
  const Case cases[] = {
      {"no role attached", "", "", "no instance role"},
      {"garbage document", "r", "<html>", "are not a JSON object"},
      {"truncated document", "r", R"({"AccessKeyId":"A","SecretAcc)", "are not a JSON object"},
      {"failure code", "r", R"({"Code":"AssumeRoleUnauthorizedAccess"})", "are not available"},
      {"missing secret", "r", R"({"Code":"Success","AccessKeyId":"A"})",
       "lack AccessKeyId or SecretAccessKey"},
      {"bad expiration", "r",
       R"({"AccessKeyId":"A","SecretAccessKey":"role-s3cr3t","Token":"t","Expiration":"tomorrow"})",
       "unreadable Expiration"},
      {"secret with a newline", "r",
       R"({"AccessKeyId":"A","SecretAccessKey":"role-s3cr3t\nX: y","Token":"t"})",
       "secret access key holds characters that are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImds imds("2099-01-01T00:00:00Z", c.role, c.document);
    auto creds =
        FetchInstanceRoleCredentials({imds.url(), std::chrono::seconds(60), std::chrono::seconds(60)});
    ASSERT_FALSE(creds.ok());
    EXPECT_THAT(creds.error().message(), HasSubstr(c.error));
    EXPECT_THAT(creds.error().message(), Not(HasSubstr("s3cr3t")));
  }

  // Nothing listening: a clear error naming the metadata service.
  int port = testing::UnusedLoopbackPort();
  auto down = FetchInstanceRoleCredentials(
      {"http://127.0.0.1:" + std::to_string(port), std::chrono::seconds(60), std::chrono::seconds(60)});
  ASSERT_FALSE(down.ok());
  // The message names PUT because the token request comes first and already fails to connect.
  EXPECT_THAT(down.error().message(), HasSubstr("instance metadata: PUT http://127.0.0.1:"));
}

TEST(ParseIni, Sections) {
  // "k=v" stands before any section and is dropped. "[ b ]" is trimmed to "b", "X=2 " becomes x
  // with value 2, and the indented "y" is skipped. The second [a] adds to the first, and "z=3=4"
  // splits at its first "=" only.
  auto creds = ParseIni("k=v\n[a]\nx = 1\n; c\n# c\n[ b ]\nX=2 \n  y = nested\n[a]\nz=3=4\n", false);
  // The size is checked before the lookups because operator[] would insert a missing section and
  // hide the mistake.
  EXPECT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds["a"], (std::map<std::string, std::string>{{"x", "1"}, {"z", "3=4"}}));
  EXPECT_EQ(creds["b"], (std::map<std::string, std::string>{{"x", "2"}}));
  // In the config file, profiles are "[profile name]" and "[default]".
  auto config = ParseIni(
      "[profile a]\nk=1\n[profile\tb]\nk=2\n[profilex]\nk=3\n[default]\nk=4\n[services s]\nk=5\n", true);
  // Only a, b and default remain. A tab separates as well as a space does, but "[profilex]" has no
  // separator after "profile", and "[services s]" is another type of section.
  EXPECT_EQ(config.size(), 3u);
  EXPECT_EQ(config["a"]["k"], "1");
  EXPECT_EQ(config["b"]["k"], "2");
  EXPECT_EQ(config["default"]["k"], "4");
}

}  // namespace
}  // namespace bm::aws
