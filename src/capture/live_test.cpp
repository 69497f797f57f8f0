// Live capture on the loopback device. Needs root (CI runs tests as root)
// and, for the Redis exchange, redis-server on the PATH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcap.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/redis_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

// Exercises the capture handle on real loopback traffic: setup and its errors, breaking a loop, a
// Redis PING exchange, and files written by tcpdump. A live handle goes through create, settings,
// activate and filter before its loop starts on a second thread, while the test thread makes the
// traffic. Packets reach the test through a callback that clones them, and are examined once the
// loop has ended. The tcpdump test checks the same exchange through the offline path, once per
// link type.
extern char** environ;

namespace bm::capture {
namespace {

using namespace std::chrono_literals;

using testsupport::Connect;
using testsupport::FindProgram;
using testsupport::RedisServer;
std::uint16_t FreePort() { return testsupport::FreeTcpPort(); }

// Runs a handle's loop on a thread of its own.
class LoopThread {
 public:
  // The thread uses this object's mutex, condition variable and flag. Starting it in the body, not
  // in the initializer list, means that they are all constructed by then.
  LoopThread(std::shared_ptr<Pcap> p, PacketFunc fn) : p_(std::move(p)) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      p_->LoopWithCallbackAllocless(0, fn);
      // The flag changes under the mutex, so a waiter can't check it, miss the notification and
      // then sleep through its whole timeout.
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~LoopThread() { Stop(); }

  // Waits until the loop has returned by itself; false after a generous
  // bound, so that a broken capture fails instead of hanging.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 120s, [&] { return done_; });
  }

  // Breaks the loop and joins the thread. The loop may not have started
  // when a break comes (libpcap clears the flag when a loop returns), so
  // keep breaking until it has returned.
  void Stop() {
    // Makes a second call harmless: a test may call Stop itself, and the destructor calls it
    // again.
    if (!thread_.joinable()) return;
    for (;;) {
      {
        // The wait doubles as the pause between breaks. Its scope ends before BreakLoop, so the
        // lock is free for the loop thread to report that it is done.
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_for(lock, 10ms, [&] { return done_; })) break;
      }
      p_->BreakLoop();
    }
    thread_.join();
  }

 private:
  // Shared ownership keeps the handle alive for as long as the loop thread may use it.
  std::shared_ptr<Pcap> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Drops a capability from the bounding, permitted and effective sets of this
// process, so that neither it nor a program it runs can use it again.
bool DropCapability(int cap) {
  // Clearing the permitted set is not enough for root, which can regain capabilities when it
  // executes a program; the bounding set limits what such a program can get.
  if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  // Version 3 describes each set as two 32-bit words, hence the array of two below. Pid 0 means
  // the calling thread.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // Reads the current sets first, so that the write below takes away one capability and keeps the
  // others.
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  // For example, CAP_NET_RAW is 13, which gives word 0 and bit 1 << 13.
  const unsigned word = static_cast<unsigned>(cap) / 32, bit = 1u << (static_cast<unsigned>(cap) % 32);
  data[word].effective &= ~bit;
  data[word].permitted &= ~bit;
  data[word].inheritable &= ~bit;
  return syscall(SYS_capset, &hdr, data) == 0;
}

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "live capture on \"lo\" needs root";
  }
};

