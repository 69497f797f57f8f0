/*
 * Drives a TcpConnectionSniffer with hand-built TCP segments and checks what comes out of it:
 * connection events, SYN-to-answer times, handler calls, byte counts and the state left after Run.
 * Client and Server build the segments, a replay generator delivers them, and Harness wires that
 * generator to a sniffer along with a recorder, two queues and an exit signal. Tests with a fixed
 * segment list call Run on the test thread and inspect the results once it returns. Tests that
 * must act during the capture run it on a second thread, feed segments one by one, and close the
 * feed or break the loop before joining.
 */
#include "tcp/sniffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "tcp/testing/packets.h"
#include "tcp/testing/recording_handler.h"
#include "tcp/testing/replay_generator.h"

namespace bm::tcp {
namespace {

using namespace std::chrono_literals;
using capture::kTcpAck;
using capture::kTcpFin;
using capture::kTcpPsh;
using capture::kTcpSyn;
using ::testing::ElementsAre;
using testing::Recorder;
using testing::Seg;
using testing::SegSpec;

capture::IpAddr Ip(std::string_view text) { return capture::IpAddr::Parse(text); }

const TcpAddr kServer{Ip("10.0.0.2"), 6379};
// A SYN takes one sequence number, so the first payload byte on each side is ISN + 1. After the
// client sends "A\n" from kC + 1, its next byte is kC + 3.
constexpr uint32_t kC = 1000;  // client ISN
constexpr uint32_t kS = 5000;  // server ISN

// The default flags suit a data segment; openings, bare ACKs and FINs pass their own. Time is in
// microseconds.
capture::TcpPacket Client(uint32_t seq, uint32_t ack, std::string_view payload, int64_t us,
                          uint16_t flags = kTcpAck | kTcpPsh, uint16_t port = 40000) {
  return Seg(SegSpec{.seq = seq,
                     .ack = ack,
                     .payload = payload,
                     .request = true,
                     .flags = flags,
                     .tsMicros = us,
                     .clientPort = port});
}
// The port is still the client's, so a reply belongs to the same connection as a Client segment
// when both use the same port value.
capture::TcpPacket Server(uint32_t seq, uint32_t ack, std::string_view payload, int64_t us,
                          uint16_t flags = kTcpAck | kTcpPsh, uint16_t port = 40000) {
  return Seg(SegSpec{.seq = seq,
                     .ack = ack,
                     .payload = payload,
                     .request = false,
                     .flags = flags,
                     .tsMicros = us,
                     .clientPort = port});
}

// Takes only what is queued now, without waiting, so a complete list needs Run to have returned
// first.
std::vector<ConnectionState> Drain(Channel<ConnectionState>& ch) {
  std::vector<ConnectionState> out;
  ConnectionState e;
  while (ch.TryTake(e) == TakeStatus::kValue) out.push_back(e);
  return out;
}

// Holds one sniffer and everything it reports to. The recorder and queues are shared pointers, so
// tests can read them after Run has closed the connections.
struct Harness {
  // Without packets the generator is left with an open feed: the test must run the sniffer on
  // another thread and end the capture itself. An empty factory selects the recording one. The
  // body can already use rec, events and the rest, because the member initialisers run before it.
  explicit Harness(std::vector<capture::TcpPacket> packets = {}, CapSyncMode mode = CapSyncMode::kSync,
                   const TcpConnectionHandlerFactory& factory = {})
      : gen(packets.empty() ? std::make_shared<testing::ReplayGenerator>()
                            : std::make_shared<testing::ReplayGenerator>(std::move(packets))) {
    sniffer = TcpConnectionSniffer::New(gen, "test0", {kServer},
                                        factory ? factory : testing::RecordingFactory(rec));
    sniffer->syncMode = mode;
    sniffer->ConnectionEvent = events;
    sniffer->synResponseChan = synTimes;
    sniffer->exitedCh = exited;
  }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<testing::ReplayGenerator> gen;
  // Must hold every event of a test that calls Run on its own thread, since nothing drains the
  // queue until Run returns and a full queue makes the capture thread wait.
  std::shared_ptr<Channel<ConnectionState>> events = std::make_shared<Channel<ConnectionState>>(64);
  std::shared_ptr<Channel<std::chrono::nanoseconds>> synTimes =
      std::make_shared<Channel<std::chrono::nanoseconds>>(64);
  std::shared_ptr<CloseSignal> exited = std::make_shared<CloseSignal>();
  std::shared_ptr<TcpConnectionSniffer> sniffer;
};

std::vector<std::chrono::nanoseconds> Times(Channel<std::chrono::nanoseconds>& ch) {
  std::vector<std::chrono::nanoseconds> out;
  std::chrono::nanoseconds t;
  while (ch.TryTake(t) == TakeStatus::kValue) out.push_back(t);
  return out;
}

TEST(KeysTest, EndpointKeys) {
  EXPECT_EQ(endpointKey(Ip("10.0.0.1"), 6379), endpointKey(Ip("::ffff:10.0.0.1"), 6379));
  EXPECT_EQ(endpointKey(Ip("10.0.0.1"), 6379), (uint64_t{0x0100000A} << 16) | 6379);
  // The fold: byte 0 of the address is the most significant of the 48 bits.
  std::array<uint8_t, 16> b{};
  // Bytes 1 to 16 are all different, so a fold that mixes in the wrong byte gives a different
  // result.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i + 1);
  const uint64_t h = ipv6hash48(b);
  EXPECT_EQ(h >> 40, uint64_t{1 ^ 7 ^ 11});
  EXPECT_EQ((h >> 32) & 0xFF, uint64_t{2 ^ 8 ^ 12});
  EXPECT_EQ((h >> 24) & 0xFF, uint64_t{3 ^ 9 ^ 13});
  EXPECT_EQ((h >> 16) & 0xFF, uint64_t{4 ^ 10 ^ 14});
  // The two lowest bytes of the fold add a pair of address bytes before the XOR, where the upper
  // four take a single byte.
  EXPECT_EQ((h >> 8) & 0xFF, uint64_t{5 ^ ((7 + 8) & 0xFF) ^ 15});
  EXPECT_EQ(h & 0xFF, uint64_t{6 ^ ((9 + 10) & 0xFF) ^ 16});
  // 0xF0 + 0x20 is 0x110, of which only 0x10 may remain; a carry would spill into the neighbouring
  // byte of the hash.
  b[6] = 0xF0;
  b[7] = 0x20;  // the sums wrap at 256
  EXPECT_EQ((ipv6hash48(b) >> 8) & 0xFF, uint64_t{5 ^ 0x10 ^ 15});
  EXPECT_EQ(endpointKey(Ip("::1"), 6379), (ipv6hash48(Ip("::1").bytes) << 16) | 6379);

  capture::TcpPacket req = Client(1, 1, "x", 0);
  capture::TcpPacket rsp = Server(1, 1, "x", 0);
  // A reply's destination must give the same key as the request's source, or the two directions
  // would not meet in one table entry.
  EXPECT_EQ(srcKey(req), dstKey(rsp));
  EXPECT_EQ(dstKey(req), endpointKey(kServer.IP, kServer.Port));
}

TEST(SnifferTest, SynToFirstServerPayload) {
  constexpr int64_t t0 = 1700000000000000;
  Harness h({Client(kC, 0, "", t0, kTcpSyn), Server(kS, kC + 1, "", t0 + 1000, kTcpSyn | kTcpAck),
             Client(kC + 1, kS + 1, "", t0 + 1500, kTcpAck),
             Server(kS + 1, kC + 1, "+greeting\r\n", t0 + 3000),  // the server speaks first
             Client(kC + 1, kS + 12, "A\n", t0 + 4000)});
  h.sniffer->Run(10);
  // Counted from the SYN at t0 to the greeting at t0 + 3000 microseconds. The SYN-ACK at 1000
  // carries no payload and does not stop the clock.
  EXPECT_THAT(Times(*h.synTimes), ElementsAre(3ms));
  // Closing the connection at the end of Run adds no event of its own.
  EXPECT_THAT(Drain(*h.events), ElementsAre(ConnectionState::kOpenSyn));
}

TEST(SnifferTest, AnyAddressBindingMatchesItsPortOnEveryAddress) {
  // The same exchange to 10.0.0.2:6379, with bindings to any address: the
  // port decides, on IPv4 and IPv6 alike; another port is not the server.
  for (const char* any : {"0.0.0.0", "::"}) {
    auto rec = std::make_shared<Recorder>();
    auto gen = std::make_shared<testing::ReplayGenerator>(std::vector<capture::TcpPacket>{
        Client(kC + 1, kS + 1, "A\n", 100), Server(kS + 1, kC + 3, "ok\n", 200)});
    auto sniffer =
        TcpConnectionSniffer::New(gen, "test0", {TcpAddr{Ip(any), 6379}}, testing::RecordingFactory(rec));
    sniffer->Run(10);
    // The first two calls come from opening the connection and the last two from closing it at the
    // end of Run; the two segments lie between.
    EXPECT_THAT(rec->Calls(),
                ElementsAre("rsp@0 -", "reset", "req@100 'A\\n'=1", "rsp@200 'ok\\n'=1", "rsp@0 -", "clear"))
        << any;
  }
  auto rec = std::make_shared<Recorder>();
  auto gen = std::make_shared<testing::ReplayGenerator>(
      std::vector<capture::TcpPacket>{Client(kC + 1, kS + 1, "A\n", 100)});
  auto sniffer =
      TcpConnectionSniffer::New(gen, "test0", {TcpAddr{Ip("0.0.0.0"), 6380}}, testing::RecordingFactory(rec));
  sniffer->Run(10);
  EXPECT_TRUE(rec->Calls().empty());
}
TEST(SnifferTest, ClientSpeaksFirstGivesNoSynTime) {
  constexpr int64_t t0 = 1700000000000000;
  Harness h({Client(kC, 0, "", t0, kTcpSyn), Server(kS, kC + 1, "", t0 + 1000, kTcpSyn | kTcpAck),
             Client(kC + 1, kS + 1, "A\n", t0 + 2000), Server(kS + 1, kC + 3, "ok\n", t0 + 3000)});
  // The client's payload at 2 ms comes before any from the server, so the later reply is not
  // timed.
  h.sniffer->Run(10);
  EXPECT_TRUE(Times(*h.synTimes).empty());
}

TEST(SnifferTest, OpeningsAndUntrackedSegments) {
  Harness h({Server(kS + 1, kC + 1, "ok\n", 100, kTcpAck | kTcpPsh, 40001),  // a reply: no connection
             Client(kC + 1, kS + 1, "", 200, kTcpAck, 40002),                // no payload: none either
             Client(kC + 1, kS + 1, "A\n", 300, kTcpAck | kTcpPsh, 40003)});
  // The counters are process-wide and other tests add to them, so only the differences can be
  // checked.
  const auto [toBefore, fromBefore] = GetGlobalStats();
  h.sniffer->Run(10);
  EXPECT_THAT(Drain(*h.events), ElementsAre(ConnectionState::kOpenNoSyn));
  EXPECT_TRUE(Times(*h.synTimes).empty());
  const auto [to, from] = GetGlobalStats();
  // Each segment counts 40 header bytes plus its payload. The bare ACK from port 40002 is included
  // although it opened no connection.
  EXPECT_EQ(to - toBefore, 40u + 40u + 2u);
  EXPECT_EQ(from - fromBefore, 40u + 3u);
  EXPECT_THAT(h.rec->Calls(), ElementsAre("rsp@0 -", "reset", "req@300 'A\\n'=1", "rsp@0 -", "clear"));
}

TEST(SnifferTest, Ipv6Connection) {
  auto gen = std::make_shared<testing::ReplayGenerator>();
  auto rec = std::make_shared<Recorder>();
  auto sniffer =
      TcpConnectionSniffer::New(gen, "test6", {TcpAddr{Ip("fd00::2"), 6379}}, testing::RecordingFactory(rec));
  sniffer->syncMode = CapSyncMode::kSync;
  std::thread run([&] { sniffer->Run(10); });
  // Client and Server build IPv4 segments; SetAddresses then swaps in the IPv6 pair, reversed for
  // the reply.
  capture::TcpPacket p = Client(kC + 1, kS + 1, "A\n", 100);
  const std::array<uint8_t, 16> c = Ip("fd00::1").bytes, s = Ip("fd00::2").bytes;
  p.SetAddresses(c, s);
  ASSERT_FALSE(p.IsIPv4);
  gen->feed().Put(p);
  capture::TcpPacket r = Server(kS + 1, kC + 3, "ok\n", 150);
  r.SetAddresses(s, c);
  gen->feed().Put(r);
  gen->feed().Close();
  run.join();
  // The request at 100 and the reply at 150 give 50 microseconds, which shows both directions
  // reached the same connection.
  EXPECT_THAT(rec->Events(), ElementsAre("A:50"));
}

TEST(SnifferTest, StatsWhileRunningAndEofAfter) {
  Harness h;
  std::thread run([&] { h.sniffer->Run(10); });
  h.gen->feed().Put(Client(kC + 1, kS + 1, "A\n", 100));
  while (h.sniffer->connectionCount() == 0) std::this_thread::sleep_for(1ms);
  Result<capture::Stat> st = h.sniffer->GetPacketStats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->ConnTracked, 1u);
  EXPECT_TRUE(TakeRequestSeen());
  // The first call cleared the flag, and no further payload has arrived.
  EXPECT_FALSE(TakeRequestSeen());
  // The feed is still open, so breaking the loop is what lets Run return and the join finish.
  nukeAllSniffers();
  run.join();
  EXPECT_TRUE(h.exited->closed());
  EXPECT_TRUE(h.gen->closed());
  Result<capture::Stat> after = h.sniffer->GetPacketStats();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().is_eof());
  EXPECT_EQ(h.sniffer->connectionCount(), 0u);
}

