// Fidelity against the server's own accounting: a live capture on "lo" of a
// redis-server started here, driven by redis-benchmark (with and without
// pipelining), redis-cli --pipe of 100,000 commands, a raw client (MULTI/EXEC,
// a 100 KB value, several commands in one write) and a Python client (a
// pipeline of 10,000 commands, values of 1 MB and 8 MB, requests of 50,000
// arguments, Redis 6 and 7 commands, unknown commands), must count exactly
// the calls that INFO commandstats reports, command by command.
//
// Also: the program itself captures live until SIGINT, then reports.
//
// Needs root (live capture), redis-server, redis-benchmark, redis-cli and
// python3-redis; skips otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "digest/command_table.h"
#include "report/options.h"
#include "report/reporter.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/sanitizer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

extern char** environ;

namespace bm::report {
namespace {

using namespace std::chrono_literals;
namespace rt = testsupport;

using testsupport::kSanitized;

std::string Bulk(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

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

// calls + rejected_calls per command of INFO commandstats, subcommands
// ("config|get") summed under their command.
std::map<std::string, uint64_t> CommandStats(uint16_t port) {
  const std::string info = Exchange(port, "INFO commandstats\r\n", "\r\n\r\n");
  std::map<std::string, uint64_t> out;
  std::size_t at = 0;
  while ((at = info.find("cmdstat_", at)) != std::string::npos) {
    const std::size_t colon = info.find(':', at);
    std::string name = info.substr(at + 8, colon - at - 8);
    name = name.substr(0, name.find('|'));
    const std::size_t eol = info.find("\r\n", colon);
    const std::string fields = info.substr(colon + 1, eol - colon - 1);
    for (const char* key : {"calls=", "rejected_calls="}) {
      const std::size_t k = fields.find(key);
      if (k != std::string::npos && (k == 0 || fields[k - 1] == ',')) {
        out[name] += std::stoull(fields.substr(k + std::string(key).size()));
      }
    }
    at = eol;
  }
  return out;
}

bool InTable(const std::string& verb) { return digest::FindCommand(verb) != nullptr; }

TEST(LiveFidelityTest, CountsMatchCommandStats) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  for (const char* p : {"redis-server", "redis-benchmark", "redis-cli"}) {
    if (rt::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
  }
  if (std::system("/usr/bin/python3 -c 'import redis' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-redis is not installed";
  }
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready()) << "redis-server did not start";
  const std::string port = std::to_string(server.port());

  Result<Options> o = ParseArgs({"--binding", "127.0.0.1:" + port, "--device", "lo"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  Result<std::unique_ptr<Reporter>> made = Reporter::New(*o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Reporter& reporter = **made;
  // Runs the capture; stops and waits for it however the test ends.
  struct Capture {
    explicit Capture(Reporter& reporter) : r(reporter) {}
    Reporter& r;
    std::thread t{[this] { EXPECT_TRUE(r.Run().ok()); }};
    ~Capture() {
      r.Stop();
      t.join();
    }
  };
  std::optional<Capture> capture{std::in_place, reporter};

  // The workload, from a clean slate of statistics.
  ASSERT_EQ(Exchange(server.port(), "CONFIG RESETSTAT\r\n", "\r\n"), "+OK\r\n");
  const std::string bench =
      "redis-benchmark -p " + port + " -n 20000 -t ping,set,get,incr,lpush,lpop,mset -q";
  ASSERT_EQ(std::system((bench + " > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((bench + " -P 16 > /dev/null").c_str()), 0);

  // Several commands in one write, among them a transaction; then a value
  // over 64 KiB on its own (it spans several segments).
  const std::string mix = "MULTI\r\n" + Bulk({"SET", "a", "1"}) + Bulk({"INCR", "b"}) +
                          "LPUSH q x\r\nEXEC\r\n" + Bulk({"HSET", "h", "f", "v"}) + "HGET h f\r\nPING\r\n";
  ASSERT_NE(Exchange(server.port(), mix, "+PONG\r\n").find("*3\r\n"), std::string::npos)
      << "the mix did not run";
  const std::string big(100000, 'x');  // over 64 KiB, within the bulk limit
  ASSERT_EQ(Exchange(server.port(), Bulk({"SET", "big", big}), "\r\n"), "+OK\r\n");
  ASSERT_EQ(Exchange(server.port(), "GET big\r\n", big + "\r\n").size(), big.size() + 11);
  ASSERT_EQ(Exchange(server.port(), "DEL a big\r\n", "\r\n"), ":2\r\n");

  // A client that keeps writing while replies come back: redis-cli --pipe
  // of 100,000 commands, cut anywhere between segments with replies in
  // between.
  char path[] = "/tmp/live_test_pipe.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream pipe(path, std::ios::binary);
    for (int i = 0; i < 33334; ++i) {
      pipe << Bulk({"SET", "k:" + std::to_string(i), "v"}) << Bulk({"SADD", "s", std::to_string(i)})
           << Bulk({"EXPIRE", "k:" + std::to_string(i), "100"});
    }
  }
  const int piped = std::system(("redis-cli -p " + port + " --pipe < " + path + " > /dev/null").c_str());
  unlink(path);
  ASSERT_EQ(piped, 0);

  // A client-side pipeline of 10,000 mixed commands, values of 1 MB and
  // 8 MB, requests of 50,000 arguments, the commands of Redis 6 and 7, and
  // commands no table knows.
  const std::string script = R"PY(
import sys, redis
r = redis.Redis(port=int(sys.argv[1]))
p = r.pipeline(transaction=False)
for i in range(2500):
    p.set('p%d' % i, i); p.incr('c'); p.lpush('l', i); p.hset('h', 'f%d' % i, i)
p.execute()
for n in (1000000, 8000000):
    r.set('big', b'x' * n); assert len(r.get('big')) == n
r.mset({'m%d' % i: 'v' for i in range(25000)})
r.delete(*['m%d' % i for i in range(25000)])
r.sadd('big-set', *['e%d' % i for i in range(50000)])
r.xadd('st', {'a': 1}); r.xrange('st'); r.xread({'st': '0'}); r.xlen('st')
r.getex('big', ex=100); r.getdel('big'); r.unlink('l', 'c')
r.rpush('q', 1, 2, 3); r.lmove('q', 'q2', 'LEFT', 'RIGHT'); r.lpos('q', 2)
r.zadd('z', {'a': 1, 'b': 2}); r.zrandmember('z')
r.geoadd('g', (13.36, 38.11, 'p')); r.geosearch('g', longitude=13.36, latitude=38.11, radius=10, unit='km')
r.copy('z', 'z2'); r.execute_command('HELLO', '2'); r.execute_command('ACL', 'WHOAMI')
r.function_load("#!lua name=lib\nredis.register_function('f', function(keys, args) return 1 end)", replace=True)
r.fcall('f', 0)
for i in range(3):
    try:
        r.execute_command('NOSUCHCMD', i)
    except redis.ResponseError:
        pass
)PY";
  char scriptPath[] = "/tmp/live_test_client.XXXXXX";
  const int sfd = mkstemp(scriptPath);
  ASSERT_GE(sfd, 0);
  ASSERT_EQ(write(sfd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(sfd);
  const int ran = std::system(("/usr/bin/python3 " + std::string(scriptPath) + " " + port).c_str());
  unlink(scriptPath);
  ASSERT_EQ(ran, 0) << "the Python client failed";

  // The server's accounting; the INFO request itself is captured too but not
  // counted in its own answer.
  std::map<std::string, uint64_t> theirs = CommandStats(server.port());
  ASSERT_FALSE(theirs.empty());
  ++theirs["info"];

  // Wait (bounded) until the capture has caught up, then stop it.
  for (int i = 0; i < 1200; ++i) {
    const std::map<std::string, uint64_t> ours = reporter.workload().VerbCounts();
    bool caughtUp = true;
    for (const auto& [verb, n] : theirs) {
      if (!InTable(verb)) continue;
      auto it = ours.find(verb);
      if (it == ours.end() || it->second < n) caughtUp = false;
    }
    if (caughtUp) break;
    std::this_thread::sleep_for(50ms);
  }
  capture.reset();

  const Summary s = reporter.workload().Snapshot();
  if (kSanitized && s.packets.dropped != 0) {
    // An instrumented build decodes several times slower than the plain one
    // and cannot keep up with this workload at full speed.
    GTEST_SKIP() << "the kernel dropped " << s.packets.dropped
                 << " packets: this sanitizer build is too slow for the workload's rate";
  }
  EXPECT_EQ(s.packets.dropped, 0u) << "the kernel dropped packets: counts cannot match";
  std::map<std::string, uint64_t> ours;
  for (const auto& [verb, t] : s.verbs) ours[verb] = t.count;
  std::map<std::string, uint64_t> expected, got;
  for (const auto& [verb, n] : theirs) {
    if (InTable(verb)) expected[verb] = n;
  }
  for (const auto& [verb, n] : ours) {
    if (InTable(verb)) got[verb] = n;
  }
  EXPECT_EQ(got, expected);
  // Every command the server ran is in the table: none went unseen.
  for (const auto& [verb, n] : theirs) EXPECT_TRUE(InTable(verb)) << verb << " is missing from the table";
  EXPECT_EQ(s.notCounted.unknownCommands, (std::map<std::string, uint64_t>{{"nosuchcmd", 3}}));
  EXPECT_EQ(s.notCounted.corruptRequests, 0u);
  EXPECT_EQ(s.notCounted.droppedRequests, 0u);
  EXPECT_GE(s.notCounted.longRequests, 2u) << "the 8 MB value at least";
  // The benchmark's own commands, as a floor.
  EXPECT_GE(got["set"], 40000u);
  EXPECT_GE(got["ping"], 80000u) << "inline and multi-bulk PING, with and without pipelining";
  EXPECT_EQ(got["exec"], 1u);
  EXPECT_GT(s.connections.at("open.syn"), 100u);
  EXPECT_EQ(s.connections.at("close.lru"), 0u);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program captures live until SIGINT, SIGTERM or SIGHUP, then prints its
// report and exits with status 0.
TEST(LiveProgramTest, StopSignalsEndCaptureWithReport) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  if (rt::FindProgram("redis-server").empty()) GTEST_SKIP() << "redis-server is not installed";
  rt::RedisServer server(rt::FindProgram("redis-server"));
  ASSERT_TRUE(server.ready()) << "redis-server did not start";

  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const testsupport::TempDir dir("live_program");
    ASSERT_TRUE(dir.ok());
    const std::string out = dir.Join("out"), err = dir.Join("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {
        BM_REDIS_REPORT, "--binding", "127.0.0.1:" + std::to_string(server.port()),
        "--device",      "lo",        "--json"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, BM_REDIS_REPORT, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    EXPECT_TRUE(testsupport::Eventually(
        [&] { return ReadAll(err).find("capturing on lo") != std::string::npos; }, 10s, 50ms))
        << ReadAll(err);
    EXPECT_EQ(Exchange(server.port(), "PING\r\n", "\r\n"), "+PONG\r\n");
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << ReadAll(err);
    const nlohmann::json j = nlohmann::json::parse(ReadAll(out), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << ReadAll(out);
    EXPECT_EQ(j["capture"]["sources"], nlohmann::json::array({"lo"}));
    EXPECT_TRUE(j["total"]["count"].is_number());
  }
}

}  // namespace
}  // namespace bm::report
