// The local collector against hostile and unprivileged local peers, as its
// own process: who may connect to its sockets and read its database (a user
// made for the test, in and out of the socket group), a second collector on
// the same run directory, slowly dribbling HTTP clients while the page must
// still answer, large bodies and the collector's memory, thousands of host
// ids under a tight descriptor limit.
//
// The permission case needs root, setpriv and python3; it skips otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/encoding.h"
#include "api/gzip.h"
#include "capture/testing/frame_builder.h"
#include "testsupport/netns.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/sanitizer.h"
#include "testsupport/wait.h"

namespace bm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = testsupport;
using json = nlohmann::json;
using testsupport::Child;

constexpr char kToken[] = "guard-token-1";
constexpr gid_t kSocketGroup = 65533;  // the agents' group of the test (no name needed)
constexpr uid_t kAgentUser = 65534;

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// One request on a connection of its own; the whole answer ("" when none
// came within 10 s).
std::string Exchange(uint16_t port, const std::string& request) {
  return rt::ExchangeUntilClose(port, request);
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
}

std::string Checkin(uint64_t host) {
  const std::string body =
      *api::Gzip(R"({"pid":1,"version":"1.9.124","started":1,"sha":"x","ts":1,"tasks":[]})");
  return "POST /v2/hosts/" + std::to_string(host) +
         "/agents/bm-redis-query/checkin HTTP/1.1\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nConnection: "
         "close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A value of the collector's exposition (-1 when absent).
double Metric(uint16_t port, const std::string& name) {
  const std::string body = Exchange(port, Get("/metrics"));
  const size_t at = body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(body.substr(at + name.size() + 2));
}

// A /proc/<pid>/status figure in kB.
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

struct FileMode {
  int mode = -1;
  gid_t gid = 0;
};
FileMode ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {static_cast<int>(st.st_mode & 07777), st.st_gid};
}

class CollectorGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: socket paths have a length limit.
    static int made = 0;
    dir_ = fs::temp_directory_path() / ("bm-cg-" + std::to_string(getpid()) + "-" + std::to_string(++made));
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0755);  // the test's other user passes through
    token_ = dir_ / "api-token";
    std::ofstream(token_) << kToken << "\n";
    chmod(token_.c_str(), 0600);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  struct Running {
    std::unique_ptr<Child> child;
    uint16_t http = 0, udp = 0;
  };
  // A collector on free ports under dir_/<name>, with more options.
  Running Start(const std::string& name, std::vector<std::string> more = {},
                Child::Stream stream = Child::Stream::kStdout, std::vector<std::string> prefix = {}) {
    Running r;
    r.http = rt::FreeTcpPort();
    r.udp = rt::FreeUdpPort();
    std::vector<std::string> args = std::move(prefix);
    for (const std::string& a :
         {std::string(BM_COLLECTOR), std::string("serve"), std::string("--db"),
          (dir_ / name / "collector.db").string(), std::string("--http"),
          "127.0.0.1:" + std::to_string(r.http), std::string("--udp"), "127.0.0.1:" + std::to_string(r.udp),
          std::string("--run-dir"), run().string(), std::string("--api-token-file"), token_.string()}) {
      args.push_back(a);
    }
    args.insert(args.end(), more.begin(), more.end());
    r.child = std::make_unique<Child>(args, stream);
    return r;
  }
  fs::path run() const { return dir_ / "run"; }
  fs::path aggregator_socket() const { return run() / "brindlemoss/bm-aggregator/bm-aggregator.sock"; }
  fs::path link_socket(uint64_t host) const {
    return run() / ("bm-redis-metrics_" + std::to_string(host)) / "ipc";
  }

  fs::path dir_, token_;
};

