// Error replies and reply timing against real peers, on a live capture of
// "lo": the report's error counts per code equal the server's own
// (INFO errorstats) for a Python client's workload, MOVED from a cluster of
// three masters is counted as a redirection, and the GET p99 of a pipelined
// redis-benchmark run is close to the benchmark's own.
//
// Needs root (live capture), redis-server, redis-cli, redis-benchmark and
// python3-redis; skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "report/options.h"
#include "report/reporter.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/wait.h"

namespace bm::report {
namespace {

using namespace std::chrono_literals;
namespace rt = testsupport;

// Sends bytes, then reads until the reply ends with `last`.
std::string Exchange(uint16_t port, const std::string& bytes, const std::string& last) {
  const int fd = rt::Connect(port);
  if (fd < 0 || !rt::SendAll(fd, bytes)) return "";
  std::string in;
  char buf[65536];
  while (in.size() < last.size() || in.compare(in.size() - last.size(), last.size(), last) != 0) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return in;
}

// count= of each errorstat_<CODE> line of INFO errorstats.
std::map<std::string, uint64_t> ErrorStats(uint16_t port) {
  const std::string info = Exchange(port, "INFO errorstats\r\n", "\r\n\r\n");
  std::map<std::string, uint64_t> out;
  std::size_t at = 0;
  while ((at = info.find("errorstat_", at)) != std::string::npos) {
    const std::size_t colon = info.find(':', at);
    const std::string code = info.substr(at + 10, colon - at - 10);
    const std::size_t eq = info.find("count=", colon);
    out[code] = std::stoull(info.substr(eq + 6));
    at = colon;
  }
  return out;
}

// Runs a Python program with the port as its argument; its exit status.
int Python(const std::string& program, const std::string& arg) {
  char path[] = "/tmp/errors_live_test.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  const bool written = write(fd, program.data(), program.size()) == static_cast<ssize_t>(program.size());
  close(fd);
  const int st = written ? std::system(("/usr/bin/python3 " + std::string(path) + " " + arg).c_str()) : -1;
  unlink(path);
  return st;
}

bool HavePeers() {
  for (const char* p : {"redis-server", "redis-cli", "redis-benchmark"}) {
    if (rt::FindProgram(p).empty()) return false;
  }
  return std::system("/usr/bin/python3 -c 'import redis' 2>/dev/null") == 0;
}

// A live capture by the report's own machinery, running until destroyed.
struct Capture {
  explicit Capture(std::vector<std::string> args) {
    Result<Options> o = ParseArgs(args);
    EXPECT_TRUE(o.ok()) << o.error().message();
    if (!o.ok()) return;
    Result<std::unique_ptr<Reporter>> made = Reporter::New(*o);
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (!made.ok()) return;
    // The capture handle is active once made: traffic from here on is seen.
    reporter = std::move(*made);
    thread = std::thread([this] { EXPECT_TRUE(reporter->Run().ok()); });
  }
  ~Capture() { Stop(); }
  void Stop() {
    if (!thread.joinable()) return;
    reporter->Stop();
    thread.join();
  }
  std::unique_ptr<Reporter> reporter;
  std::thread thread;
};

// Error codes in the report, summed over verbs.
std::map<std::string, uint64_t> ReportedCodes(const Summary& s) {
  std::map<std::string, uint64_t> out;
  for (const auto& [code, n] : s.total.codes) out[code] += n;
  return out;
}

TEST(LiveErrorsTest, CountsPerCodeMatchErrorStats) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  if (!HavePeers()) GTEST_SKIP() << "redis-server, redis-cli, redis-benchmark or python3-redis missing";
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  Capture cap({"--binding", "127.0.0.1:" + port, "--device", "lo"});
  ASSERT_TRUE(cap.reporter);
  ASSERT_EQ(Exchange(server.port(), "CONFIG RESETSTAT\r\n", "\r\n"), "+OK\r\n");