TEST(SnifferTest, InvalidCapacityEndsAtOnce) {
  // The limit is taken as 32 bits: -1 becomes 2^32 - 1 and 2^32 becomes 0, so all three values are
  // refused.
  for (int64_t maxConn : {int64_t{0}, int64_t{-1}, int64_t{1} << 32}) {
    Harness h({Client(kC + 1, kS + 1, "A\n", 100)});
    h.sniffer->Run(maxConn);
    // The source is closed and the exit signalled even though no segment was read.
    EXPECT_EQ(h.gen->delivered(), 0u) << maxConn;
    EXPECT_TRUE(h.gen->closed());
    EXPECT_TRUE(h.exited->closed());
    EXPECT_TRUE(h.rec->Calls().empty());
  }
}

TEST(SnifferTest, FaultOnTheCaptureThreadEndsTheSniffer) {
  struct Throwing : testing::RecordingHandler {
    using RecordingHandler::RecordingHandler;
    SessionAnswer OnBytes(const ByteOffer& o) override {
      // The size includes the newline, so "BAD\n" throws while "A\n" and "C\n" pass.
      if (o.dir == Dir::kRequest && o.size() == 4) throw std::runtime_error("decoder bug");
      return RecordingHandler::OnBytes(o);
    }
  };
  auto rec = std::make_shared<Recorder>();
  // Both connections share one recorder; the h1 and h2 prefixes tell their calls apart.
  rec->prefixIds = true;
  Harness h({Client(kC + 1, kS + 1, "A\n", 100, kTcpAck | kTcpPsh, 40001),
             Client(kC + 1, kS + 1, "BAD\n", 200, kTcpAck | kTcpPsh, 40002),
             Client(kC + 3, kS + 1, "C\n", 300, kTcpAck | kTcpPsh, 40001)},
            CapSyncMode::kSync, [rec]() -> std::unique_ptr<TcpConnectionHandler> {
              return std::make_unique<Throwing>(rec, testing::HandlerMode::kLines);
            });
  h.sniffer->Run(10);
  // The third segment belongs to the healthy first connection, yet it is not delivered: a fault in
  // one handler stops the whole capture.
  EXPECT_EQ(h.gen->delivered(), 2u);  // nothing after the fault
  EXPECT_TRUE(h.exited->closed());
  EXPECT_TRUE(h.gen->closed());
  // Both connections were closed on the way out.
  std::vector<std::string> calls = rec->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "h1:clear"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "h2:clear"), 1);
}