// Connects to a UNIX socket or reads a file as the test's unprivileged user
// (in the socket group or not); the exit status: 0 admitted, 13 refused.
int AsAgentUser(bool in_group, const std::string& what, const fs::path& path) {
  std::vector<std::string> args = {rt::FindProgram("setpriv"), "--reuid=" + std::to_string(kAgentUser),
                                   "--regid=" + std::to_string(kAgentUser)};
  if (in_group) {
    args.push_back("--groups=" + std::to_string(kSocketGroup));
  } else {
    args.push_back("--clear-groups");
  }
  const std::string script =
      what == "connect"
          ? "import socket,sys\ntry:\n s=socket.socket(socket.AF_UNIX)\n s.connect(sys.argv[1])\nexcept "
            "PermissionError:\n sys.exit(13)\n"
          : "import sys\ntry:\n open(sys.argv[1],'rb').read(1)\nexcept PermissionError:\n sys.exit(13)\n";
  for (const std::string& a : {std::string("/usr/bin/python3"), std::string("-c"), script, path.string()})
    args.push_back(a);
  return rt::RunProgram(args);
}

// The agent runs as its own user: in the collector's socket group it
// connects to both sockets; without the group it is refused there and
// cannot read the database.
TEST_F(CollectorGuardTest, OnlyTheSocketGroupGetsIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (rt::FindProgram("setpriv").empty() || !fs::exists("/usr/bin/python3"))
    GTEST_SKIP() << "needs setpriv and python3";
  Running c = Start("c", {"--socket-group", std::to_string(kSocketGroup)});
  ASSERT_TRUE(c.child->WaitFor("listening http://", 20s)) << Join(c.child->Lines());
  ASSERT_TRUE(Exchange(c.http, Checkin(5)).starts_with("HTTP/1.1 200"));
  rt::Eventually([&] { return fs::exists(link_socket(5)); }, std::chrono::seconds(2),
                 std::chrono::milliseconds(20));

  struct Case {
    fs::path path;
    int mode;
  };
  const std::vector<Case> files = {
      {aggregator_socket(), 0660},
      {link_socket(5), 0660},
      {link_socket(5).parent_path(), 0750},
      {run(), 0750},
      {dir_ / "c" / "collector.db", 0640},
      {dir_ / "c" / "collector.db-wal", 0640},
      {dir_ / "c" / "collector.db-shm", 0640},
  };
  for (const Case& f : files) {
    SCOPED_TRACE(f.path.string());
    const FileMode m = ModeOf(f.path);
    EXPECT_EQ(m.mode, f.mode);
    EXPECT_EQ(m.gid, kSocketGroup);
  }
  for (const fs::path& sock : {aggregator_socket(), link_socket(5)}) {
    SCOPED_TRACE(sock.string());
    EXPECT_EQ(AsAgentUser(true, "connect", sock), 0);
    EXPECT_EQ(AsAgentUser(false, "connect", sock), 13);
  }
  EXPECT_EQ(AsAgentUser(false, "read", dir_ / "c" / "collector.db"), 13);
  EXPECT_EQ(AsAgentUser(false, "read", token_), 13);
  c.child->Stop(SIGTERM);
}

