#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/signal.h"
#include "base/task.h"

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(Channel, CloseDrainsThenReportsClosed) {
  Channel<int> ch(4);
  EXPECT_TRUE(ch.Put(1));
  EXPECT_EQ(ch.Offer(2), OfferResult::kOk);
  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.Put(3));
  EXPECT_EQ(ch.Offer(3), OfferResult::kClosed);
  EXPECT_EQ(ch.Take(), 1);
  EXPECT_EQ(ch.Take(), 2);
  EXPECT_EQ(ch.Take(), std::nullopt);
}

TEST(Channel, OfferWhenFullAndCloseWakesBlockedPutter) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.Offer(1), OfferResult::kOk);
  EXPECT_EQ(ch.Offer(2), OfferResult::kFull);
  bool put_result = true;
  Task putter = Task::Go("putter", [&] { put_result = ch.Put(3); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  putter.Join();
  EXPECT_FALSE(put_result);
}

TEST(Channel, TakeForTimesOut) {
  Channel<int> ch(1);
  int v = 0;
  EXPECT_EQ(ch.TakeFor(v, 10ms), TakeStatus::kTimeout);
  ch.Put(7);
  EXPECT_EQ(ch.TakeFor(v, 10ms), TakeStatus::kValue);
  EXPECT_EQ(v, 7);
  ch.Close();
  EXPECT_EQ(ch.TakeFor(v, 10ms), TakeStatus::kClosed);
}

TEST(Select, FairAcrossBusyChannels) {
  Channel<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.Put(i);
    b.Put(i);
  }
  int from_a = 0, from_b = 0;
  Select sel;
  sel.Recv(a, [&](std::optional<int>) { ++from_a; }).Recv(b, [&](std::optional<int>) { ++from_b; });
  for (int i = 0; i < 1000; ++i) sel.Wait();
  EXPECT_EQ(from_a, 500);
  EXPECT_EQ(from_b, 500);
}

TEST(Select, WakesOnPutFromAnotherThreadAndOnClose) {
  Channel<int> a(1);
  CloseSignal done;
  std::optional<int> got;
  bool closed_seen = false;
  Select sel;
  sel.Recv(a, [&](std::optional<int> v) { got = v; })
      .Recv(done.channel(), [&](std::optional<CloseSignal::Unit>) { closed_seen = true; });
  EXPECT_FALSE(sel.WaitFor(10ms));
  Task t = Task::Go("producer", [&] {
    std::this_thread::sleep_for(10ms);
    a.Put(5);
  });
  sel.Wait();
  EXPECT_EQ(got, 5);
  t.Join();
  Task closer = Task::Go("closer", [&] { done.Close(); });
  sel.Wait();
  EXPECT_TRUE(closed_seen);
}

TEST(Task, FaultIsCaughtAtTop) {
  std::string seen;
  SetFaultHandler([&](std::string_view task, std::string_view what) {
    seen = std::string(task) + ": " + std::string(what);
  });
  Task t = Task::Go("faulty", [] { Panic("boom"); });
  t.Join();
  SetFaultHandler(nullptr);
  EXPECT_EQ(seen, "faulty: boom");
}

}  // namespace
}  // namespace bm
