// End to end against a local moto_server: parameters written with the aws
// command line, read back with GetParametersByPath over real HTTP, with the
// server checking every signature against an IAM user's keys.
//
// Skipped when moto_server or aws is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "aws/http.h"
#include "aws/sigv4.h"
#include "aws/ssm.h"
#include "aws/test_server.h"
#include "testsupport/temp_dir.h"

namespace bm::aws {
namespace {

using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRegion[] = "us-east-1";

class MotoTest : public ::testing::Test {
 protected:
  // GoogleTest leaves the test body out when this skips or fails a fatal assertion, so a test
  // starts only after the server has accepted a TCP connection.
  void SetUp() override {
    ASSERT_TRUE(GlobalInit().ok());
    auto moto = testing::FindInPath("moto_server");
    auto aws = testing::FindInPath("aws");
    if (!moto || !aws) GTEST_SKIP() << "moto_server and aws are needed for this test and are not in PATH";
    aws_ = *aws;
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();

    port_ = testing::UnusedLoopbackPort();
    // The command line, Put and Client all use this one address, so they all talk to the same
    // server.
    endpoint_ = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(server_.Start({*moto, "-H", "127.0.0.1", "-p", std::to_string(port_)},
                              testing::CleanEnvironment({"HOME=" + dir_}), dir_ + "/moto.log"));
    // Starting takes seconds on a busy machine; give up only if it died or
    // has not answered in a long time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // Polls every 100 ms. A server that died fails at once through Running(), with its log in the
    // message, instead of using up the three minutes.
    while (!testing::PortAccepts(port_)) {
      ASSERT_TRUE(server_.Running()) << "moto_server ended: " << Log();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "moto_server does not answer: " << Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Also runs after a skipped or failed SetUp; Stop then returns at once if no child was started.
  void TearDown() override { server_.Stop(); }

  std::string Log() const {
    std::ifstream in(dir_ + "/moto.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs "aws <args> --endpoint-url <moto>" with dummy keys; returns stdout.
  std::string Aws(std::vector<std::string> args) {
    std::vector<std::string> argv = {aws_};
    argv.insert(argv.end(), args.begin(), args.end());
    // JSON output is requested explicitly because the test parses the reply of create-access-key.
    argv.insert(argv.end(), {"--endpoint-url", endpoint_, "--output", "json"});
    // CleanEnvironment drops every inherited AWS_ variable before adding these, and both file
    // variables name a path in the temporary directory that the test never creates, so a
    // developer's own profile cannot leak in.
    auto env = testing::CleanEnvironment({"AWS_ACCESS_KEY_ID=testing", "AWS_SECRET_ACCESS_KEY=testing",
                                          "AWS_DEFAULT_REGION=" + std::string(kRegion),
                                          "AWS_PAGER=", "AWS_EC2_METADATA_DISABLED=true",
                                          "AWS_CONFIG_FILE=" + dir_ + "/none",
                                          "AWS_SHARED_CREDENTIALS_FILE=" + dir_ + "/none", "HOME=" + dir_});
    std::string out, err;
    int status = testing::RunCommand(argv, env, &out, &err);
    // The message reads args[0] and args[1], so callers must pass at least a service and an
    // operation.
    EXPECT_EQ(status, 0) << "aws " << args[0] << " " << args[1] << ": " << err;
    return out;
  }

  // A signed PutParameter of our own, for the many plain parameters.
  void Put(const Credentials& c, const std::string& name, const std::string& value) {
    nlohmann::json body = {{"Name", name}, {"Value", value}, {"Type", "String"}, {"Overwrite", true}};
    HttpRequest r{"POST", endpoint_, {}, body.dump()};
    // One timestamp serves both the X-Amz-Date header and the signature. Calling the clock twice
    // could give two different seconds, and the server would compute another signature.
    std::string date = AmzDate(std::chrono::system_clock::now());
    r.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"Host", "127.0.0.1:" + std::to_string(port_)},
                 {"X-Amz-Date", date},
                 {"X-Amz-Target", "AmazonSSM.PutParameter"}};
    Signature sig = ComputeSignature({"POST", "/", {}, r.headers, r.body},
                                     {c.access_key_id, c.secret_access_key, kRegion, "ssm", date});
    // Added only after signing, since the signature is computed over the other headers and cannot
    // cover itself.
    r.headers.emplace_back("Authorization", sig.authorization);
    auto resp = HttpPerform(r, {});
    // A failed ASSERT leaves only Put, not the test that called it; a parameter lost this way
    // shows up later in the size comparisons.
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_EQ(resp->status, 200) << resp->body;
  }

  std::unique_ptr<SsmClient> Client(const std::string& key_id, const std::string& secret) {
    // FromEnvironment sees this map instead of the process environment, and HOME points at the
    // temporary directory, so the client depends on nothing set on the machine.
    MapEnvironment env({{"AWS_ACCESS_KEY_ID", key_id},
                        {"AWS_SECRET_ACCESS_KEY", secret},
                        {"AWS_REGION", kRegion},
                        {"AWS_ENDPOINT_URL_SSM", endpoint_},
                        {"AWS_EC2_METADATA_DISABLED", "true"},
                        {"HOME", dir_}});
    auto client = SsmClient::FromEnvironment(env);
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? std::move(*client) : nullptr;
  }

  std::string aws_;
  testsupport::TempDir tmp_{"bm_aws_moto"};
  std::string dir_;
  int port_ = 0;
  std::string endpoint_;
  // Declared after tmp_ and therefore destroyed before it: the child is gone before the directory
  // holding its log is cleaned up.
  ChildProcess server_;
};

TEST_F(MotoTest, ReadsBackWhatTheCommandLineWrote) {
  Aws({"ssm", "put-parameter", "--name", "/bm/redis/log-level", "--value", "6", "--type", "String"});
  Aws({"ssm", "put-parameter", "--name", "/bm/redis/api-key", "--value", "hush, it's secret", "--type",
       "SecureString"});
  // Lies one level below the others, so it must be missing from the non-recursive read and present
  // in the recursive one.
  Aws({"ssm", "put-parameter", "--name", "/bm/redis/sub/deep", "--value", "nested", "--type", "String"});

  // An IAM user whose keys moto checks every signature against from now on.
  Aws({"iam", "create-user", "--user-name", "agent"});
  Aws({"iam", "put-user-policy", "--user-name", "agent", "--policy-name", "ssm", "--policy-document",
       R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"ssm:*","Resource":"*"}]})"});
  // With exceptions turned off, unparsable output gives a discarded value, which is_object()
  // rejects below, so the test fails with an assertion and does not throw.
  auto key = nlohmann::json::parse(Aws({"iam", "create-access-key", "--user-name", "agent"}), nullptr, false);
  ASSERT_TRUE(key.is_object() && key.contains("AccessKey"));
  Credentials creds{key["AccessKey"]["AccessKeyId"], key["AccessKey"]["SecretAccessKey"], "", "iam", {}};
  // Aws signs with dummy keys, so every command-line call has to come before this request. Later
  // writes go through Put with the user's real keys.
  auto on = HttpPerform({"POST", endpoint_ + "/moto-api/reset-auth", {}, "0"}, {});
  ASSERT_TRUE(on.ok() && on->status == 200);