  // WRONGTYPE, NOSCRIPT and wrong-arity ERR alone, in a pipeline and in
  // transactions (an error at queueing aborts the transaction: EXECABORT;
  // one at execution is inside EXEC's array); AUTH without a password set.
  const std::string script = R"PY(
import sys, redis
r = redis.Redis(port=int(sys.argv[1]))
def expect_error(f, *a):
    try:
        f(*a)
    except redis.ResponseError:
        return
    raise SystemExit('no error from %r' % (a,))
r.set('s', 'x')
for i in range(5):
    expect_error(r.lpush, 's', i)
    expect_error(r.evalsha, '0' * 40, 0)
    expect_error(r.execute_command, 'GET')
p = r.pipeline(transaction=False)
for i in range(100):
    p.lpush('s', i); p.evalsha('1' * 40, 0); p.execute_command('GET'); p.get('s')
res = p.execute(raise_on_error=False)
assert sum(isinstance(x, redis.ResponseError) for x in res) == 300
for i in range(20):
    t = r.pipeline(transaction=True)
    t.set('a', i); t.lpush('s', i); t.incr('n')
    res = t.execute(raise_on_error=False)
    assert isinstance(res[1], redis.ResponseError)
for i in range(7):
    t = r.pipeline(transaction=True)
    t.set('a', i); t.execute_command('GET')
    try:
        t.execute()
    except redis.ResponseError:
        pass
expect_error(r.execute_command, 'AUTH', 'nobody')
)PY";
  ASSERT_EQ(Python(script, port), 0) << "the Python client failed";

  const std::map<std::string, uint64_t> theirs = ErrorStats(server.port());
  ASSERT_FALSE(theirs.empty());
  ASSERT_TRUE(rt::Eventually([&] { return ReportedCodes(cap.reporter->workload().Snapshot()) == theirs; }, 20s))
      << "the capture did not catch up";
  cap.Stop();
  const Summary s = cap.reporter->workload().Snapshot();
  EXPECT_EQ(ReportedCodes(s), theirs);
  EXPECT_GE(theirs.at("WRONGTYPE"), 125u);
  EXPECT_GE(theirs.at("NOSCRIPT"), 105u);
  EXPECT_GE(theirs.at("EXECABORT"), 7u);
  EXPECT_EQ(s.verbs.at("lpush").codes.at("WRONGTYPE"), 125u) << "inside EXEC too";
  EXPECT_EQ(s.verbs.at("exec").codes.at("EXECABORT"), 7u);
  EXPECT_EQ(s.total.redirects, 0u);
  EXPECT_EQ(s.notCounted.timedByTurn, 0u);
}

// Three masters on loopback; requests for keys of the other two reach the
// first, which answers MOVED: counted per code as the node counts them, and
// as redirections, not failures.
TEST(LiveErrorsTest, MovedFromACluster) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  if (!HavePeers()) GTEST_SKIP() << "redis-server, redis-cli, redis-benchmark or python3-redis missing";
  char dir[] = "/tmp/errors_live_cluster.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::vector<std::unique_ptr<rt::RedisServer>> nodes;
  std::string members;
  for (int i = 0; i < 3; ++i) {
    const uint16_t port = rt::FreeTcpPort();
    nodes.push_back(std::make_unique<rt::RedisServer>(
        rt::FindProgram("redis-server"), port,
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file",
                                 std::string(dir) + "/nodes-" + std::to_string(port) + ".conf", "--dir", dir}));
    ASSERT_TRUE(nodes.back()->ready());
    members += " 127.0.0.1:" + std::to_string(port);
  }
  ASSERT_EQ(std::system(("redis-cli --cluster create" + members + " --cluster-yes > /dev/null").c_str()), 0);
  const uint16_t first = nodes[0]->port();
  ASSERT_TRUE(rt::Eventually(
      [&] {
        for (const auto& n : nodes) {
          if (Exchange(n->port(), "CLUSTER INFO\r\n", "\r\n\r\n").find("cluster_state:ok") == std::string::npos &&
              Exchange(n->port(), "CLUSTER INFO\r\n", "\r\n").find("cluster_state:ok") == std::string::npos)
            return false;
        }
        return true;
      },
      30s));

  Capture cap({"--binding", "127.0.0.1:" + std::to_string(first), "--device", "lo"});
  ASSERT_TRUE(cap.reporter);
  ASSERT_EQ(Exchange(first, "CONFIG RESETSTAT\r\n", "\r\n"), "+OK\r\n");
  // Plain clients that do not follow redirections, one pipeline each.
  const std::string script = R"PY(