#ifdef BM_AGENT
// The real agent as the test's unprivileged user, from a capture file: in
// the collector's socket group its samples arrive over the metrics link;
// without the group its link is refused and none arrive (its metrics and
// check-ins still do).
TEST_F(CollectorGuardTest, AnUnprivilegedAgentReachesTheCollectorThroughItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (rt::FindProgram("setpriv").empty()) GTEST_SKIP() << "needs setpriv";
  // SETs and GETs over three seconds of capture time.
  capture::testing::Conversation conv;
  conv.Handshake();
  for (int i = 0; i < 300; ++i) {
    const std::string key = "k" + std::to_string(i % 10);
    conv.Request(i % 2 ? "*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n"
                       : "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key +
                             "\r\n$1\r\nv\r\n");
    conv.Advance(50);
    conv.Response(i % 2 ? "$1\r\nv\r\n" : "+OK\r\n");
    conv.Advance(10000);
  }
  conv.Finish();
  const fs::path pcap = dir_ / "traffic.pcap";
  ASSERT_TRUE(capture::testing::WritePcap(pcap.string(), conv.dlt(), conv.records()).ok());
  chmod(pcap.c_str(), 0644);

  Running c = Start("c", {"--socket-group", std::to_string(kSocketGroup)});
  ASSERT_TRUE(c.child->WaitFor("listening http://", 20s)) << Join(c.child->Lines());
  auto run_agent = [&](uint64_t host, bool in_group) {
    // The link socket is there before the agent starts (the capture file
    // replays in a moment).
    EXPECT_TRUE(Exchange(c.http, Checkin(host)).starts_with("HTTP/1.1 200"));
    rt::Eventually([&] { return fs::exists(link_socket(host)); }, std::chrono::seconds(2),
                   std::chrono::milliseconds(20));
    const fs::path lock = dir_ / ("lock-" + std::to_string(host));
    fs::create_directories(lock);
    EXPECT_EQ(chown(lock.c_str(), kAgentUser, kAgentUser), 0);
    chmod(lock.c_str(), 0700);
    std::vector<std::string> args = {rt::FindProgram("setpriv"), "--reuid=" + std::to_string(kAgentUser),
                                     "--regid=" + std::to_string(kAgentUser)};
    args.push_back(in_group ? "--groups=" + std::to_string(kSocketGroup) : "--clear-groups");
    for (const std::string& a :
         {std::string("--inh-caps=-all"), std::string(BM_AGENT), std::string("--config-file="),
          "--host-id=" + std::to_string(host), "--api-token=" + std::string(kToken),
          "--api-uri=http://127.0.0.1:" + std::to_string(c.http),
          "--aggr-uri=127.0.0.1:" + std::to_string(c.udp), "--run-dir=" + run().string(),
          "--lock-dir=" + lock.string(), std::string("--log-type=stderr"), "--dump-file=" + pcap.string(),
          std::string("--binding=10.0.0.2:6379"), std::string("--fetch-config=false"),
          std::string("--sample-interval=1"), std::string("--max-sample-slots=100000"),
          std::string("--block-fanout")}) {
      args.push_back(a);
    }
    Child agent(args, Child::Stream::kStderr);
    const int st = agent.Wait(60s);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Join(agent.Lines());
  };
  run_agent(11, true);
  run_agent(12, false);
  // Stopping writes everything received; then the database tells.
  ASSERT_EQ(c.child->Stop(SIGTERM), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "c" / "collector.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  auto count = [&](const std::string& sql) {
    sqlite3_stmt* q = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int64(q, 0);
    }
    sqlite3_finalize(q);
    return n;
  };
  EXPECT_GT(count("SELECT count(*) FROM samples WHERE host = 11"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM samples WHERE host = 12"), 0);
  // Both agents' metrics arrived: only the link was closed to the second.
  EXPECT_GT(count("SELECT count(*) FROM total_sec WHERE host = 12"), 0);
  sqlite3_close(db);
}
#endif

// A second collector on the same run directory says who holds it and
// stops; the first keeps its sockets, which still accept.
TEST_F(CollectorGuardTest, ASecondCollectorOnTheSameRunDirectoryIsRefused) {
  Running first = Start("first");
  ASSERT_TRUE(first.child->WaitFor("listening http://", 20s)) << Join(first.child->Lines());
  ASSERT_TRUE(Exchange(first.http, Checkin(7)).starts_with("HTTP/1.1 200"));
  rt::Eventually([&] { return fs::exists(link_socket(7)); }, std::chrono::seconds(2),
                 std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(link_socket(7)));

  Running second = Start("second", {}, Child::Stream::kStderr);
  const int st = second.child->Wait(20s);
  ASSERT_TRUE(WIFEXITED(st)) << Join(second.child->Lines());
  EXPECT_EQ(WEXITSTATUS(st), 1);
  const std::string said = Join(second.child->Lines());
  EXPECT_NE(said.find("another collector (pid " + std::to_string(first.child->pid()) + ")"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(run().string()), std::string::npos) << said;

  for (const fs::path& sock : {aggregator_socket(), link_socket(7)}) {
    SCOPED_TRACE(sock.string());
    EXPECT_TRUE(fs::exists(sock));
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.c_str(), sock.string().size());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    close(fd);
  }
  EXPECT_TRUE(Exchange(first.http, Get("/api/agents")).starts_with("HTTP/1.1 200"));
  first.child->Stop(SIGTERM);
}

// Two hundred connections dribbling a request head a byte at a time, for
// longer than a head may take: every request of the page, the API and the
// exposition is still answered.
TEST_F(CollectorGuardTest, SlowClientsDoNotLockOutThePage) {
  Running c = Start("c");
  ASSERT_TRUE(c.child->WaitFor("listening http://", 20s)) << Join(c.child->Lines());
  std::atomic<bool> done{false};
  std::atomic<int> reconnects{0};
  std::thread attacker([&] {
    std::vector<int> fds(200, -1);
    while (!done.load()) {
      for (int& fd : fds) {
        if (fd < 0) {
          fd = rt::Connect(c.http);
          if (fd >= 0 && !rt::SendAll(fd, "GET / HTTP/1.1\r\nX-Slow: ")) {
            close(fd);
            fd = -1;
          }
          ++reconnects;
          continue;
        }
        if (send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          close(fd);
          fd = -1;
        }
      }
      std::this_thread::sleep_for(250ms);
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  });
  // Past two head deadlines (5 s each) of the first connections.
  const auto until = std::chrono::steady_clock::now() + 12s;
  int asked = 0;
  std::vector<std::string> failed;
  while (std::chrono::steady_clock::now() < until) {
    for (const std::string target : {"/", "/api/top", "/metrics"}) {
      ++asked;
      const std::string r = Exchange(c.http, Get(target));
      if (!r.starts_with("HTTP/1.1 200")) failed.push_back(target + ": " + r.substr(0, 80));
    }
    std::this_thread::sleep_for(300ms);
  }
  done = true;
  attacker.join();
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << asked << " unanswered, first: " << failed[0];
  std::cout << asked - failed.size() << " of " << asked << " requests answered beside 200 slow connections ("
            << reconnects.load() << " connects)\n";
  EXPECT_GT(reconnects.load(), 200);  // the slow connections were cut
  EXPECT_GT(Metric(c.http, "bm_collector_http_connections_closed_total"), 0);
  c.child->Stop(SIGTERM);
}

// Bodies far over a route's limit are refused with 413 (or 401 without
// the token) from their head, and holding them costs the collector nothing.
TEST_F(CollectorGuardTest, LargeBodiesAreRefusedAndMemoryStaysBounded) {
  Running c = Start("c");
  ASSERT_TRUE(c.child->WaitFor("listening http://", 20s)) << Join(c.child->Lines());
  const long before = StatusKb(c.child->pid(), "VmRSS");
  struct Case {
    std::string head;
    std::string want;
  };
  const std::string length = "Content-Length: 60000000\r\n\r\n";
  const std::vector<Case> cases = {
      {"POST /v2/events HTTP/1.1\r\nAuthorization: Bearer " + std::string(kToken) +
           "\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n" + length,
       "HTTP/1.1 413"},
      {"POST /v2/events HTTP/1.1\r\nAuthorization: Bearer wrong\r\n" + length, "HTTP/1.1 401"},
      {"GET /api/top HTTP/1.1\r\n" + length, "HTTP/1.1 413"},
  };
  std::vector<std::thread> peers;
  std::vector<std::string> got(cases.size() * 8);
  for (size_t i = 0; i < got.size(); ++i) {
    peers.emplace_back([&, i] {
      const int fd = rt::Connect(c.http);
      const timeval limit{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      rt::SendAll(fd, cases[i % cases.size()].head);
      // The whole body, as far as the collector takes it.
      const std::string chunk(1 << 20, 'x');
      for (int k = 0; k < 58; ++k) {
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      }
      char buf[256];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      got[i] = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      close(fd);
    });
  }
  for (auto& t : peers) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i % cases.size()].head.substr(0, 40));
    EXPECT_TRUE(got[i].starts_with(cases[i % cases.size()].want)) << got[i];
  }
  const long peak = StatusKb(c.child->pid(), "VmHWM");
  // Before the limits, each of these connections cost about 94 MB; an
  // instrumented build keeps freed memory aside for a while.
  const long bound_kb = (testsupport::kSanitized ? 256 : 64) * 1024;
  EXPECT_LT(peak - before, bound_kb) << "peak " << peak << " kB, " << before << " kB at start";
  std::cout << "collector memory: " << before << " kB at start, peak " << peak << " kB after " << got.size()
            << " connections with 60 MB bodies\n";
  EXPECT_TRUE(Exchange(c.http, Get("/api/top")).starts_with("HTTP/1.1 200"));
  c.child->Stop(SIGTERM);
}

