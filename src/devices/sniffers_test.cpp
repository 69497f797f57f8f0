// Building sniffers: the filter installation with its retry and failures,
// capture files (VLAN-tagged ones included), and live captures on "lo" and
// on a veth pair in a network namespace made by the test (root only).
#include "devices/sniffers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/testing/frame_builder.h"
#include "devices/test_support.h"
#include "testsupport/netns.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/temp_dir.h"

namespace bm::devices {
namespace {

using tcp::ConnectionState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A capture source whose filter results are scripted.
class FakeSource : public tcp::TcpPacketGenerator {
 public:
  explicit FakeSource(std::vector<Result<uint32_t>> results, int32_t dlt = 1)
      : results_(std::move(results)), dlt_(dlt) {}
  void BreakLoop() override {}
  void Close() override { closed = true; }
  int32_t Datalink() override { return dlt_; }
  Result<capture::Stat> GetStats() override { return capture::Stat{}; }
  void LoopWithCallbackAllocless(int, capture::PacketFunc) override {}
  // Records the expression even when the scripted answer is a refusal, so tests can inspect each
  // attempt. Answers are used up from front to back; once they run out, every further call
  // succeeds with 7 instructions.
  Result<uint32_t> Setfilter(std::string_view expression) override {
    filters.emplace_back(expression);
    Result<uint32_t> r = results_.empty() ? Result<uint32_t>(7u) : results_.front();
    if (!results_.empty()) results_.erase(results_.begin());
    return r;
  }

  // Tests read these after setup returns, which works because they keep their own shared pointer
  // to the source.
  std::vector<std::string> filters;
  bool closed = false;

