// The capture helper: its statistics line, its command line, the helper
// process's supervision with stand-in helpers that fail in every way, and
// the real bm-dump run by an unprivileged user with a file capability,
// capturing a redis-server's traffic on loopback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/testing/frame_builder.h"
#include "devices/helper_protocol.h"
#include "devices/sniffers.h"
#include "devices/test_support.h"
#include "testsupport/netns.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

#ifndef BM_DUMP
#error "BM_DUMP names the bm-dump program"
#endif

namespace bm::devices {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HelperStats, LineFormat) {
  const HelperCounts c{4294967295u, 2, 0};
  EXPECT_EQ(FormatHelperStats(c), "bm-dump: stats received=4294967295 dropped=2 ifdropped=0");
  EXPECT_EQ(ParseHelperStats(FormatHelperStats(c)), c);
  for (const char* bad :
       {"bm-dump: stats received=1 dropped=2", "bm-dump: stats received=1 dropped=2 ifdropped=3 x",
        "bm-dump: stats received=-1 dropped=2 ifdropped=3",
        "bm-dump: stats received=4294967296 dropped=0 ifdropped=0", "bm-dump: capture: oops", ""}) {
    EXPECT_EQ(ParseHelperStats(bad), std::nullopt) << bad;
  }
}

// A directory every user can read, removed with its contents.
struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("bm-helper") { chmod(path().c_str(), 0755); }
  std::string Script(const std::string& name, const std::string& body) const {
    std::string p = Join(name);
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
    return p;
  }
};

// Whether a process of that id still exists (not even as a zombie).
bool Exists(const std::string& pidFile) {
  std::ifstream in(pidFile);
  int pid = 0;
  in >> pid;
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

struct Built {
  SnifferResult r;
  std::shared_ptr<tcp::testing::Recorder> rec = std::make_shared<tcp::testing::Recorder>();
  std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);
};

Built Build(const std::string& helper, const std::string& bindings, std::chrono::milliseconds wait = 10s) {
  Built b;
  HelperHooks hooks;
  hooks.onHelperExit = [exits = b.exits] { ++*exits; };
  hooks.streamWait = wait;
  CaptureOptions o;
  o.bufferSize = 8388608;
  o.snaplen = 65552;
  o.factory = tcp::testing::RecordingFactory(b.rec);
  b.r = NewTcpDumpHelper(helper, bindings, o, hooks);
  return b;
}

TEST(NewTcpDumpHelper, HelpersThatFail) {
  TempDir dir;
  const std::string pids = dir.path() + "/pid";
  struct Case {
    std::string helper;
    std::string want;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/missing", "Pcap Helper exec \"" + dir.path() + "/missing\" failed: fork/exec " +
                                    dir.path() + "/missing: No such file or directory"},
      {"bm-dump", "Pcap Helper exec \"bm-dump\" failed: \"bm-dump\" is not an absolute path"},
      {dir.Script("exits", "echo $$ > " + pids + "\necho 'bm-dump: cannot open' >&2\nexit 3\n"),
       "OpenOffline<\"" + dir.path() +
           "/exits\"> failed: the pcap helper ended before its capture began (exit status 3): bm-dump: "
           "cannot open"},
      // A helper refused its capture names the capability it lacks.
      {dir.Script("eperm", "echo $$ > " + pids +
                               "\necho 'bm-dump: any: socket: Operation not permitted' >&2\nexit 1\n"),
       "OpenOffline<\"" + dir.path() +
           "/eperm\"> failed: the pcap helper ended before its capture began (exit status 1): bm-dump: any: "
           "socket: Operation not permitted; the helper needs CAP_NET_RAW as a file capability (setcap "
           "cap_net_raw+ep " +
           dir.path() + "/eperm)"},
      {dir.Script("garbage",
                  "echo $$ > " + pids + "\necho 'this is not a capture stream at all'\nexec sleep 100\n"),
       "OpenOffline<\"" + dir.path() + "/garbage\"> failed: "},
      {dir.Script("silent", "echo $$ > " + pids + "\nexec sleep 100\n"),
       "OpenOffline<\"" + dir.path() + "/silent\"> failed: no capture stream from the helper within 300ms"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(pids);
    testing::LogRecorder log;
    const Built b = Build(c.helper, "127.0.0.1:6379", 300ms);
    ASSERT_FALSE(b.r.ok()) << c.helper;
    EXPECT_THAT(b.r.error.message(), StartsWith(c.want));
    // Whatever was started has been killed and reaped, and the agent is not
    // told to stop: the failed build is the whole answer.
    EXPECT_FALSE(Exists(pids)) << c.helper;
    EXPECT_EQ(*b.exits, 0) << c.helper;
    if (c.helper.ends_with("/exits")) {
      EXPECT_TRUE(log.Has("bm-dump: cannot open"));
      EXPECT_TRUE(log.Has("bm-dump finished with exit code: exit status 3"));
    }
    if (c.helper.ends_with("/silent")) {
      EXPECT_TRUE(log.Has("bm-dump finished with exit code: signal: killed"));
    }
  }
  // A binding that leaves nothing to capture fails before anything starts.
  const Built none = Build(dir.path() + "/missing", "[2001:db8::1]:6379");
  EXPECT_EQ(none.r.error.message(), "composeBPF error: any()");
}