  // Enough plain parameters that reading them takes more than one page of 10.
  std::map<std::string, std::string> want = {{"/bm/redis/log-level", "6"},
                                             {"/bm/redis/api-key", "hush, it's secret"}};
  // Together with the two names above this makes 14 direct parameters, so with 10 to a page the
  // client must follow NextToken at least once.
  for (int i = 0; i < 12; ++i) {
    std::string name = "/bm/redis/opt-" + std::to_string(i);
    want[name] = "value " + std::to_string(i);
    Put(creds, name, want[name]);
  }

  auto client = Client(creds.access_key_id, creds.secret_access_key);
  ASSERT_NE(client, nullptr);
  // Indexes the result by name. emplace refuses a name it already holds, so a page delivered twice
  // is reported; a failed read returns an empty map, which the size checks then catch.
  auto read = [&](bool recursive, bool decrypt) {
    auto params = client->GetParametersByPath("/bm/redis/", recursive, decrypt);
    EXPECT_TRUE(params.ok()) << params.error().message();
    std::map<std::string, Parameter> got;
    if (params.ok()) {
      for (const auto& p : *params) EXPECT_TRUE(got.emplace(p.name, p).second) << "twice: " << p.name;
    }
    return got;
  };

  auto direct = read(false, true);
  // Equal sizes plus the lookup of each wanted name prove an exact match, so the nested parameter
  // was left out.
  EXPECT_EQ(direct.size(), want.size());
  for (const auto& [name, value] : want) {
    // Checked before indexing because operator[] would insert an empty entry for a missing name.
    ASSERT_TRUE(direct.count(name)) << name;
    EXPECT_EQ(direct[name].value, value) << name;
  }
  EXPECT_EQ(direct["/bm/redis/api-key"].type, "SecureString");
  EXPECT_EQ(direct["/bm/redis/log-level"].type, "String");

  auto all = read(true, true);
  // The 14 direct parameters plus the nested one make 15.
  EXPECT_EQ(all.size(), want.size() + 1);
  EXPECT_EQ(all["/bm/redis/sub/deep"].value, "nested");

  auto encrypted = read(false, false);
  EXPECT_EQ(encrypted.size(), want.size());
  // Without decryption the stored form comes back. Its exact text is up to the server, so only the
  // difference from the plain value is checked.
  EXPECT_NE(encrypted["/bm/redis/api-key"].value, "hush, it's secret");

  // Keys moto does not know, and a wrong secret: clear errors without the secret.
  auto unknown =
      Client("AKIDUNKNOWN00000000", "wrong-s3cr3t")->GetParametersByPath("/bm/redis/", false, true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message(), HasSubstr("HTTP 403: \"InvalidClientTokenId\""));
  EXPECT_THAT(unknown.error().message(), Not(HasSubstr("wrong-s3cr3t")));
  // Here the key id is known and only the secret is wrong, so the server gets as far as comparing
  // signatures and answers with a different error than for an unknown id.
  auto wrong = Client(creds.access_key_id, "wrong-s3cr3t")->GetParametersByPath("/bm/redis/", false, true);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), HasSubstr("HTTP 403: \"SignatureDoesNotMatch\""));
  EXPECT_THAT(wrong.error().message(), Not(HasSubstr("wrong-s3cr3t")));
}

}  // namespace
}  // namespace bm::aws