 private:
  std::vector<Result<uint32_t>> results_;
  int32_t dlt_;
};

// Resolves against a fixed address list with one IPv4 and one IPv6 address, so the resulting
// filter does not depend on the machine the test runs on.
Netdevice Dev(std::string_view binds) {
  return DenormalizeBindingsOn(binds, true, true, "eth0", {"10.0.0.5/24", "2001:db8::5/64"}, false);
}

// For tests that do not look at the commands: the recorder is reachable only through the factory.
tcp::TcpConnectionHandlerFactory Factory() {
  return tcp::testing::RecordingFactory(std::make_shared<tcp::testing::Recorder>());
}

// A 1 MiB buffer and whole frames, the rest as given.
CaptureOptions Options(bool ipv6, tcp::TcpConnectionHandlerFactory factory = Factory(), int vlanLevel = 0,
                       int vlanId = 0) {
  CaptureOptions o;
  o.bufferSize = 1 << 20;
  o.snaplen = 65535;
  o.ipv6 = ipv6;
  o.vlanLevel = vlanLevel;
  o.vlanId = vlanId;
  o.factory = std::move(factory);
  return o;
}

TEST(Setup, InstallsTheFilterAndBuildsTheSniffer) {
  testing::LogRecorder rec;
  // One scripted answer of 12. A second installation would get the default 7, so the "[12]"
  // expected in the log also shows that the first attempt was used.
  auto src = std::make_shared<FakeSource>(std::vector<Result<uint32_t>>{12u});
  const SnifferResult r = setup(src, Dev("10.0.0.5:6379"), Options(true));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.sniffer->device(), "eth0");
  EXPECT_FALSE(src->closed);
  EXPECT_TRUE(rec.Has("[eth0] Applying filter [12]: ip proto \\tcp and ((dst host 10.0.0.5"));
  EXPECT_FALSE(rec.Has("BPF instructions"));
}

TEST(Setup, RetriesWithoutIpProtoOnce) {
  // The first answer contains the phrase that setup looks for, the second accepts the rewritten
  // filter.
  auto src = std::make_shared<FakeSource>(
      std::vector<Result<uint32_t>>{Err("unknown ip proto tcp"), Result<uint32_t>(9u)});
  const SnifferResult r = setup(src, Dev("10.0.0.5:6379"), Options(false));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(src->filters.size(), 2u);
  EXPECT_THAT(src->filters[0], ::testing::StartsWith("ip proto \\tcp and ("));
  EXPECT_THAT(src->filters[1], ::testing::StartsWith("tcp and ((dst host 10.0.0.5"));

  // A second refusal is final.
  auto again = std::make_shared<FakeSource>(
      std::vector<Result<uint32_t>>{Err("unknown ip proto tcp"), Err("unknown ip proto tcp")});
  // The script holds exactly two refusals. A third attempt would get the default success, so a
  // failed result already rules out further retries.
  const SnifferResult r2 = setup(again, Dev("10.0.0.5:6379"), Options(false));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(again->filters.size(), 2u);
  // The message quotes the rewritten filter, the one that was refused last, and not the original
  // with "ip proto".
  EXPECT_THAT(r2.error.message(), ::testing::StartsWith("Error: setting filter [tcp and ("));
}

TEST(Setup, Failures) {
  // A refused filter closes the source; with an IPv6 endpoint it is the
  // IPv6 issue the caller may retry without IPv6.
  for (const bool v6 : {false, true}) {
    // This error lacks the phrase "unknown ip proto", so setup gives up after one attempt and
    // filters[0] is the text in the message.
    auto src = std::make_shared<FakeSource>(std::vector<Result<uint32_t>>{Err("syntax error")});
    // Both rounds pass Options(true), so the difference in ipv6Issue can only come from the
    // device's endpoints.
    const Netdevice dev = Dev(v6 ? "10.0.0.5:6379,[2001:db8::5]:6379" : "10.0.0.5:6379");
    const SnifferResult r = setup(src, dev, Options(true));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(src->closed);
    EXPECT_EQ(r.ipv6Issue, v6);
    EXPECT_EQ(r.error.message(),
              "Error: setting filter [" + src->filters[0] + "] on eth0 failed: syntax error");
  }
  // Nothing to capture: the composition error, source closed.
  auto src = std::make_shared<FakeSource>(std::vector<Result<uint32_t>>{});
  // An IPv6 binding with IPv6 off leaves the device without endpoints, so composeBPF has nothing
  // to build a filter from.
  const Netdevice none =
      DenormalizeBindingsOn("[2001:db8::5]:6379", false, true, "eth0", {"10.0.0.5/24"}, false);
  const SnifferResult r = setup(src, none, Options(false));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(src->closed);
  // Composition fails before Setfilter is reached, yet the source still has to be closed.
  EXPECT_TRUE(src->filters.empty());
  EXPECT_EQ(r.error.message(), "composeBPF error: eth0()");
}

TEST(Setup, WarnsAboutFiltersTheKernelRefuses) {
  testing::LogRecorder rec;
  auto src = std::make_shared<FakeSource>(std::vector<Result<uint32_t>>{5000u});
  // Exceeding the limit is no failure: the sniffer is built and only the warning tells of it.
  ASSERT_TRUE(setup(src, Dev("10.0.0.5:6379"), Options(false)).ok());
  EXPECT_TRUE(rec.Has("[WARN]"));
  EXPECT_TRUE(rec.Has("the filter has 5000 BPF instructions, more than the kernel takes (4096)"));
}

TEST(HelperArgs, TheHelpersCommandLine) {
  // The buffer is given in bytes and passed on in MiB: 8388608 / 1048576 = 8. The snapshot length
  // goes through unchanged.
  EXPECT_THAT(
      HelperArgs(8388608, 65552, "tcp and (x)"),
      ElementsAre("-i", "any", "-B", "8", "-s", "65552", "-q", "-p", "-n", "-w", "-", "-f", "tcp and (x)"));
  // Element 3 is the value after -B. One byte less than a MiB is rounded down to 0.
  EXPECT_EQ(HelperArgs(1048575, 1, "f")[3], "0");
}

TEST(NewTcpDumpSniffer, VlanTaggedFileNeedsTheVlanLevel) {
  testsupport::TempDir dir("bm-devices");
  const std::string file = dir.path() + "/qinq.pcap";
  // Each packet carries two stacked VLAN tags, so the sniffer has to look through two levels to
  // reach the IP header.
  capture::testing::Conversation c(
      {.client = "127.0.0.1", .server = "127.0.0.1", .link = {.vlan_tags = {0x88A8, 0x8100}}});
  c.Handshake();
  c.Request("PING\n");
  c.Response("+PONG\r\n");
  c.Finish();
  ASSERT_TRUE(capture::testing::WritePcap(file, c.dlt(), c.records()).ok());

  // Level 0 still builds a sniffer without an error, but it sees no connection in the tagged file.
  // Level 2 finds the whole conversation.
  for (const int level : {0, 2}) {
    auto rec = std::make_shared<tcp::testing::Recorder>();
    const SnifferResult r =
        NewTcpDumpSniffer(file, "0.0.0.0:6379", Options(false, tcp::testing::RecordingFactory(rec), level));
    ASSERT_TRUE(r.ok()) << r.error.message();
    testing::SnifferRun run(r.sniffer);
    run.Join();
    if (level == 0) {
      EXPECT_THAT(run.Drain(), ElementsAre());
      EXPECT_THAT(testing::Commands(*rec), ElementsAre());
    } else {
      EXPECT_THAT(run.Drain(), ElementsAre(ConnectionState::kOpenSyn, ConnectionState::kCloseFin));
      EXPECT_THAT(testing::Commands(*rec), ElementsAre("PING"));
    }
  }
  const SnifferResult missing = NewTcpDumpSniffer(dir.path() + "/none.pcap", "0.0.0.0:6379", Options(false));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error.message(),
              ::testing::StartsWith("OpenOffline(" + dir.path() + "/none.pcap,nil) failed: "));
}

