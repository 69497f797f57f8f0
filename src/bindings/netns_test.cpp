/*
 * Tests the namespace code in two ways. Most tests read small process trees from testdata, where
 * ns/net can be a plain file: its inode is enough for matching and for the watchdog, while setns
 * on it fails, so these tests reach the join but never complete it. The last test starts a
 * redis-server in a real namespace and follows the whole path of scan, join, switch and return,
 * and it is skipped without root or the tools it needs. Log lines are compared as text, so a
 * changed message breaks tests here.
 */
#include "bindings/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testsupport/log_capture.h"
#include "testsupport/netns.h"
#include "testsupport/wait.h"

namespace bm::bindings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;

// A scratch copy of a fixture that a test may change. Symbolic links are copied as links, and
// removal uses the error_code overload so that the destructor does not throw.
class TempTree {
 public:
  explicit TempTree(const std::string& fixture) {
    std::string t = (fs::temp_directory_path() / "bm_netns_XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
    if (!fixture.empty())
      fs::copy(fixture, path_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An empty release stands for a kernel release that cannot be read. The exit hook records a test
// failure instead of ending the test program.
NamespaceOptions Options(const std::string& root, const std::string& release = "5.15.0-91-generic") {
  NamespaceOptions o;
  o.proc_root = root;
  o.os_release = [release]() -> Result<std::string> {
    if (release.empty()) return Err("open /proc/sys/kernel/osrelease: no such file or directory");
    return release;
  };
  o.exit = [](int status) { ADD_FAILURE() << "unexpected exit " << status; };
  return o;
}

std::uint64_t ThreadInode() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// "3.0" is the lowest release that passes. The empty one takes the error path of os_release, and
// "bogus" fails to parse.
TEST(Namespaces, SupportFollowsTheKernelRelease) {
  for (const auto& [release, on] : {std::pair<std::string, bool>{"5.15.0-91-generic", true},
                                    {"3.0", true},
                                    {"2.6.32-754.el6", false},
                                    {"", false},
                                    {"bogus", false}}) {
    SCOPED_TRACE(release);
    Namespaces ns(Options("testdata/cgroup1", release));
    ns.Enable();
    EXPECT_EQ(ns.HostInode() != 0, on);
    if (!on) {
      // Process 4242 does exist in this tree, so the refusal comes from support being off and not
      // from a missing process.
      EXPECT_EQ(ns.ContainerName(4242).error().message(), "no NS support");
      EXPECT_FALSE(ns.BindingsOfPid(4242).has_value());
    }
  }
}

TEST(Namespaces, BindingsOfProcesses) {
  struct Case {
    std::string root;
    int pid;
    std::string want;
  };
  const Case cases[] = {
      {"testdata/cgroup1", 4242, "HN=3f2a1b9c8d7e@(0.0.0.0:16379,[::]:16379)"},
      {"testdata/cgroup2", 5151, "HN=9e8d7c6b5a40@(0.0.0.0:16379,[::]:16379)"},
      {"testdata/plain", 777, ""},  // the host's own namespace
      {"testdata/plain", 778, ""},  // no such process
  };
  // An empty want means that no bindings came back, either because the process shares the host's
  // namespace or because it does not exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Namespaces ns(Options(c.root));
    ns.Enable();
    EXPECT_EQ(String(ns.BindingsOfPid(c.pid)), c.want);
  }
}

// Goes from no match, to one match, to two namespaces, to two processes in one namespace. Each
// block uses a fresh Namespaces, and the tree is changed between the blocks.
TEST(Namespaces, SetupMatchesOneNamespace) {
  TempTree tree("testdata/cgroup1");
  const auto p = [](std::string_view t) { return ParseBindings(t, false); };
  {
    Namespaces ns(Options(tree.path()));
    ns.Enable();
    LogCapture logs(log::kInfo);
    EXPECT_TRUE(ns.Setup(std::nullopt));
    // Bindings without a namespace succeed without a scan as long as nothing has been joined.
    EXPECT_TRUE(ns.Setup(p("0.0.0.0:16379")));
    EXPECT_FALSE(ns.Setup(p("HN=000000000000@(0.0.0.0:16379)")));
    EXPECT_TRUE(logs.Has("[WARN] SetupNetNamespace cannot match bindings HN=000000000000@(0.0.0.0:16379)\n"));
    // The container name fits but the address is not among the process's sockets, so this is no
    // match either.
    EXPECT_FALSE(ns.Setup(p("HN=3f2a1b9c8d7e@(1.2.3.4:1)")));
    // The one match is a plain file here, not a namespace: the join fails.
    EXPECT_FALSE(ns.Setup(p("HN=3f2a1b9c8d7e@(0.0.0.0:16379)")));
    // The inode check passes on the plain file and setns then refuses it, so the pid is named in
    // the warning but never stored.
    EXPECT_TRUE(logs.Has("[WARN] Cannot join net namespace of PID 4242\n")) << logs.text();
    EXPECT_EQ(ns.JoinedPid(), 0);
  }

  // A second process with the same bindings in a namespace of its own.
  fs::copy(tree.Join("4242"), tree.Join("4243"),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  {
    // The copied ns/net is a new file with its own inode, so the same bindings now lead to two
    // groups and Setup refuses to choose.
    Namespaces ns(Options(tree.path()));
    ns.Enable();
    LogCapture logs(log::kInfo);
    EXPECT_FALSE(ns.Setup(p("HN=3f2a1b9c8d7e@(0.0.0.0:16379)")));
    EXPECT_TRUE(logs.Has("[WARN] Bindings HN=3f2a1b9c8d7e@(0.0.0.0:16379) match 2>1 PIDs: [4242 4243]\n"))
        << logs.text();
  }
  // The same two processes sharing one namespace are one match.
  fs::remove(tree.Join("4243/ns/net"));
  // The link target is relative to 4243/ns, so it leads to 4242/ns/net and both processes show one
  // inode.
  fs::create_symlink("../../4242/ns/net", tree.Join("4243/ns/net"));
  {
    Namespaces ns(Options(tree.path()));
    ns.Enable();
    LogCapture logs(log::kInfo);
    EXPECT_FALSE(ns.Setup(p("HN=3f2a1b9c8d7e@(0.0.0.0:16379)")));
    // Getting as far as the join shows that the two processes counted as one match; the first of
    // the group, 4242, is the one joined.
    EXPECT_TRUE(logs.Has("[WARN] Cannot join net namespace of PID 4242\n")) << logs.text();
  }
}

TEST(Namespaces, SetDefaultWithoutJoinDoesNothing) {
  Namespaces ns(Options("testdata/plain"));
  const auto before = ThreadInode();
  auto release = ns.SetDefault();
  EXPECT_EQ(ThreadInode(), before);
  release();
  EXPECT_EQ(ThreadInode(), before);
}

// WatchPid is called directly, so neither Enable nor a join is needed. The promise is declared
// before ns, so it outlives the watchdog thread that ns joins in its destructor.
TEST(PidWatchdog, ExitsWhenTheProcessGoesOrItsNamespaceChanges) {
  for (const bool vanish : {true, false}) {
    SCOPED_TRACE(vanish ? "vanished" : "other namespace");
    TempTree tree("testdata/cgroup1");
    std::promise<int> exited;
    NamespaceOptions o = Options(tree.path());
    o.watch_interval = 1ms;
    o.exit_delay = 0s;
    o.exit = [&](int status) { exited.set_value(status); };
    LogCapture logs(log::kDebug);
    Namespaces ns(o);
    ProcFs proc(tree.path());
    // The inode is read before the tree is changed; it is the value the watchdog compares with.
    ns.WatchPid(4242, proc.NamespaceInode(4242));
    if (vanish) {
      fs::remove_all(tree.Join("4242"));
    } else {
      // A reused process id: a new file (a new inode) in the old one's place.
      std::ofstream(tree.Join("4242/ns/net.new")).put('x');
      // Renaming over the old file leaves no moment without one, which the watchdog would report
      // as "disappeared". Both files exist until then, so their inodes differ.
      fs::rename(tree.Join("4242/ns/net.new"), tree.Join("4242/ns/net"));
    }
    // Blocks until the watchdog calls the exit hook. The warning is logged before that call, so
    // the log checks below need no further waiting.
    EXPECT_EQ(exited.get_future().get(), 0);
    EXPECT_TRUE(logs.Has("pidWatchdog(4242)"));
    EXPECT_TRUE(logs.Has(vanish ? "[WARN] PID 4242 disappeared, exiting in 0 seconds\n"
                                : "[WARN] PID 4242 is in another net namespace, exiting in 0 seconds\n"))
        << logs.text();
  }
}

// ---- A real namespace ------------------------------------------------------

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Binding works only for an address that is local to the calling thread's namespace, which makes
// this a probe of where the thread is. The port stays 0, so the kernel picks a free one and a
// server on the same address is no obstacle.
bool CanBind(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Needs a listener that accepts the connection, so success means that the server is up and not
// only that the address exists.
bool CanConnect(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A network namespace joined to ours by a veth pair, with a redis-server
// inside that believes it runs in container 0123456789ab.
class RedisInNamespace {
 public:
  RedisInNamespace()
      : space_("bmt" + std::to_string(::getpid())),
        inner_ip_("10.213." + std::to_string(Subnet()) + ".2"),
        veth_({nullptr, space_.name() + "a", "10.213." + std::to_string(Subnet()) + ".1/30"},
              {&space_, space_.name() + "b", inner_ip_ + "/30"}) {
    if (!space_.ok() || !veth_.ok()) return;
    std::vector<std::string> args =
        space_.In({"redis-server", "--port", "6390", "--bind", inner_ip_, "--save", "", "--appendonly", "no",
                   "--set-proc-title", "no", "--logfile", "/dev/null"});
    // argv points into the strings of args, so args must not change until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This replaces the test's whole environment; HOSTNAME carries the container name that the
    // scan is expected to find.
    std::string env0 = "HOSTNAME=0123456789ab", env1 = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {env0.data(), env1.data(), nullptr};
    // pid_ goes back to 0 on failure because the destructor signals and waits for whatever
    // non-zero pid it finds.
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp) != 0) pid_ = 0;
    // Wait for the server over the veth pair (a hand-shake, with a guard
    // against a server that never comes up).
    ready_ = pid_ != 0 && testsupport::Eventually([&] { return CanConnect(inner_ip_, 6390); }, 10s, 50ms);
  }
  // The server is stopped and reaped here, before the members that hold its link and namespace are
  // destroyed.
  ~RedisInNamespace() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Kept apart from ready(): a namespace that cannot be created skips the test, while a server
  // that does not come up fails it.
  bool created() const { return space_.ok() && veth_.ok(); }
  bool ready() const { return ready_; }
  const std::string& inner_ip() const { return inner_ip_; }
  // Read from the named entry under /run/netns and not through a process, so it checks the scanned
  // inode independently.
  std::uint64_t Inode() const {
    struct stat st {};
    return ::stat(("/run/netns/" + space_.name()).c_str(), &st) == 0 ? st.st_ino : 0;
  }

 private:
  static int Subnet() { return static_cast<int>(::getpid() % 250) + 1; }

  testsupport::NetNamespace space_;
  std::string inner_ip_;
  testsupport::VethPair veth_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

TEST(RealNamespace, ScanJoinSwitchAndReturn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (Shell("command -v ip") != 0 || Shell("command -v redis-server") != 0)
    GTEST_SKIP() << "needs ip and redis-server";
  RedisInNamespace redis;
  if (!redis.created()) GTEST_SKIP() << "network namespaces cannot be created here";
  ASSERT_TRUE(redis.ready()) << "redis-server did not come up in its namespace";

  const std::uint64_t home = ThreadInode();
  NamespaceOptions o;
  // Process 1 may be out of sight in a container; our own namespace is the
  // host's for this test.
  o.host_pid = static_cast<int>(::getpid());
  o.exit = [](int status) { ADD_FAILURE() << "unexpected exit " << status; };
  Namespaces ns(o);
  ns.Enable();
  ASSERT_EQ(ns.HostInode(), home);

  const auto want = ParseBindings("HN=0123456789ab@(" + redis.inner_ip() + ":6390)", false);
  LogCapture logs(log::kInfo);
  ASSERT_TRUE(ns.Setup(want)) << logs.text();
  EXPECT_TRUE(logs.Has("Joined net namespace of PID " + std::to_string(ns.JoinedPid())));
  EXPECT_EQ(String(ns.BindingsOfPid(ns.JoinedPid())), String(want));
  EXPECT_EQ(ns.proc().NamespaceInode(ns.JoinedPid()), redis.Inode());
  EXPECT_EQ(ThreadInode(), home);  // the join left this thread where it was
  EXPECT_TRUE(ns.Setup(want));     // the same namespace again
  // Once a namespace is joined, bindings without one are refused, although the same call succeeds
  // before a join.
  EXPECT_FALSE(ns.Setup(std::nullopt));
  EXPECT_TRUE(
      logs.Has("[WARN] Cannot change non-default namespace " + std::to_string(ns.JoinedPid()) + " to 0\n"));

  // The inner address is not local out here. The same probe succeeds between SetDefault and
  // release, and fails again afterwards.
  EXPECT_FALSE(CanBind(redis.inner_ip()));
  auto release = ns.SetDefault();
  EXPECT_EQ(ThreadInode(), redis.Inode());
  EXPECT_TRUE(CanBind(redis.inner_ip()));
  release();
  EXPECT_EQ(ThreadInode(), home);
  EXPECT_FALSE(CanBind(redis.inner_ip()));
  // A new thread inherits its creator's namespace, so this one shows that nothing of the switch is
  // left behind.
  std::uint64_t other_thread = 0;
  std::thread([&] { other_thread = ThreadInode(); }).join();
  EXPECT_EQ(other_thread, home);
}

}  // namespace
}  // namespace bm::bindings