TEST_F(LiveTest, SettersAndActivate) {
  auto made = Pcap::Create("lo");
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto p = *made;
  EXPECT_EQ(p->Device(), "lo");
  EXPECT_EQ(p->Datalink(), PCAP_ERROR_NOT_ACTIVATED);
  EXPECT_EQ(p->SetBufferSize(-1).error().message(), "negative buffer size");
  EXPECT_TRUE(p->SetBufferSize(1 << 20).ok());
  EXPECT_TRUE(p->SetSnaplen(65535).ok());
  EXPECT_TRUE(p->SetPromisc(true).ok());
  EXPECT_TRUE(p->SetTimeout(50).ok());
  EXPECT_EQ(p->Snaplen(), 65535);
  EXPECT_EQ(p->Promisc(), 1);
  EXPECT_EQ(p->Timeout(), 50);
  ASSERT_TRUE(p->Activate().ok());
  // Linux presents its loopback device with Ethernet framing.
  EXPECT_EQ(p->Datalink(), DLT_EN10MB);
  // Too late once active: the value stays.
  EXPECT_EQ(p->SetSnaplen(100).error().message(),
            "The setting can't be changed after the pcap_t is activated (errnum=-4)");
  EXPECT_EQ(p->Snaplen(), 65535);
  auto st = p->Getstats();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->DecodeErr.empty());
  p->Close();

  // Creating a handle doesn't look the device up, so a bad name shows only on activation.
  auto missing = Pcap::Create("no-such-device0");
  ASSERT_TRUE(missing.ok());
  const Status act = (*missing)->Activate();
  ASSERT_FALSE(act.ok());
  EXPECT_EQ(act.error().message(),
            "No such device exists (errnum=" + std::to_string(PCAP_ERROR_NO_SUCH_DEVICE) + ")");
}

// Without CAP_NET_RAW a live capture fails, says why in words and names the
// fix. The capability is dropped in a forked child, for good.
TEST_F(LiveTest, NoPermissionSaysHowToGetIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string msg = "could not drop CAP_NET_RAW";
    if (DropCapability(CAP_NET_RAW)) {
      auto made = Pcap::Create("lo");
      const Status st = made.ok() ? (*made)->Activate() : Status(made.error());
      msg = st.ok() ? "activated" : st.error().message();
    }
    (void)!write(fds[1], msg.data(), msg.size());
    // Leaves without running the exit handlers or flushing the stdio buffers that the child
    // inherited from the test process.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string msg;
  char buf[512];
  // Reads to end of file before reaping the child, so the child can't block on a full pipe while
  // the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(msg.find("You don't have permission"), std::string::npos) << msg;
  EXPECT_NE(msg.find("(errnum=-8)"), std::string::npos) << msg;
  EXPECT_NE(msg.find("run as root"), std::string::npos) << msg;
  EXPECT_NE(msg.find("setcap cap_net_raw+ep /"), std::string::npos) << msg;
}

// The "any" device offers both cooked framings; either is taken.
TEST_F(LiveTest, AnyDeviceActivatesWithACookedLinkType) {
  auto made = Pcap::Create("any");
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE((*made)->Activate().ok());
  const int dlt = (*made)->Datalink();
  EXPECT_TRUE(dlt == DLT_LINUX_SLL || dlt == DLT_LINUX_SLL2) << dlt;
}

TEST_F(LiveTest, BreakLoopFromAnotherTaskStopsAnIdleLoop) {
  auto made = Pcap::Create("lo");
  ASSERT_TRUE(made.ok());
  auto p = *made;
  ASSERT_TRUE(p->SetTimeout(1000).ok());
  ASSERT_TRUE(p->Activate().ok());
  // A filter on an unused port keeps the loop idle, so it has to end through BreakLoop and not
  // through a packet.
  ASSERT_TRUE(p->Setfilter("tcp port " + std::to_string(FreePort())).ok());
  LoopThread loop(p, [](TcpPacket*) { return false; });
  loop.Stop();
}

