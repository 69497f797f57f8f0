// The link keeper and the metrics agent's functions against a listener run
// by the test: samples arrive and decode, a peer that closes gets a new
// connection that starts with the type descriptions again, samples are not
// lost across the change, shutdown releases blocked reads and writes, a
// missing or foreign peer is reported as "Error".
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "api/state.h"
#include "link/agents.h"
#include "link/decoder.h"
#include "link/encoder.h"
#include "link/metrics.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace bm::link {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// A UNIX listener at the metrics socket path of a run directory.
class Listener {
 public:
  Listener(const std::string& run_dir, uint64_t host_id) {
    path_ = MetricsSocketPath(run_dir, kDefaultMetricsAgentName, host_id);
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~Listener() { ::close(fd_); }
  // The next connection (waits for it).
  std::unique_ptr<Conn> Accept() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(c, 0);
    return std::make_unique<Conn>(c);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

QuerySample Sample(uint64_t query, size_t text_bytes = 20) {
  QuerySample s;
  s.Query = query;
  s.Host = 7;
  s.Ts = 1700000000;
  s.Latency = 0.25;
  s.Text = std::string(text_bytes, 'a');
  return s;
}

std::string StateOf(const std::string& component) {
  for (const auto& e : api::Components().Snapshot()) {
    if (e.name == component) return e.status;
  }
  return "";
}

// Waits (30 s at most) for a condition that another thread makes true.
void Eventually(const std::function<bool()>& cond, const char* what) {
  ASSERT_TRUE(testsupport::Eventually(cond, 30s)) << what;
}

Starter PlainTask() {
  return [](std::string name, std::function<void()> fn) { return Task::Go(std::move(name), std::move(fn)); };
}

struct RunningLink {
  RunningLink(MetricsLinkOptions opts) {
    opts.exit_request = exit;
    opts.starter = PlainTask();
    task = Task::Go("metricsLink", [this, opts] { ConnectToMetrics(opts, done); });
  }
  ~RunningLink() {
    exit->Close();
    task.Join();
  }
  std::shared_ptr<ExitRequest> exit = std::make_shared<ExitRequest>(1);
  Channel<int> done{1};
  Task task;
};

// A socket this agent's user may not connect to (a root-only listener, the
// agent unprivileged): the state is "Error" with the dial's error, and one
// warning names the socket as a permission problem, not one per dial. First
// in the file: the child is forked before any other test starts threads.
TEST(LinkTest, PermissionDeniedIsAnErrorWarnedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent's side as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  Listener l(dir.path(), 21);
  ::chmod(std::filesystem::path(l.path()).parent_path().c_str(), 0755);
  ASSERT_EQ(::chmod(l.path().c_str(), 0700), 0);  // root only
  const std::string log_path = dir.Join("stderr");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(10);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(11);
    Channel<std::string> errors(64);
    auto exit = std::make_shared<ExitRequest>(1);
    auto link = ConnectAgents(l.path(), "linkNoPermission", PlainTask(), {CollectServerVars(nullptr)}, exit,
                              [&](std::string_view state, std::string_view text) {
                                if (state == api::kStateError) (void)errors.Offer(std::string(text));
                              });
    for (int i = 0; i < 4; ++i) {  // four dials, 250 ms apart
      const std::optional<std::string> text = errors.Take();
      if (!text || *text != "dial unix " + l.path() + ": connect: permission denied") {
        std::fprintf(stderr, "state text: %s\n", text ? text->c_str() : "(none)");
        ::_exit(12);
      }
    }
    exit->Close();
    link->exit_completed->Wait();
    const int code = StateOf("linkNoPermission") == api::kStateExited ? 0 : 13;
    link.reset();  // joins the link's threads: none may outlive the child's exit
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(log_path);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
  const std::string warning = "no permission to connect to the socket " + l.path() + " as uid 65534";
  const size_t first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "warned more than once:\n" << log;
}

TEST(LinkTest, SamplesArriveAndTheQueueClosingEndsTheLink) {
  TempDir dir;
  Listener l(dir.path(), 7);
  SampleQueue q(kSampleQueueCapacity);
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(q.Offer(Sample(i)), OfferResult::kOk);
  RunningLink link(MetricsLinkOptions{.run_dir = dir.path(), .host_id = 7, .samples = &q});
  auto conn = l.Accept();
  link::Decoder dec(*conn);
  for (uint64_t i = 1; i <= 3; ++i) {
    QuerySample got;
    Status st = dec.Decode(got);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, Sample(i));
  }
  EXPECT_EQ(StateOf("connectToMetrics"), "OK");
  Eventually([] { return StateOf("forwardSamples") == "OK"; }, "forwardSamples OK");
  q.Close();
  EXPECT_EQ(link.done.Take(), 1);
  EXPECT_EQ(StateOf("connectToMetrics"), api::kStateExitedOk);
  QuerySample after;
  EXPECT_TRUE(dec.Decode(after).error().is_eof());  // the keeper closed its end
}

// The peer closes twice; every sample arrives exactly once, and every new
// connection begins with the descriptions (a fresh reader would fail on a
// value of a type it was never told about).
TEST(LinkTest, PeerClosesAndTheKeeperReconnects) {
  TempDir dir;
  Listener l(dir.path(), 8);
  SampleQueue q(kSampleQueueCapacity);
  RunningLink link(MetricsLinkOptions{.run_dir = dir.path(), .host_id = 8, .samples = &q});
  uint64_t next = 1;
  std::vector<uint64_t> seen;
  for (int round = 0; round < 3; ++round) {
    const uint64_t want = next++;
    ASSERT_EQ(q.Offer(Sample(want)), OfferResult::kOk);
    auto conn = l.Accept();
    // Begins with the description of QuerySample, type 65.
    char head[5];
    ASSERT_EQ(::recv(conn->fd(), head, sizeof(head), MSG_PEEK | MSG_WAITALL), 5);
    EXPECT_EQ(std::string(head, 5), std::string("\xfe\x01\x0d\xff\x81", 5));
    link::Decoder dec(*conn);
    // The sample carried over from the last connection comes first.
    for (QuerySample got; got.Query != want;) {
      Status st = dec.Decode(got);
      ASSERT_TRUE(st) << st.error().message();
      seen.push_back(got.Query);
    }
    // Close, then offer: the sample meets a dead connection and must come
    // on the next one.
    conn.reset();
    ASSERT_EQ(q.Offer(Sample(next++)), OfferResult::kOk);
  }
  // Whatever was offered arrives on the last connection, each sample once.
  auto conn = l.Accept();
  link::Decoder dec(*conn);
  while (seen.size() < next - 1) {
    QuerySample got;
    Status st = dec.Decode(got);
    ASSERT_TRUE(st) << st.error().message();
    seen.push_back(got.Query);
  }
  std::sort(seen.begin(), seen.end());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

// A peer that reads nothing: the writer blocks in a full socket, the reader
// blocks waiting for data; an exit request still ends everything.
TEST(LinkTest, ShutdownReleasesBlockedReadsAndWrites) {
  TempDir dir;
  Listener l(dir.path(), 9);
  SampleQueue q(kSampleQueueCapacity);
  auto exit = std::make_shared<ExitRequest>(1);
  auto link = ConnectAgents(MetricsSocketPath(dir.path(), kDefaultMetricsAgentName, 9), "connectToMetrics",
                            PlainTask(), {CollectServerVars(nullptr), ForwardSamples(q)}, exit);
  auto conn = l.Accept();
  for (uint64_t i = 0; i < 60; ++i) q.Offer(Sample(i, 200000));
  Eventually([&] { return q.size() < 59; }, "the writer took samples");
  ASSERT_TRUE(exit->Put(true));
  link->exit_completed->Wait();
  EXPECT_GT(q.size(), 0u);  // the writer was stuck, not done
  link.reset();
}

// A peer that accepts and closes at once cannot make the keeper spin: every
// redial comes at least 250 ms after the one before.
TEST(LinkTest, RedialsArePaced) {
  TempDir dir;
  Listener l(dir.path(), 13);
  SampleQueue q(kSampleQueueCapacity);
  RunningLink link(MetricsLinkOptions{.run_dir = dir.path(), .host_id = 13, .samples = &q});
  l.Accept().reset();
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) l.Accept().reset();
  EXPECT_GE(std::chrono::steady_clock::now() - first, 750ms);
}

TEST(LinkTest, NoListenerIsAnError) {
  TempDir dir;
  SampleQueue q(kSampleQueueCapacity);
  auto exit = std::make_shared<ExitRequest>(1);
  auto link = ConnectAgents(MetricsSocketPath(dir.path(), kDefaultMetricsAgentName, 10), "linkNoListener",
                            PlainTask(), {CollectServerVars(nullptr), ForwardSamples(q)}, exit);
  Eventually([] { return StateOf("linkNoListener") == "Error"; }, "Error while no one listens");
  q.Close();  // nothing ends the link but the exit request while not connected
  exit->Close();
  link->exit_completed->Wait();
  EXPECT_EQ(StateOf("linkNoListener"), api::kStateExited);
}

TEST(LinkTest, EmptyFunctionListEndsAtOnce) {
  auto link = ConnectAgents("/nonexistent", "", PlainTask(), {});
  EXPECT_TRUE(link->exit_completed->closed());
}

// Received records with a type other than 0 reach the queue.
TEST(LinkTest, ReceivedRecordsReachTheQueue) {
  TempDir dir;
  Listener l(dir.path(), 11);
  Channel<MetricAgentData> received(8);
  RunningLink link(MetricsLinkOptions{.run_dir = dir.path(), .host_id = 11, .received = &received});
  auto conn = l.Accept();
  link::Encoder enc;
  std::string out;
  enc.Encode(MetricAgentData{0, "ignored", ""}, out);
  enc.Encode(MetricAgentData{3, "version", "7.2"}, out);
  ASSERT_TRUE(conn->WriteAll(out));
  auto got = received.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (MetricAgentData{3, "version", "7.2"}));
  Eventually([] { return StateOf("collectServerVars") == "OK"; }, "collectServerVars OK");
  // A malformed record ends the connection; the keeper dials again.
  ASSERT_TRUE(conn->WriteAll(std::string("\x03\xff\x82\x07", 4)));
  auto again = l.Accept();
  EXPECT_NE(again, nullptr);
}

