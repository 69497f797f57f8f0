// The asynchronous worker of a connection: its timeout schedule, delivery
// of stuck data, close, and faults; run on a pool with manual time.
#include "tcp/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tcp/testing/packets.h"
#include "tcp/testing/recording_handler.h"

namespace bm::tcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Recorder;
using testing::Seg;
using testing::SegSpec;

class FakeOwner : public ConnectionOwner {
 public:
  explicit FakeOwner(WorkerPool& pool) : pool_(pool) {}
  void sendConnectionEvent(ConnectionState e) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  void removeConnection(const tcpConnection& /*conn*/) override { ++removals; }
  std::atomic<int32_t>& activeAsyncConns() override { return active; }
  const std::string& deviceName() const override { return device_; }
  WorkerPool& workerPool() override { return pool_; }

  std::mutex mu;
  std::vector<ConnectionState> events;
  std::atomic<int> removals{0};
  std::atomic<int32_t> active{0};

 private:
  WorkerPool& pool_;
  std::string device_ = "test0";
};

constexpr uint32_t kIsn = 0xFFFFFFF0u;  // requests straddle 2^32
constexpr uint32_t kAck = 7000;

capture::TcpPacket Req(uint32_t rel, std::string_view payload, int64_t ts) {
  return Seg(SegSpec{.seq = kIsn + rel, .ack = kAck, .payload = payload, .request = true, .tsMicros = ts});
}
capture::TcpPacket Rsp(uint32_t relAck, std::string_view payload, int64_t ts) {
  return Seg(
      SegSpec{.seq = 9000, .ack = kIsn + relAck, .payload = payload, .request = false, .tsMicros = ts});
}

class AsyncTest : public ::testing::Test {
 protected:
  AsyncTest() : pool_(2, /*manualTime=*/true), owner_(std::make_shared<FakeOwner>(pool_)) {}

  std::shared_ptr<tcpConnection> Open(testing::HandlerMode mode = testing::HandlerMode::kLines) {
    auto c =
        std::make_shared<tcpConnection>(1, std::make_unique<testing::RecordingHandler>(rec_, mode), owner_);
    c->setAsyncMode();
    return c;
  }
  void Queue(tcpConnection& c, const capture::TcpPacket& p) {
    ASSERT_TRUE(c.queuePacket(p));
    pool_.WaitIdle();
  }
  void Advance(std::chrono::milliseconds d) {
    pool_.AdvanceTime(d);
    pool_.WaitIdle();
  }
  std::size_t CallCount() { return rec_->Calls().size(); }
  std::vector<std::string> CallsFrom(std::size_t n) {
    std::vector<std::string> all = rec_->Calls();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())),
                                    all.end());
  }

  WorkerPool pool_;
  std::shared_ptr<FakeOwner> owner_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

TEST_F(AsyncTest, StuckRequestIsForcedOutAfterTheDoublingWaits) {
  auto c = Open();
  EXPECT_EQ(owner_->active.load(), 1);
  Queue(*c, Req(1, "GE", 100));  // the rest of the command never comes
  ASSERT_THAT(rec_->Calls(), ElementsAre("rsp@0 -", "reset", "req@100 'GE'=0"));
  EXPECT_EQ(c->workerWait(), 200ms);
  const std::size_t before = CallCount();
  for (auto wait : {200ms, 400ms, 800ms, 1600ms, 3200ms}) {
    Advance(wait - 1ms);
    EXPECT_EQ(c->workerWait(), wait);
    Advance(1ms);
    EXPECT_EQ(CallCount(), before) << "delivered after a wait of " << wait.count() << " ms";
  }
  EXPECT_EQ(c->workerWait(), 6400ms);
  Advance(6399ms);
  EXPECT_EQ(CallCount(), before);
  Advance(1ms);
  EXPECT_THAT(rec_->Calls(),
              ElementsAre("rsp@0 -", "reset", "req@100 'GE'=0", "req@100 'GE'=0", "req@100 -"));
  EXPECT_EQ(c->workerWait(), 0ms);
  c->close();
  pool_.WaitIdle();
  EXPECT_EQ(owner_->active.load(), 0);
}