// A helper whose file capability the bounding set does not allow cannot
// even be executed (EPERM): the failure says what the helper needs.
TEST(NewTcpDumpHelper, AnExecRefusedForItsCapabilityNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a file capability";
  TempDir dir;
  const std::string capped = dir.path() + "/capped";
  std::filesystem::copy_file("/bin/true", capped);
  if (::system(("setcap cap_net_raw+ep " + capped + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "setcap is missing or the file system takes no file capabilities";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Without CAP_NET_RAW in the bounding set the exec is refused.
    if (::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) ::_exit(2);
    const Built b = Build(capped, "127.0.0.1:6379", 300ms);
    const std::string want = "Pcap Helper exec \"" + capped + "\" failed: fork/exec " + capped +
                             ": Operation not permitted; the helper needs CAP_NET_RAW as a file capability "
                             "(setcap cap_net_raw+ep " +
                             capped + ")";
    ::_exit(!b.r.ok() && b.r.error.message().starts_with(want) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the bounding set could not be changed; 1: another message";
}

TEST(NewTcpDumpHelper, StartsInTheServersNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (testsupport::FindProgram("ip").empty()) GTEST_SKIP() << "ip is not installed";
  const testsupport::NetNamespace space("bmhelper" + std::to_string(getpid() % 100000));
  ASSERT_TRUE(space.ok()) << space.error();
  const std::string& ns = space.name();
  TempDir dir;
  const std::string seen = dir.path() + "/ns";
  const std::string helper = dir.Script("helper", "readlink /proc/$$/ns/net > " + seen + "\nexit 1\n");
  SetNetNamespaceHook(testing::EnterNamespace(ns));
  const Built b = Build(helper, "127.0.0.1:6379");
  SetNetNamespaceHook(nullptr);
  EXPECT_THAT(b.r.error.message(), StartsWith("OpenOffline<"));
  struct stat st {};
  ASSERT_EQ(stat(("/run/netns/" + ns).c_str(), &st), 0);
  std::string text;
  std::ifstream(seen) >> text;
  EXPECT_EQ(text, "net:[" + std::to_string(st.st_ino) + "]");
  // This thread is back where it was.
  char self[64] = {}, init[64] = {};
  ASSERT_GT(readlink("/proc/thread-self/ns/net", self, sizeof self - 1), 0);
  ASSERT_GT(readlink("/proc/self/ns/net", init, sizeof init - 1), 0);
  EXPECT_STREQ(self, init);
}

// A capture of one PING on the cooked link type that "any" delivers.
std::string PingCapture(const TempDir& dir) {
  std::string file = dir.path() + "/ping.pcap";
  capture::testing::Conversation c(
      {.client = "127.0.0.1", .server = "127.0.0.1", .link = {.link = capture::testing::Link::kLinuxSll}});
  c.Handshake();
  c.Request("PING\n");
  c.Response("+PONG\r\n");
  EXPECT_TRUE(capture::testing::WritePcap(file, c.dlt(), c.records()).ok());
  return file;
}

TEST(NewTcpDumpHelper, StreamStatisticsAndTheHelpersEnd) {
  TempDir dir;
  const std::string capture = PingCapture(dir);
  const std::string stop = dir.path() + "/stop";
  // Writes the capture, one statistics line and one message, then waits
  // until told to end (by a file) and ends on its own.
  const std::string helper = dir.Script(
      "helper",
      "cat " + capture +
          "\necho 'bm-dump: stats received=7 dropped=2 ifdropped=1' >&2\necho 'bm-dump: hello' >&2\n"
          "while [ ! -e " +
          stop + " ]; do sleep 0.01; done\nexit 0\n");
  testing::LogRecorder log;
  Built b = Build(helper, "127.0.0.1:6379");
  ASSERT_TRUE(b.r.ok()) << b.r.error.message();
  EXPECT_EQ(b.r.sniffer->device(), "helper");
  testing::SnifferRun run(b.r.sniffer);
  testing::WaitCommands(*b.rec, 1);
  EXPECT_THAT(testing::Commands(*b.rec), ElementsAre("PING"));

  // The helper's counts reach the sniffer's statistics.
  capture::Stat st;
  for (int i = 0; i < 1000 && st.Received == 0; ++i) {
    Result<capture::Stat> r = b.r.sniffer->GetPacketStats();
    ASSERT_TRUE(r.ok());
    st = *r;
    if (st.Received == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st.Received, 7u);
  EXPECT_EQ(st.Dropped, 2u);
  EXPECT_EQ(st.IfDropped, 1u);
  EXPECT_EQ(st.Captured, 5u);  // handshake, request, response
  // The message follows the statistics line and may be read a moment later.
  testsupport::Eventually([&] { return log.Has("bm-dump: hello"); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Has("bm-dump: hello"));

  // The helper ends on its own: the stream ends, the sniffer exits and the
  // agent is told once.
  std::ofstream(stop).put('x');
  run.Join();
  testsupport::Eventually([&] { return *b.exits != 0; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(10));
  EXPECT_EQ(*b.exits, 1);
  EXPECT_TRUE(log.Has("bm-dump finished with exit code: exit status 0"));
}

TEST(NewTcpDumpHelper, TheSniffersEndEndsTheHelper) {
  TempDir dir;
  const std::string capture = PingCapture(dir);
  const std::string pids = dir.path() + "/pid";
  const std::string helper =
      dir.Script("helper", "echo $$ > " + pids + "\ncat " + capture + "\nexec sleep 100\n");
  testing::LogRecorder log;
  Built b = Build(helper, "127.0.0.1:6379");
  ASSERT_TRUE(b.r.ok()) << b.r.error.message();
  {
    testing::SnifferRun run(b.r.sniffer);
    testing::WaitCommands(*b.rec, 1);
    run.Stop();  // breaks the loop blocked on the pipe
  }
  // The helper is reaped before its exit line is logged: wait for both.
  const char* const killedLine = "bm-dump finished with exit code: signal: killed";
  testsupport::Eventually([&] { return !Exists(pids) && log.Has(killedLine); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(10));
  EXPECT_FALSE(Exists(pids));
  EXPECT_EQ(*b.exits, 0);
  EXPECT_TRUE(log.Has(killedLine)) << ::testing::PrintToString(log.lines());
  EXPECT_THAT(b.r.sniffer->GetPacketStats().error().message(), "EOF");
}

// Runs bm-dump with the given arguments; its exit status and standard
// error.
std::pair<int, std::string> RunDump(const std::vector<std::string>& args) {
  std::string cmd = BM_DUMP;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1 >/dev/null";
  int status = -1;
  std::string out = testsupport::ShellOutput(cmd, &status);
  return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(BmDump, TakesExactlyTheAgentsArguments) {
  const std::vector<std::string> good = {"-i", "lo", "-B", "1", "-s", "100", "-q",
                                         "-p", "-n", "-w", "-", "-f", "tcp"};
  std::vector<std::vector<std::string>> bad = {
      {},
      {"-i", "lo", "-B", "1", "-s", "100", "-q", "-p", "-n", "-w", "out.pcap", "-f", "tcp"},
      {"-i", "lo", "-B", "x", "-s", "100", "-q", "-p", "-n", "-w", "-", "-f", "tcp"},
      {"-i", "lo", "-B", "1", "-s", "0", "-q", "-p", "-n", "-w", "-", "-f", "tcp"},
      {"-i", "lo", "-B", "1", "-s", "100", "-q", "-n", "-w", "-", "-f", "tcp"},
      {"-i", "lo", "-B", "1", "-s", "100", "-q", "-p", "-n", "-w", "-", "-f"},
  };
  std::vector<std::string> extra = good;
  extra.push_back("-Z");
  bad.push_back(extra);
  for (const auto& args : bad) {
    const auto [status, err] = RunDump(args);
    EXPECT_EQ(status, 2);
    EXPECT_THAT(err, HasSubstr("usage: bm-dump -i DEVICE -B MIB -s SNAPLEN -q -p -n -w - -f FILTER"));
  }
  // A filter libpcap refuses is a clear failure (no privilege needed to
  // see it when run as root; as another user the capture itself fails).
  if (geteuid() == 0) {
    std::vector<std::string> badFilter = good;
    badFilter.back() = "tcp and and";
    const auto [status, err] = RunDump(badFilter);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(err, StartsWith("bm-dump: filter: "));
  }
}

// Reads `fd` until the text has arrived (true) or it ends or `limit` passes.
bool ReadUntil(int fd, std::string_view text, std::chrono::milliseconds limit, std::string& got) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the process runs (a zombie has ended).
bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Starts `argv` with the given descriptors as standard input, output and
// error (-1: /dev/null).
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fds[i], i);
    } else {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", O_RDWR, 0);
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// bm-dump waiting for frames that never come ends by itself once the reader
// of its capture stream has gone, and once its parent has gone: an agent
// that was killed can neither read nor stop it.
TEST(BmDump, EndsWhenItsReaderOrItsParentGoes) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  const std::vector<std::string> dump = {
      BM_DUMP, "-i", "lo", "-B", "1", "-s", "100",
      "-q",    "-p", "-n", "-w", "-", "-f", "tcp port " + std::to_string(testsupport::FreeTcpPort())};
  // Its first statistics line comes once the capture is active.
  constexpr std::string_view kStats = "bm-dump: stats ";
  {
    SCOPED_TRACE("the reader of its standard output goes");
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = Spawn(dump, -1, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    ASSERT_GT(pid, 0);
    std::string text;
    EXPECT_TRUE(ReadUntil(err[0], kStats, 10s, text)) << text;
    close(out[0]);
    int status = -1;
    testsupport::Eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; }, std::chrono::seconds(5),
                            std::chrono::milliseconds(10));
    if (status == -1) {
      ADD_FAILURE() << "bm-dump runs on without a reader";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(err[0]);
  }
  {
    SCOPED_TRACE("its parent goes");
    // A shell starts it with its output to /dev/null, prints its id and
    // waits for its own input to end.
    std::vector<std::string> sh = {"/bin/sh", "-c", "\"$0\" \"$@\" >/dev/null & echo $!; read x"};
    sh.insert(sh.end(), dump.begin(), dump.end());
    int ctl[2], out[2], err[2];
    ASSERT_EQ(pipe2(ctl, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t shell = Spawn(sh, ctl[0], out[1], err[1]);
    close(ctl[0]);
    close(out[1]);
    close(err[1]);
    ASSERT_GT(shell, 0);
    std::string id, text;
    ASSERT_TRUE(ReadUntil(out[0], "\n", 10s, id));
    const pid_t pid = std::stoi(id);
    EXPECT_TRUE(ReadUntil(err[0], kStats, 10s, text)) << text;
    close(ctl[1]);  // the shell ends; its reader of bm-dump's messages stays
    int status = 0;
    waitpid(shell, &status, 0);
    const bool ended = testsupport::Eventually([&] { return !Runs(pid); }, std::chrono::seconds(5),
                                               std::chrono::milliseconds(10));
    EXPECT_TRUE(ended) << "bm-dump runs on without its parent";
    if (!ended) kill(pid, SIGKILL);
    close(out[0]);
    close(err[0]);
  }
}

// bm-dump copied where "nobody" can run it, with the raw-network capability
// as a file capability when asked, and a wrapper that runs it as "nobody".
struct UnprivilegedDump {
  UnprivilegedDump(const TempDir& dir, bool capability) {
    const std::string copy = dir.path() + "/bm-dump";
    std::filesystem::copy_file(BM_DUMP, copy);
    chmod(copy.c_str(), 0755);
    ok = !capability || std::system(("setcap cap_net_raw+ep " + copy + " 2>/dev/null").c_str()) == 0;
    wrapper = dir.Script("as-nobody",
                         "exec setpriv --reuid=nobody --regid=nogroup --clear-groups " + copy + " \"$@\"\n");
  }
  std::string wrapper;
  bool ok = false;
};

TEST(BmDump, UnprivilegedWithAFileCapabilityCapturesRedis) {
  if (geteuid() != 0) GTEST_SKIP() << "setting a file capability and switching users need root";
  const std::string program = testsupport::FindProgram("redis-server");
  if (program.empty() || testsupport::FindProgram("setcap").empty() ||
      testsupport::FindProgram("setpriv").empty()) {
    GTEST_SKIP() << "redis-server, setcap (libcap2-bin) or setpriv is not installed";
  }
  TempDir dir;
  UnprivilegedDump dump(dir, true);
  if (!dump.ok) GTEST_SKIP() << "setcap failed: no file capabilities on " << dir.path();
  testsupport::RedisServer server(program);
  ASSERT_TRUE(server.ready());

  testing::LogRecorder log(log::kInfo);
  Built b = Build(dump.wrapper, "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(b.r.ok()) << b.r.error.message();
  testing::SnifferRun run(b.r.sniffer);

  const int fd = testsupport::Connect(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::SendAll(fd, "PING\r\nSET k v\r\n"));
  EXPECT_EQ(testsupport::RecvBytes(fd, 12), "+PONG\r\n+OK\r\n");
  ASSERT_TRUE(testsupport::SendAll(fd, "GET k\r\n"));
  EXPECT_EQ(testsupport::RecvBytes(fd, 7), "$1\r\nv\r\n");
  close(fd);
  testing::WaitCommands(*b.rec, 3);
  EXPECT_THAT(testing::Commands(*b.rec), ElementsAre("PING\r", "SET k v\r", "GET k\r"));

  // The kernel's counts arrive through the helper's statistics lines, once
  // a second: they catch up with every frame the stream delivered.
  capture::Stat st;
  for (int i = 0; i < 1000 && (st.Captured == 0 || st.Received < st.Captured); ++i) {
    st = *b.r.sniffer->GetPacketStats();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(st.Captured, 0u);
  EXPECT_GE(st.Received, st.Captured);
  run.Stop();
  EXPECT_EQ(*b.exits, 0);
}

TEST(BmDump, UnprivilegedWithoutTheCapabilityFailsClearly) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  if (testsupport::FindProgram("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  UnprivilegedDump dump(dir, false);
  testing::LogRecorder log;
  const Built b = Build(dump.wrapper, "127.0.0.1:6379");
  ASSERT_FALSE(b.r.ok());
  EXPECT_THAT(b.r.error.message(), StartsWith("OpenOffline<\"" + dump.wrapper + "\"> failed: "));
  EXPECT_TRUE(log.Has("bm-dump: activate any: "));
  EXPECT_TRUE(log.Has("bm-dump finished with exit code: exit status 1"));
}

}  // namespace
}  // namespace bm::devices