// ---- Live captures (root) ---------------------------------------------------

TEST(CustomPcapOpenLive, TimeoutFloorAndFailingSteps) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  // Asks for a timeout of 0 to see it raised to the floor of 10.
  Result<std::shared_ptr<capture::Pcap>> p = CustomPcapOpenLive("lo", 1 << 20, 65535, false, 0);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->Timeout(), 10);
  EXPECT_EQ((*p)->Promisc(), 0);
  (*p)->Close();

  testing::LogRecorder rec;
  Netdevice dev;
  // Filled in by hand, since resolving bindings on a device that does not exist would not get as
  // far as the capture.
  dev.Name = "no-such-dev0";
  dev.Binds = Dev("10.0.0.5:6379").Binds;
  const SnifferResult r = NewTcpConnectionSniffer(dev, Options(false));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error.message(), ::testing::StartsWith("Openlive(no-such-dev0) failed: "));
  // libpcap does not check the device name on creation, so the missing device shows up only at
  // activation.
  EXPECT_TRUE(rec.Has("Activate failed: "));
}

TEST(NewTcpConnectionSniffer, RedisOnLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  const std::string program = testsupport::FindProgram("redis-server");
  if (program.empty()) GTEST_SKIP() << "redis-server is not installed";
  testsupport::RedisServer server(program);
  ASSERT_TRUE(server.ready());

  const std::string binding = "0.0.0.0:" + std::to_string(server.port());
  // The wildcard is resolved to the addresses of lo here; the sniffer itself gets concrete
  // endpoints.
  const std::vector<Netdevice> devs = GetCaptureDevices("lo", binding, false, true);
  ASSERT_EQ(devs.size(), 1u);
  auto rec = std::make_shared<tcp::testing::Recorder>();
  const SnifferResult r =
      NewTcpConnectionSniffer(devs[0], Options(false, tcp::testing::RecordingFactory(rec)));
  ASSERT_TRUE(r.ok()) << r.error.message();
  // The run is set up before the client connects, so that the SYN is captured and the connection
  // counts as kOpenSyn.
  testing::SnifferRun run(r.sniffer);

  const int fd = testsupport::Connect(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::SendAll(fd, "PING\r\n"));
  // "+PONG" and the line end make 5 + 2 = 7 bytes.
  EXPECT_EQ(testsupport::RecvBytes(fd, 7), "+PONG\r\n");
  close(fd);
  // Waits for the close to be seen before Stop, otherwise the run could end with packets still on
  // their way.
  EXPECT_THAT(run.WaitCloses(1), ElementsAre(ConnectionState::kOpenSyn, ConnectionState::kCloseFin));
  testing::WaitCommands(*rec, 1);
  run.Stop();
  // The request is split at the newline, so the carriage return stays in the recorded command.
  EXPECT_THAT(testing::Commands(*rec), ElementsAre("PING\r"));
}