TEST(SnifferTest, FinFromEitherSideAndEviction) {
  Harness h({Client(kC + 1, kS + 1, "A\n", 100, kTcpAck | kTcpPsh, 40001),
             Server(kS + 1, kC + 3, "", 150, kTcpFin | kTcpAck, 40001),
             Client(kC + 1, kS + 1, "B\n", 200, kTcpAck | kTcpPsh, 40002),
             Client(kC + 1, kS + 1, "C\n", 300, kTcpAck | kTcpPsh, 40003),
             Client(kC + 3, kS + 1, "", 400, kTcpFin | kTcpAck, 40003)});
  // With room for one connection, the FIN on 40001 frees the slot, so 40002 opens without an
  // eviction. 40002 is still open when 40003 arrives, so it is evicted, and its close is reported
  // before the new opening.
  h.sniffer->Run(1);
  EXPECT_THAT(Drain(*h.events), ElementsAre(ConnectionState::kOpenNoSyn, ConnectionState::kCloseFin,
                                            ConnectionState::kOpenNoSyn, ConnectionState::kCloseLru,
                                            ConnectionState::kOpenNoSyn, ConnectionState::kCloseFin));
}

// A worker that ends by a fault removes its own entry only while the table
// still maps the key to it: here a new connection with the same key has
// taken the place.
TEST(SnifferTest, FaultedWorkerLeavesItsSuccessorAlone) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  struct Gated : testing::RecordingHandler {
    using RecordingHandler::RecordingHandler;
    std::function<void()> gate;
    SessionAnswer OnBytes(const ByteOffer& o) override {
      if (gate && o.dir == Dir::kRequest) {
        // Moved to a local first, so the handler gives up its gate before blocking in it.
        auto g = std::move(gate);
        g();
        throw std::runtime_error("decoder bug");
      }
      return RecordingHandler::OnBytes(o);
    }
  };
  auto rec = std::make_shared<Recorder>();
  int made = 0;
  auto factory = [&]() -> std::unique_ptr<TcpConnectionHandler> {
    auto g = std::make_unique<Gated>(rec, testing::HandlerMode::kLines);
    // Only the first handler gets a gate; the successor's must run normally.
    if (made++ == 0) {
      g->gate = [&] {
        std::unique_lock<std::mutex> lock(mu);
        entered = true;
        cv.notify_all();
        // The wait releases mu, which lets the test thread see entered and later set release.
        cv.wait(lock, [&] { return release; });
      };
    }
    return g;
  };
  // Asynchronous mode is essential: on the capture thread the gate would block the FIN and the SYN
  // that follow.
  Harness h({}, CapSyncMode::kAsync, factory);
  std::thread run([&] { h.sniffer->Run(10); });
  h.gen->feed().Put(Client(kC + 1, kS + 1, "A\n", 100));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // The first connection's worker is stuck in its handler; a FIN ends it in
  // the table and a new connection with the same key is created.
  h.gen->feed().Put(Client(kC + 3, kS + 1, "", 150, kTcpFin | kTcpAck));
  h.gen->feed().Put(Client(kC + 10, 0, "", 200, kTcpSyn));
  // The starting value only has to differ from kOpenSyn. The loop also consumes the first
  // connection's open and close events.
  for (ConnectionState e = ConnectionState::kOpenNoSyn; e != ConnectionState::kOpenSyn;) {
    h.events->TakeFor(e, 10ms);  // until the successor's open.syn
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  while (h.sniffer->activeAsyncConns().load() > 1) std::this_thread::sleep_for(1ms);
  // Had the faulted worker erased the entry by key alone, the successor would be gone and the
  // count would be 0.
  EXPECT_EQ(h.sniffer->connectionCount(), 1u);
  h.gen->feed().Close();
  run.join();
  EXPECT_EQ(h.sniffer->activeAsyncConns().load(), 0);
}