import sys, redis
r = redis.Redis(port=int(sys.argv[1]))
moved = 0
for i in range(300):
    try:
        r.get('key:%d' % i)
    except redis.ResponseError as e:
        assert str(e).startswith('MOVED'), e
        moved += 1
p = r.pipeline(transaction=False)
for i in range(300):
    p.set('key:%d' % i, i)
res = p.execute(raise_on_error=False)
assert moved > 100 and sum(isinstance(x, redis.ResponseError) for x in res) == moved
)PY";
  ASSERT_EQ(Python(script, std::to_string(first)), 0) << "the Python client failed";
  const std::map<std::string, uint64_t> theirs = ErrorStats(first);
  ASSERT_TRUE(theirs.count("MOVED"));
  ASSERT_TRUE(rt::Eventually([&] { return ReportedCodes(cap.reporter->workload().Snapshot()) == theirs; }, 20s));
  cap.Stop();
  const Summary s = cap.reporter->workload().Snapshot();
  EXPECT_EQ(ReportedCodes(s), theirs);
  EXPECT_EQ(s.total.redirects, theirs.at("MOVED"));
  EXPECT_EQ(s.total.errors, 0u) << "redirections are not failures";
  EXPECT_EQ(s.verbs.at("get").redirects + s.verbs.at("set").redirects, theirs.at("MOVED"));
  nodes.clear();
  std::system(("rm -rf " + std::string(dir)).c_str());
}

// redis-benchmark -P 64: its replies leave in runs of many per segment, and
// the report's GET p99 (per reply) lies within a factor of two of the
// benchmark's own.
TEST(LiveTimingTest, PipelinedGetP99NearTheBenchmarks) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  if (!HavePeers()) GTEST_SKIP() << "redis-server, redis-cli, redis-benchmark or python3-redis missing";
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready());
  const std::string port = std::to_string(server.port());
  Capture cap({"--binding", "127.0.0.1:" + port, "--device", "lo"});
  ASSERT_TRUE(cap.reporter);
  const std::string cmd = "redis-benchmark -p " + port + " -n 200000 -P 64 -t get --csv -d 100";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ASSERT_EQ(pclose(f), 0);
  // "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms","p99_latency_ms",...
  const std::size_t row = out.find("\"GET\"");
  ASSERT_NE(row, std::string::npos) << out;
  std::vector<std::string> fields;
  for (std::size_t at = row; fields.size() < 8;) {
    const std::size_t q1 = out.find('"', at), q2 = out.find('"', q1 + 1);
    if (q1 == std::string::npos || q2 == std::string::npos) break;
    fields.push_back(out.substr(q1 + 1, q2 - q1 - 1));
    at = q2 + 1;
  }
  ASSERT_EQ(fields.size(), 8u) << out;
  const double theirsMs = std::stod(fields[6]);
  ASSERT_TRUE(rt::Eventually(
      [&] {
        const auto counts = cap.reporter->workload().VerbCounts();
        auto it = counts.find("get");
        return it != counts.end() && it->second >= 200000;
      },
      30s));
  cap.Stop();
  const Summary s = cap.reporter->workload().Snapshot();
  uint64_t p99 = 0;
  for (const QueryRow& q : s.queries) {
    if (q.verb == "get") p99 = std::max(p99, q.p99Ns);
  }
  const double oursMs = static_cast<double>(p99) / 1e6;
  EXPECT_GT(oursMs, theirsMs / 2) << "ours " << oursMs << " ms, redis-benchmark " << theirsMs << " ms";
  EXPECT_LT(oursMs, theirsMs * 2) << "ours " << oursMs << " ms, redis-benchmark " << theirsMs << " ms";
  std::printf("GET p99 with -P 64: report %.3f ms, redis-benchmark %.3f ms\n", oursMs, theirsMs);
}

}  // namespace
}  // namespace bm::report