// Runs a command line, quietly; its exit status.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv needs writable char pointers. They point into this copy, which must not change after the
  // loop that collects them.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output and errors are both discarded, because a failing VLAN command is an expected outcome on
  // some kernels.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns an error number instead of setting errno, and then there is no child to
  // wait for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so comparing with 0 accepts only a normal, successful
  // exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A network namespace with one end of a veth pair (and a VLAN 100 on it);
// the other end stays in the test's namespace. Both ends are Ethernet
// devices.
class VethNamespace {
 public:
  VethNamespace()
      : ns("bmdev" + Id()),
        host("bmh" + Id()),
        inner("bmi" + Id()),
        space_(ns),
        pair_({nullptr, host, "10.213.0.1/24"}, {&space_, inner, "10.213.0.2/24"}) {
    // Only the namespace and the veth pair decide ok. The VLAN commands below stop at the first
    // failure and leave vlan false, so the test can go on without them.
    ok = space_.ok() && pair_.ok();
    // VLAN devices need the kernel's 802.1Q support, not in every sandbox.
    // They go with the veth ends they sit on.
    vlan =
        ok &&
        Run({"ip", "link", "add", "link", host, "name", host + ".100", "type", "vlan", "id", "100"}) == 0 &&
        Run({"ip", "addr", "add", "10.214.0.1/24", "dev", host + ".100"}) == 0 &&
        Run({"ip", "link", "set", host + ".100", "up"}) == 0 &&
        Run({"ip", "-n", ns, "link", "add", "link", inner, "name", inner + ".100", "type", "vlan", "id",
             "100"}) == 0 &&
        Run({"ip", "-n", ns, "addr", "add", "10.214.0.2/24", "dev", inner + ".100"}) == 0 &&
        Run({"ip", "-n", ns, "link", "set", inner + ".100", "up"}) == 0;
  }
  // The process id keeps parallel runs apart, and the remainder limits it to five digits. The
  // longest name, such as "bmh34567.100", has 12 characters and fits the 15 that Linux allows for
  // an interface.
  static std::string Id() { return std::to_string(getpid() % 100000); }
  // Must stay declared before space_ and pair_, which are constructed from these names. In the
  // same way pair_ follows space_, because it refers to it and has to be destroyed first.
  std::string ns, host, inner;
  bool ok = false;
  bool vlan = false;

 private:
  testsupport::NetNamespace space_;
  testsupport::VethPair pair_;
};

