// The registry reading a parameter store served by a local moto_server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "testsupport/ports.h"

// Exercises configuration parsing end to end against a child server process on a loopback port.
// Suite setup starts the server once and polls its port; each fixture test then skips if nothing
// was started, or points the AWS environment variables at it. Parameters are seeded through curl,
// so writing them does not depend on the client being tested. The last test stands outside the
// fixture because it needs a port where nobody listens. The environment changes are process-wide
// and are not undone, so each test sets its endpoint before parsing.
extern char** environ;

namespace bm::config {
namespace {

// Runs a program found on PATH; returns its exit status, or -1.
int RunProgram(const std::vector<std::string>& args, pid_t* background = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  // With background set, 0 means only that the process started; the caller now has to stop and
  // reap it.
  if (background != nullptr) {
    *background = pid;
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool OnPath(const std::string& program) { return RunProgram({"sh", "-c", "command -v " + program}) == 0; }

int FreePort() { return testsupport::FreeTcpPort(); }

bool Accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void UseEndpoint(const std::string& endpoint) {
  setenv("AWS_ENDPOINT_URL", endpoint.c_str(), 1);
  setenv("AWS_REGION", "us-east-1", 1);
  setenv("AWS_ACCESS_KEY_ID", "testing", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  // Paths that do not exist keep a developer's own AWS profile from influencing the result.
  setenv("AWS_CONFIG_FILE", "/nonexistent", 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent", 1);
}

// One moto_server for the suite: it takes seconds to start.
class AwsParameterStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves server_ at -1, which SetUp turns into a skip.
    if (!OnPath("moto_server") || !OnPath("curl")) return;
    port_ = FreePort();
    if (port_ <= 0 ||
        RunProgram({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)}, &server_) != 0) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Running out of time is not reported here; the assertion in SetUp fails instead.
    while (!Accepting(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
      server_ = -1;
    }
  }

  void SetUp() override {
    if (server_ <= 0) GTEST_SKIP() << "moto_server or curl not installed";
    ASSERT_TRUE(Accepting(port_)) << "moto_server did not start";
    UseEndpoint(Endpoint());
  }

  static std::string Endpoint() { return "http://127.0.0.1:" + std::to_string(port_); }

  // moto picks the service and region from the credential scope.
  static constexpr const char* kPutAuthorization =
      "Authorization: AWS4-HMAC-SHA256 Credential=testing/20240101/us-east-1/ssm/aws4_request, "
      "SignedHeaders=host, Signature=0";

  void Put(const std::string& name, const std::string& value, const std::string& type = "String") {
    // Strings are spliced in unescaped, so arguments must not need JSON escaping.
    const std::string body =
        R"({"Name": ")" + name + R"(", "Value": ")" + value + R"(", "Type": ")" + type + R"("})";
    // The -f flag makes curl exit non-zero on an HTTP error, so a rejected write fails the
    // assertion.
    ASSERT_EQ(RunProgram({"curl", "-sf", "-X", "POST", "-H", "X-Amz-Target: AmazonSSM.PutParameter", "-H",
                          "Content-Type: application/x-amz-json-1.1", "-H", kPutAuthorization, "-d", body,
                          Endpoint() + "/"}),
              0)
        << name;
  }

  static inline int port_ = -1;
  static inline pid_t server_ = -1;
};

TEST_F(AwsParameterStoreTest, ParseReadsOptionsUnderThePrefixes) {
  Put("/bm/redis/log-level", "6");
  Put("/bm/redis/api-token", "s3cret", "SecureString");
  Put("/bm/redis/sub/num", "9");  // below the path: not read
  Put("/bm/global/log-level", "2");
  Put("/bm/global/num", "3");
  // The service returns at most ten parameters per call, so twelve need a second page.
  for (int i = 0; i < 12; ++i) Put("/bm/many/opt-" + std::to_string(i), std::to_string(i));

  Config c;
  c.Name = "prog";
  c.EnvPrefix = "BM";
  c.environment = std::vector<std::string>{};
  int64_t log_level = 4, num = 0;
  std::string token;
  // Starting at -1 makes an option that was never read differ from its expected index, even for
  // index 0.
  std::vector<int64_t> many(12, -1);
  c.Add(&log_level, "log-level", "");
  c.Add(&num, "num", "");
  c.Add(&token, "api-token", "");
  for (int i = 0; i < 12; ++i) c.Add(&many[static_cast<std::size_t>(i)], "opt-" + std::to_string(i), "");
  // The earlier prefix wins: log-level is 6 under the first and 2 under the second, and 6 is
  // expected. Only the second supplies num directly, hence 3. The mixed endings check that a
  // trailing slash is optional.
  c.ParameterStorePrefix = "/bm/redis,/bm/global/,/bm/many";

  Status st = c.Parse({});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(log_level, 6);
  EXPECT_EQ(token, "s3cret");
  EXPECT_EQ(num, 3);
  EXPECT_EQ(c.Source("num"), "awsps");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(many[static_cast<std::size_t>(i)], i) << "paging";
}

TEST(AwsParameterStore, UnreachableStoreFailsParse) {
  UseEndpoint("http://127.0.0.1:" + std::to_string(FreePort()));
  Config c;
  c.environment = std::vector<std::string>{};
  c.ParameterStorePrefix = "/bm/redis";
  Status st = c.Parse({});
  ASSERT_FALSE(st.ok());
  // The prefix was given without a trailing slash, yet the message must name the path with one.
  EXPECT_NE(st.error().message().find("/bm/redis/"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace bm::config