TEST_F(AsyncTest, DataBehindAGapIsOfferedAfterTheFirstWait) {
  auto c = Open();
  Queue(*c, Req(1, "GE", 100));
  Queue(*c, Req(5, "a\n", 110));  // "T " at 3..4 is lost
  const std::size_t before = CallCount();
  Advance(200ms);  // two kept segments in one direction: one unforced offer
  EXPECT_THAT(CallsFrom(before), ElementsAre("req@100 'GE'=0"));
  EXPECT_EQ(c->workerWait(), 400ms);
  for (auto wait : {400ms, 800ms, 1600ms, 3200ms}) Advance(wait);
  EXPECT_EQ(CallCount(), before + 1);
  Advance(6400ms);
  EXPECT_THAT(CallsFrom(before + 1), ElementsAre("req@100 'GE'=0", "req@100 -", "req@0 'a\\n'=1"));
  c->close();
  pool_.WaitIdle();
}

TEST_F(AsyncTest, SlowCommandCompletedByTimeoutKeepsItsLatency) {
  auto c = Open();
  Queue(*c, Req(1, "GE", 100));
  Queue(*c, Req(3, "T\n", 150));
  Advance(200ms);  // the timeout hands the complete command to the decoder
  EXPECT_EQ(rec_->Calls().back(), "req@150 'GET\\n'=1");
  Queue(*c, Rsp(5, "ok\n", 700150));  // the reply comes 700 ms later
  c->close();
  pool_.WaitIdle();
  EXPECT_THAT(rec_->Events(), ElementsAre("GET:700000"));
}

TEST_F(AsyncTest, CloseReturnsAtOnceAndTheWorkerFinishes) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  struct Blocking : testing::RecordingHandler {
    using RecordingHandler::RecordingHandler;
    std::function<void()> hook;
    SessionAnswer OnBytes(const ByteOffer& o) override {
      if (hook) hook();
      return RecordingHandler::OnBytes(o);
    }
  };
  auto h = std::make_unique<Blocking>(rec_, testing::HandlerMode::kLines);
  h->hook = [&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto c = std::make_shared<tcpConnection>(1, std::move(h), owner_);
  c->setAsyncMode();
  ASSERT_TRUE(c->queuePacket(Req(1, "A\n", 100)));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  c->close();  // the worker is inside the handler: close must not wait for it
  EXPECT_EQ(c->syncStatus(), SyncStatus::kClosing);
  EXPECT_FALSE(c->queuePacket(Req(3, "B\n", 200)));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  pool_.WaitIdle();
  EXPECT_EQ(c->syncStatus(), SyncStatus::kClosed);
  EXPECT_EQ(rec_->Calls().back(), "clear");
  EXPECT_EQ(owner_->active.load(), 0);
}

TEST_F(AsyncTest, FaultEndsOnlyThisConnection) {
  struct Throwing : testing::RecordingHandler {
    using RecordingHandler::RecordingHandler;
    SessionAnswer OnBytes(const ByteOffer& o) override {
      if (o.dir == Dir::kRequest) throw std::runtime_error("decoder bug");
      return {};
    }
  };
  auto c = std::make_shared<tcpConnection>(1, std::make_unique<Throwing>(rec_, testing::HandlerMode::kLines),
                                           owner_);
  c->setAsyncMode();
  Queue(*c, Req(1, "A\n", 100));
  EXPECT_EQ(owner_->removals.load(), 1);
  EXPECT_EQ(c->syncStatus(), SyncStatus::kClosed);
  EXPECT_EQ(rec_->Calls().back(), "clear");
  EXPECT_EQ(owner_->active.load(), 0);
  EXPECT_FALSE(c->queuePacket(Req(3, "B\n", 200)));  // discarded, never blocks
  c->close();                                        // nothing more to do
  pool_.WaitIdle();
  EXPECT_EQ(owner_->active.load(), 0);
}

TEST_F(AsyncTest, StopDecodingFlagsTheConnection) {
  auto c = Open(testing::HandlerMode::kStop);
  Queue(*c, Req(1, "TLS", 100));
  EXPECT_EQ(c->syncStatus(), SyncStatus::kAsyncStopped);
  EXPECT_THAT(owner_->events, ElementsAre(ConnectionState::kEncrypted));
  EXPECT_EQ(c->workerWait(), 0ms);
  c->close();
  pool_.WaitIdle();
  EXPECT_EQ(rec_->Calls().back(), "clear");
  EXPECT_NE(rec_->Calls()[rec_->Calls().size() - 2], "rsp@0 -");  // no flush after stop
}