// The token file is read once and must be the owner's (its group may read
// it); without a token option the collector makes one beside the database
// and takes only that.
TEST_F(CollectorGuardTest, TheTokenFileIsCheckedAndOneIsMadeWhenNoneIsGiven) {
  chmod(token_.c_str(), 0644);
  Running loose = Start("loose", {}, Child::Stream::kStderr);
  const int st = loose.child->Wait(20s);
  ASSERT_TRUE(WIFEXITED(st)) << Join(loose.child->Lines());
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(Join(loose.child->Lines()).find("mode 0644"), std::string::npos) << Join(loose.child->Lines());
  chmod(token_.c_str(), 0640);

  const uint16_t http = rt::FreeTcpPort();
  Child made({BM_COLLECTOR, "serve", "--db", (dir_ / "made" / "collector.db").string(), "--http",
              "127.0.0.1:" + std::to_string(http), "--udp", "127.0.0.1:" + std::to_string(rt::FreeUdpPort()),
              "--run-dir", run().string()},
             Child::Stream::kStdout);
  ASSERT_TRUE(made.WaitFor("listening http://", 20s)) << Join(made.Lines());
  const fs::path path = dir_ / "made" / "api-token";
  EXPECT_EQ(ModeOf(path).mode, 0600);
  std::string token;
  std::ifstream(path) >> token;
  EXPECT_EQ(token.size(), 32u);
  const std::string body =
      *api::Gzip(R"([{"id":"170","created":1,"type":"q","digest":"flushall","tags":null}])");
  auto put = [&](const std::string& t) {
    return Exchange(http, "PUT /v2/queries HTTP/1.1\r\nAuthorization: Bearer " + t +
                              "\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nConnection: "
                              "close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_TRUE(put("local").starts_with("HTTP/1.1 401"));
  EXPECT_TRUE(put(token).starts_with("HTTP/1.1 200"));
  made.Stop(SIGTERM);
}

// A collector that listens beyond loopback (in a network namespace of the
// test's own, on an address of a veth device there) answers reads only
// with the token; the page's files stay open.
TEST_F(CollectorGuardTest, BeyondLoopbackReadsNeedTheToken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (rt::FindProgram("ip").empty() || rt::FindProgram("curl").empty()) GTEST_SKIP() << "needs ip and curl";
  rt::NetNamespace space("bm-cg-" + std::to_string(getpid()));
  rt::VethPair veth({&space, "bmva", "10.231.9.1/24"}, {&space, "bmvb", ""});
  if (!space.ok() || !veth.ok())
    GTEST_SKIP() << "cannot make a network namespace: " << space.error() << veth.error();
  const std::string& ns = space.name();
  const std::vector<std::string> in_ns = {rt::FindProgram("ip"), "netns", "exec", ns};
  std::vector<std::string> args = in_ns;
  for (const std::string& a :
       {std::string(BM_COLLECTOR), std::string("serve"), std::string("--db"),
        (dir_ / "c" / "collector.db").string(), std::string("--http"), std::string("10.231.9.1:8035"),
        std::string("--udp"), std::string("127.0.0.1:8034"), std::string("--run-dir"), run().string(),
        std::string("--api-token-file"), token_.string()}) {
    args.push_back(a);
  }
  Child c(args, Child::Stream::kStdout);
  ASSERT_TRUE(c.WaitFor("listening http://10.231.9.1:8035/", 20s)) << Join(c.Lines());
  auto status = [&](const std::string& path, const std::string& token) {
    std::string cmd = "ip netns exec " + ns + " curl -s -o /dev/null -w '%{http_code}' --max-time 10 ";
    if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
    return rt::ShellOutput(cmd + "http://10.231.9.1:8035" + path);
  };
  for (const std::string path : {"/api/top", "/api/agents", "/metrics"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(status(path, ""), "401");
    EXPECT_EQ(status(path, "wrong"), "401");
    EXPECT_EQ(status(path, kToken), "200");
  }
  EXPECT_EQ(status("/", ""), "200");
  c.Stop(SIGTERM);
}

// Three thousand host ids over UDP with 1,024 descriptors: the metrics-link
// sockets stop at their cap, the refusals are counted, HTTP still answers.
TEST_F(CollectorGuardTest, ManyHostIdsUnderATightDescriptorLimit) {
  if (rt::FindProgram("prlimit").empty()) GTEST_SKIP() << "needs prlimit";
  Running c = Start("c", {}, Child::Stream::kStdout, {rt::FindProgram("prlimit"), "--nofile=1024:1024"});
  ASSERT_TRUE(c.child->WaitFor("listening http://", 20s)) << Join(c.child->Lines());
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(c.udp);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kHosts = 3000;
  double listeners = 0, refused = 0;
  for (int h = 1; h <= kHosts; ++h) {
    telemetry::Observation o;
    o.Host = 500000 + static_cast<uint64_t>(h);
    o.Name = "host.totals.queries.tput";
    o.Value = 1;
    o.Type = 'c';
    std::string d;
    aggregator::AppendTextLine(d, o);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // In batches the receive buffer holds: one batch is received while the
    // one before it is seen.
    if (h % 250 != 0) continue;
    for (int i = 0; i < 400 && listeners + refused < h - 250; ++i) {
      std::this_thread::sleep_for(10ms);
      listeners = Metric(c.http, "bm_collector_link_listeners");
      refused = Metric(c.http, "bm_collector_link_hosts_refused_total");
    }
  }
  close(fd);
  for (int i = 0; i < 400 && listeners + refused < kHosts; ++i) {
    std::this_thread::sleep_for(10ms);
    listeners = Metric(c.http, "bm_collector_link_listeners");
    refused = Metric(c.http, "bm_collector_link_hosts_refused_total");
  }
  EXPECT_EQ(listeners, 256);
  EXPECT_EQ(refused, kHosts - 256);
  const long threads = StatusKb(c.child->pid(), "Threads");
  EXPECT_LT(threads, 64);
  std::cout << "collector after " << kHosts << " host ids: " << threads << " threads, " << listeners
            << " link sockets, " << refused << " refused\n";
  for (const std::string target : {"/", "/api/top", "/api/agents", "/metrics"}) {
    EXPECT_TRUE(Exchange(c.http, Get(target)).starts_with("HTTP/1.1 200")) << target;
  }
  // A real agent's check-in still gets its link socket.
  EXPECT_TRUE(Exchange(c.http, Checkin(9)).starts_with("HTTP/1.1 200"));
  rt::Eventually([&] { return fs::exists(link_socket(9)); }, std::chrono::seconds(2),
                 std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(link_socket(9)));
  c.child->Stop(SIGTERM);
}

}  // namespace
}  // namespace bm