TEST_F(LiveTest, RedisPingOnLoopback) {
  const std::string redis = FindProgram("redis-server");
  if (redis.empty()) GTEST_SKIP() << "redis-server is not installed";
  const std::uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  RedisServer server(redis, port);
  ASSERT_TRUE(server.ready());
  int conn = -1;
  // Up to 400 tries 50 ms apart, about 20 seconds. This probe connects before the capture exists,
  // so its SYN can't be mistaken for that of the real exchange.
  for (int i = 0; i < 400 && conn < 0; ++i) {
    conn = Connect(port);
    if (conn < 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(conn, 0) << "redis-server did not start listening on port " << port;
  close(conn);

  auto made = Pcap::Create("lo");
  ASSERT_TRUE(made.ok());
  auto p = *made;
  ASSERT_TRUE(p->SetSnaplen(65535).ok());
  ASSERT_TRUE(p->SetTimeout(20).ok());
  ASSERT_TRUE(p->Activate().ok());
  ASSERT_TRUE(p->Setfilter("tcp port " + std::to_string(port)).ok());

  // Declared before the loop thread, so that on an early return from a failed assertion the thread
  // is joined before the vector it fills is destroyed.
  std::vector<TcpPacket> got;
  LoopThread loop(p, [&](TcpPacket* pkt) {
    pkt->IsRequest = pkt->Dest == port;
    // The payload is borrowed from the capture buffer and valid only during this call, so the
    // packet is kept as an owned copy.
    got.push_back(pkt->Clone());
    // Returning true ends the loop.
    return pkt->Source == port && !pkt->Payload.empty();  // the reply
  });

  conn = Connect(port);
  ASSERT_GE(conn, 0);
  const std::string ping = "*1\r\n$4\r\nPING\r\n";
  ASSERT_EQ(write(conn, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  char reply[16] = {};
  std::size_t have = 0;
  // The reply is 7 bytes and TCP may deliver it in pieces. Each read leaves the last byte of the
  // buffer zero, which the string comparison needs.
  while (have < 7) {
    const ssize_t n = read(conn, reply + have, sizeof reply - 1 - have);
    ASSERT_GT(n, 0);
    have += static_cast<std::size_t>(n);
  }
  EXPECT_STREQ(reply, "+PONG\r\n");
  close(conn);

  ASSERT_TRUE(loop.Wait()) << "the reply was never captured";
  // Joins the loop thread, so that the vector can be read without a lock from here on.
  loop.Stop();

  const TcpPacket* syn = nullptr;
  const TcpPacket* req = nullptr;
  const TcpPacket* resp = nullptr;
  for (const TcpPacket& pkt : got) {
    // The exact comparison leaves out the server's SYN-ACK, which also carries the ACK bit.
    if (pkt.IsRequest && pkt.Flags == kTcpSyn && syn == nullptr) syn = &pkt;
    if (pkt.IsRequest && !pkt.Payload.empty()) req = &pkt;
    if (!pkt.IsRequest && !pkt.Payload.empty()) resp = &pkt;
  }
  ASSERT_NE(syn, nullptr);
  ASSERT_NE(req, nullptr);
  ASSERT_NE(resp, nullptr);
  const std::string port_text = std::to_string(port);
  EXPECT_TRUE(req->IsIPv4);
  EXPECT_EQ(req->GetDst(), "127.0.0.1:" + port_text);
  EXPECT_EQ(std::string(req->Payload.begin(), req->Payload.end()), ping);
  EXPECT_EQ(std::string(resp->Payload.begin(), resp->Payload.end()), "+PONG\r\n");
  // A SYN uses up one sequence number and the 14-byte request uses 14. With a SYN at 1000, the
  // request starts at 1001 and the reply acknowledges 1015.
  EXPECT_EQ(req->Seq, syn->Seq + 1);
  EXPECT_EQ(resp->AckSeq, req->Seq + ping.size());
  // The shortest IPv4 and TCP headers are 20 bytes each.
  EXPECT_GE(req->HeaderLen, 40);
  EXPECT_LE(req->Timestamp, resp->Timestamp);

  auto st = p->Getstats();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_GE(st->Captured, got.size());
  EXPECT_TRUE(st->DecodeErr.empty());
  p->Close();
}

// Capture files written by tcpdump on a live PING exchange, one per link
// type that tcpdump offers here, decoded by the handle.
TEST_F(LiveTest, TcpdumpFilesOfEveryLinkType) {
  const std::string redis = FindProgram("redis-server");
  const std::string tcpdump = FindProgram("tcpdump");
  if (redis.empty() || tcpdump.empty()) GTEST_SKIP() << "needs redis-server and tcpdump";
  const std::uint16_t port = FreePort();
  RedisServer server(redis, port);
  ASSERT_TRUE(server.ready());
  for (int i = 0; i < 400; ++i) {
    const int c = Connect(port);
    if (c >= 0) {
      close(c);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  struct Case {
    std::vector<std::string> args;  // device and link type
    int dlt;
  };
  const std::vector<Case> cases = {
      {{"-i", "any"}, DLT_LINUX_SLL2},  // tcpdump's default for "any"
      {{"-i", "any", "-y", "LINUX_SLL"}, DLT_LINUX_SLL},
      {{"-i", "any", "-y", "LINUX_SLL2"}, DLT_LINUX_SLL2},
      {{"-i", "lo", "-y", "EN10MB"}, DLT_EN10MB},
  };
  const testsupport::TempDir dir("capture_live");
  ASSERT_TRUE(dir.ok());
  const std::string ping = "*1\r\n$4\r\nPING\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string file = dir.Join("out.pcap"), log = dir.Join("tcpdump.log");
    std::vector<std::string> args = {tcpdump};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With -U each packet is written to the file as it arrives, which lets the polling below see
    // the reply while tcpdump still runs. -Z root keeps it from switching to another user.
    for (const char* a : {"-Z", "root", "-U", "-s", "0", "-w"}) args.push_back(a);
    args.push_back(file);
    args.push_back("tcp port " + std::to_string(port));
    // The pointers are taken only once the argument list is complete, because growing it could
    // move the strings they point into.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 2 goes to the log because tcpdump announces on standard error that it is
    // listening.
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, tcpdump.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    auto logText = [&] {
      std::string t;
      if (FILE* f = std::fopen(log.c_str(), "r")) {
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) t.append(buf, n);
        std::fclose(f);
      }
      return t;
    };
    // Connecting before tcpdump listens could lose the handshake, which the checks below expect at
    // the start of the file.
    testsupport::Eventually([&] { return logText().find("listening on") != std::string::npos; }, 5s, 25ms);
    const int conn = Connect(port);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(write(conn, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    char reply[8] = {};
    // Takes the whole reply before closing; closing a socket with unread data would send a reset
    // instead of a normal teardown.
    for (std::size_t have = 0; have < 7;) {
      const ssize_t n = read(conn, reply + have, 7 - have);
      ASSERT_GT(n, 0);
      have += static_cast<std::size_t>(n);
    }
    close(conn);
    // Wait until the reply is in the file, then stop tcpdump.
    std::vector<std::string> payloads;
    // Each try, up to 200 at 25 ms apart, reads the file again from its start, so the list is
    // cleared first. A file that can't be opened yet just counts as another try.
    for (int i = 0; i < 200; ++i) {
      payloads.clear();
      if (auto p = Pcap::OpenOffline(file); p.ok()) {
        (*p)->LoopWithCallbackAllocless(0, [&](TcpPacket* pkt) {
          if (!pkt->Payload.empty()) payloads.emplace_back(pkt->Payload.begin(), pkt->Payload.end());
          return false;
        });
      }
      if (payloads.size() >= 2) break;
      std::this_thread::sleep_for(25ms);
    }
    // SIGINT makes tcpdump finish its file, and waiting for its exit ensures that the final read
    // below sees the complete capture.
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);

    auto made = Pcap::OpenOffline(file);
    ASSERT_TRUE(made.ok()) << made.error().message();
    Pcap& p = **made;
    EXPECT_EQ(p.Datalink(), c.dlt);
    std::vector<TcpPacket> got;
    p.LoopWithCallbackAllocless(0, [&](TcpPacket* pkt) {
      got.push_back(pkt->Clone());
      return false;
    });
    // Three handshake segments, the request, the reply and at least one closing segment make six.
    ASSERT_GE(got.size(), 6u) << "handshake, request, reply, teardown";
    EXPECT_EQ(got[0].Flags, kTcpSyn);
    EXPECT_EQ(got[0].GetDst(), "127.0.0.1:" + std::to_string(port));
    payloads.clear();
    for (const TcpPacket& pkt : got) {
      if (!pkt.Payload.empty()) payloads.emplace_back(pkt.Payload.begin(), pkt.Payload.end());
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{ping, "+PONG\r\n"}));
    auto st = p.Getstats();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->DecodeErr.empty());
    // Each record counted by the handle also reached the callback, so none was dropped in
    // decoding.
    EXPECT_EQ(st->Captured, got.size());
    // The next case uses the same names; a leftover log or capture would satisfy its waits before
    // its own tcpdump is ready.
    unlink(file.c_str());
    unlink(log.c_str());
  }
}

}  // namespace
}  // namespace bm::capture