// redis-server inside the namespace on every address.
class NamespacedRedis {
 public:
  NamespacedRedis(const std::string& ns, uint16_t port) {
    // Nothing is written to disk by the server, and protected mode is off because it would refuse
    // clients that do not come from loopback when no password is set.
    std::vector<std::string> args = {
        "ip",       "netns", "exec",         ns,   "redis-server",     "--port", std::to_string(port),
        "--save",   "",      "--appendonly", "no", "--protected-mode", "no",     "--logfile",
        "/dev/null"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // After a failed spawn the value of pid_ is unspecified, so it is reset and the destructor
    // sends no signal.
    if (posix_spawnp(&pid_, "ip", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~NamespacedRedis() {
    if (pid_ > 0) {
      // "ip netns exec" replaces itself with the command, so this process id is the server's own.
      // Waiting for it reaps the child.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Connects to addr:port, retrying while the server starts (bounded).
int ConnectTo(const std::string& addr, uint16_t port) {
  // Up to 500 attempts with 10 ms between them, so roughly 5 seconds when connections are refused
  // at once.
  for (int i = 0; i < 500; ++i) {
    // Each attempt takes a new socket, since the state of a socket after a failed connect is
    // unspecified. The caller owns the one that is returned.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(NewTcpConnectionSniffer, VethInANamespaceWithVlan) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (testsupport::FindProgram("redis-server").empty() || testsupport::FindProgram("ip").empty()) {
    GTEST_SKIP() << "redis-server or ip is not installed";
  }
  VethNamespace veth;
  ASSERT_TRUE(veth.ok) << "could not build the veth pair";
  const uint16_t port = testsupport::FreeTcpPort();
  // Declared after veth, so the server is stopped before its namespace is taken down.
  NamespacedRedis server(veth.ns, port);
  // Needed by both the address lookup and the opening of the capture below, as the inner device
  // exists only in that namespace.
  SetNetNamespaceHook(testing::EnterNamespace(veth.ns));

  // The wildcard binding finds the inner device's address only inside the
  // namespace; the VLAN address is named explicitly.
  const std::string binding = "0.0.0.0:" + std::to_string(port) + ",10.214.0.2:" + std::to_string(port);
  const Netdevice dev = DenormalizeBindings(binding, false, true, veth.inner);
  EXPECT_FALSE(dev.IsLoopback);
  std::vector<std::string> binds;
  for (const tcp::TcpAddr& b : dev.Binds) binds.push_back(TcpAddrString(b));
  // The first endpoint comes from the wildcard, the second from the explicit address, which is
  // expected even when no VLAN device could be made.
  EXPECT_THAT(binds, ElementsAre("10.213.0.2:" + std::to_string(port), "10.214.0.2:" + std::to_string(port)));

  auto rec = std::make_shared<tcp::testing::Recorder>();
  const SnifferResult r =
      NewTcpConnectionSniffer(dev, Options(false, tcp::testing::RecordingFactory(rec), 1, 100));
  // Reset before the ASSERT below, which would otherwise leave the hook set for later tests when
  // it fails. The open capture no longer needs it.
  SetNetNamespaceHook(nullptr);
  ASSERT_TRUE(r.ok()) << r.error.message();
  testing::SnifferRun run(r.sniffer);

  std::vector<std::string> addrs = {"10.213.0.2"};
  if (veth.vlan) addrs.push_back("10.214.0.2");
  for (const std::string& addr : addrs) {
    const int fd = ConnectTo(addr, port);
    ASSERT_GE(fd, 0) << addr;
    ASSERT_TRUE(testsupport::SendAll(fd, "ECHO " + addr + "\r\n"));
    const std::string reply = "$" + std::to_string(addr.size()) + "\r\n" + addr + "\r\n";
    EXPECT_EQ(testsupport::RecvBytes(fd, reply.size()), reply);
    close(fd);
  }
  // (Connection attempts refused while the server started count as
  // connections too: wait for the commands instead.)
  testing::WaitCommands(*rec, addrs.size());
  run.Stop();
  std::vector<std::string> want;
  for (const std::string& addr : addrs) want.push_back("ECHO " + addr + "\r");
  // Compared without regard to order, since the commands belong to separate connections.
  EXPECT_THAT(testing::Commands(*rec), ::testing::UnorderedElementsAreArray(want));
  if (!veth.vlan)
    std::fprintf(stderr, "note: no 802.1Q support in this kernel: the VLAN conversation was left out\n");
}

}  // namespace
}  // namespace bm::devices