// The capture thread never waits on a full event queue while holding the
// table lock: other users of the lock go on.
TEST(SnifferTest, FullEventQueueDoesNotHoldTheLock) {
  Harness h;
  // Replaced before Run starts, so that a single event fills the queue.
  h.sniffer->ConnectionEvent = std::make_shared<Channel<ConnectionState>>(1);
  std::thread run([&] { h.sniffer->Run(1); });
  h.gen->feed().Put(Client(kC + 1, kS + 1, "A\n", 100, kTcpAck | kTcpPsh, 40001));  // fills the queue
  h.gen->feed().Put(Client(kC + 1, kS + 1, "B\n", 200, kTcpAck | kTcpPsh, 40002));  // eviction: waits
  while (h.gen->feed().size() > 0) std::this_thread::sleep_for(1ms);
  // An empty feed shows only that the second segment was taken; the pause gives the capture thread
  // time to reach the full queue.
  std::this_thread::sleep_for(20ms);
  // Would hang here if the capture thread held the table lock while waiting.
  EXPECT_TRUE(h.sniffer->GetPacketStats().ok());
  GetGlobalStats();
  std::vector<ConnectionState> got;
  // Each event taken makes room for the next, which lets the blocked capture thread move on.
  while (got.size() < 3) {
    ConnectionState e;
    if (h.sniffer->ConnectionEvent->TakeFor(e, 10ms) == TakeStatus::kValue) got.push_back(e);
  }
  EXPECT_THAT(
      got, ElementsAre(ConnectionState::kOpenNoSyn, ConnectionState::kCloseLru, ConnectionState::kOpenNoSyn));
  h.gen->feed().Close();
  run.join();
}

TEST(SnifferTest, CapSyncModeNames) {
  EXPECT_EQ(*ParseCapSyncMode("sync"), CapSyncMode::kSync);
  EXPECT_EQ(*ParseCapSyncMode("async"), CapSyncMode::kAsync);
  EXPECT_EQ(*ParseCapSyncMode("auto"), CapSyncMode::kAuto);
  // An unknown name is an error, not a silent fall back to a default mode.
  EXPECT_FALSE(ParseCapSyncMode("fast").ok());
}

}  // namespace
}  // namespace bm::tcp