TEST(SyncTest, SinglesAreNotCopiedAndCloseFlushes) {
  auto rec = std::make_shared<Recorder>();
  tcpConnection c(1, std::make_unique<testing::RecordingHandler>(rec, testing::HandlerMode::kLines), nullptr);
  // A borrowed request consumed at once leaves nothing behind; one that is
  // kept is saved, so the capture buffer may change under it.
  std::string buf = "GE";
  capture::TcpPacket p = Req(1, "", 100);
  p.SetPayload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  PushResult r = c.pushPacket(p);
  EXPECT_TRUE(r.kept);
  ASSERT_EQ(c.request.size(), 1u);
  EXPECT_TRUE(c.request.packets[0].Saved);
  buf = "XX";
  c.pushPacket(Req(3, "T\n", 110));
  c.close();
  EXPECT_EQ(c.syncStatus(), SyncStatus::kClosed);
  EXPECT_THAT(rec->Calls(),
              ElementsAre("rsp@0 -", "reset", "req@100 'GE'=0", "req@110 'GET\\n'=1", "rsp@0 -", "clear"));
  c.close();  // idempotent
  EXPECT_EQ(rec->Calls().size(), 6u);
}

TEST(SyncTest, FaultsWhileClosingWithoutAnOwnerAreCaught) {
  // A connection used on its own (no sniffer owns it): a handler fault in
  // the closing flush and in the clear is logged and the connection closes.
  struct Throwing : testing::RecordingHandler {
    using RecordingHandler::RecordingHandler;
    SessionAnswer OnBytes(const ByteOffer& o) override {
      if (o.dir == Dir::kRequest && o.ts == capture::PacketTime{}) throw std::runtime_error("decoder bug");
      return RecordingHandler::OnBytes(o);
    }
    void OnClear() override { throw std::runtime_error("clear bug"); }
  };
  auto rec = std::make_shared<Recorder>();
  tcpConnection c(1, std::make_unique<Throwing>(rec, testing::HandlerMode::kLines), nullptr);
  c.pushPacket(Req(1, "GE", 100));
  ASSERT_EQ(c.request.size(), 1u);
  c.close();
  EXPECT_EQ(c.syncStatus(), SyncStatus::kClosed);
  EXPECT_TRUE(c.request.empty());
}

// A decoder may ask to stop on either side of the conversation.
TEST(SyncTest, StopAnsweredToAResponse) {
  struct StopOnReply : testing::RecordingHandler {
    using RecordingHandler::RecordingHandler;
    SessionAnswer OnBytes(const ByteOffer& o) override {
      const SessionAnswer a = RecordingHandler::OnBytes(o);
      return o.dir == Dir::kResponse ? SessionAnswer::Stop() : a;
    }
  };
  auto rec = std::make_shared<Recorder>();
  tcpConnection c(1, std::make_unique<StopOnReply>(rec, testing::HandlerMode::kLines), nullptr);
  EXPECT_FALSE(c.pushPacket(Req(1, "A\n", 100)).stopDecoding);
  const PushResult r = c.pushPacket(Rsp(3, "\x15\x03", 150));
  EXPECT_TRUE(r.stopDecoding);
  EXPECT_FALSE(r.kept);
  EXPECT_TRUE(c.response.empty());
  c.flagEncryptedConnection();
  EXPECT_EQ(c.syncStatus(), SyncStatus::kSyncStopped);
}

// A connection entry whose client reconnected unseen (no FIN, no SYN) with a
// lower initial sequence number: its requests first look like old
// retransmissions and are ignored, but only for a bounded run, after which
// the new byte stream is followed.
TEST(SyncTest, StaleSequenceNumbersAreDistrustedAfterARun) {
  auto rec = std::make_shared<Recorder>();
  tcpConnection c(1, std::make_unique<testing::RecordingHandler>(rec, testing::HandlerMode::kLines), nullptr);
  c.pushPacket(Req(1000001, "A\n", 100));
  c.pushPacket(Rsp(1000003, "ok\n", 150));
  ASSERT_THAT(rec->Events(), ElementsAre("A:50"));
  // The new connection's bytes lie "before" the old ones.
  uint32_t rel = 1;
  int ignored = 0;
  for (int i = 0; i < 40; ++i, rel += 2) {
    const std::size_t before = rec->Calls().size();
    c.pushPacket(Req(rel, "B\n", 200 + i));
    if (rec->Calls().size() == before) ++ignored;
    c.pushPacket(Rsp(rel + 2, "ok\n", 201 + i));
  }
  // Requests and their replies both count: 16 exchanges make the run of 32.
  EXPECT_EQ(ignored, 16);
  EXPECT_EQ(rec->Events().size(), 1u + 24u);  // A, then the B commands after the resync
}

}  // namespace
}  // namespace bm::tcp