// A function that finishes leaves the others running; a stop ends the link.
TEST(LinkTest, FinishedAndStop) {
  TempDir dir;
  Listener l(dir.path(), 12);
  Channel<int> finishing(4);
  CommFunc finished = [&](Conn&, CloseSignal&) {
    finishing.Put(1);
    return CommFuncExitcode::kFinished;
  };
  CommFunc stopper = [&](Conn& conn, CloseSignal& restart) {
    uint8_t b;
    auto n = conn.Read(std::span<uint8_t>(&b, 1));  // the test's byte says stop
    return restart.closed() || !n || *n == 0 ? CommFuncExitcode::kRestart : CommFuncExitcode::kStop;
  };
  auto link = ConnectAgents(l.path(), "", PlainTask(), {finished, stopper});
  auto conn = l.Accept();
  EXPECT_EQ(finishing.Take(), 1);
  ASSERT_TRUE(conn->WriteAll("x"));
  link->exit_completed->Wait();
  EXPECT_EQ(finishing.size(), 0u);  // ran once only
}

// The peer must be root, our own user or of one of our supplementary groups.
TEST(LinkTest, ForeignPeerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TempDir dir;
  const std::string path = dir.Join("ipc");
  ::chmod(dir.path().c_str(), 0777);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) ::_exit(2);
    ::chmod(path.c_str(), 0777);
    (void)::write(ready[1], "r", 1);
    for (;;) ::close(::accept(fd, nullptr, nullptr));
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto d = DialUnix(path);
  EXPECT_FALSE(d);
  if (!d) {
    EXPECT_NE(d.error().message().find("neither root nor"), std::string::npos) << d.error().message();
  }
  // A peer of one of the dialer's supplementary groups is trusted: a
  // collector of its own user sharing its group with the agent's user.
  const pid_t member = ::fork();
  if (member == 0) {
    const gid_t peer_group = 65534;
    if (::setgroups(1, &peer_group) != 0) ::_exit(3);
    ::_exit(DialUnix(path) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace bm::link
