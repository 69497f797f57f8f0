#include "ticker/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bm::ticker {
namespace {

using namespace std::chrono_literals;

TimePoint At(std::chrono::nanoseconds since_epoch) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since_epoch));
}

// A ticker on a manual clock that starts 300 ms into second 1000.
class ManualTicker : public ::testing::Test {
 protected:
  void StartTicker(Duration period, Duration phase) { ticker_ = New(period, phase, clock_); }

  // Moves the clock to the ticker's next deadline plus `late` and waits until
  // the ticker has delivered that tick and sleeps again.
  TimePoint Tick(Duration late = 0ns) {
    const TimePoint deadline = clock_->AwaitSleeper();
    clock_->Set(deadline + std::chrono::duration_cast<TimePoint::duration>(late));
    return clock_->AwaitSleeper();
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(At(1000s + 300ms));
  std::shared_ptr<Ticker> ticker_;
};

TEST_F(ManualTicker, AlignsToWholeSecondsWithoutDrift) {
  StartTicker(1s, 1s);
  auto sub = ticker_->Subscribe("SampleMetrics");
  Channel<TimePoint>& ch = sub->C();

  EXPECT_EQ(clock_->AwaitSleeper(), At(1001s));
  EXPECT_EQ(Tick(), At(1002s));
  EXPECT_EQ(ch.Take(), At(1001s));  // the immediate tick once aligned

  // A wake-up 700 ms late delivers late but keeps the next tick on the grid.
  EXPECT_EQ(Tick(700ms), At(1003s));
  EXPECT_EQ(ch.Take(), At(1002s + 700ms));
  // Woken 2.5 s late: the ticks in between are skipped, not replayed.
  EXPECT_EQ(Tick(2500ms), At(1006s));
  EXPECT_EQ(ch.Take(), At(1005s + 500ms));
  EXPECT_EQ(ticker_->DroppedDetails().at("ticker"), 0u);
}

TEST_F(ManualTicker, OffsetPhaseAndUnalignedTicker) {
  StartTicker(1s, 250ms);
  EXPECT_EQ(clock_->AwaitSleeper(), At(1001s + 250ms));
  EXPECT_EQ(Tick(), At(1002s + 250ms));

  // Phase exactly reached at start: no sleep, the immediate tick comes first.
  auto clock2 = std::make_shared<ManualClock>(At(1000s + 250ms));
  auto aligned = New(1s, 250ms, clock2);
  EXPECT_EQ(clock2->AwaitSleeper(), At(1001s + 250ms));

  // A negative phase: ticks one period after the start, no immediate tick.
  auto clock3 = std::make_shared<ManualClock>(At(1000s + 300ms));
  auto free_running = New(1s, -1ns, clock3);
  auto sub = free_running->Subscribe("s");
  Channel<TimePoint>& ch = sub->C();
  EXPECT_EQ(clock3->AwaitSleeper(), At(1001s + 300ms));
  EXPECT_EQ(ch.size(), 0u);
  clock3->Set(At(1001s + 900ms));
  EXPECT_EQ(clock3->AwaitSleeper(), At(1002s + 300ms));
  EXPECT_EQ(ch.Take(), At(1001s + 900ms));
}

TEST_F(ManualTicker, SlowSubscriberGetsNewestTickAndCountsLosses) {
  StartTicker(1s, 1s);
  auto slow = ticker_->Subscribe("slow");
  auto idle = ticker_->Subscribe("idle");  // never asks for its queue
  Channel<TimePoint>& ch = slow->C();

  Tick();  // 1001
  Tick();  // 1002
  Tick();  // 1003
  EXPECT_EQ(ch.Take(), At(1003s));
  Tick();  // 1004
  EXPECT_EQ(ch.Take(), At(1004s));

  auto details = ticker_->DroppedDetails();
  EXPECT_EQ(details.at("slow"), 2u);
  EXPECT_EQ(details.at("idle"), 0u);
  EXPECT_EQ(details.at("ticker"), 2u);
  EXPECT_EQ(idle->C().size(), 0u);

  // The same name again: the old queue is closed, its losses carried over.
  auto again = ticker_->Subscribe("slow");
  EXPECT_FALSE(ch.Take().has_value());
  EXPECT_EQ(ticker_->DroppedDetails().at("slow"), 2u);
  slow->Unsubscribe();  // the old one leaving does not remove the new one
  EXPECT_EQ(ticker_->DroppedDetails().count("slow"), 1u);
  Tick();
  EXPECT_EQ(again->C().size(), 0u);  // not started before that tick
  Tick();
  EXPECT_EQ(again->C().Take(), At(1006s));
}

TEST_F(ManualTicker, StopIsABarrierForSubscribers) {
  StartTicker(1s, 1s);
  auto a = ticker_->Subscribe("a");
  auto dry = ticker_->DrySubscribe("sniffer.Run.eth0");
  EXPECT_TRUE(dry->C().closed());
  Channel<TimePoint>& ch = a->C();
  Tick();
  EXPECT_EQ(ch.Take(), At(1001s));

  EXPECT_EQ(ticker_->String(),
            "slotick.ticker{subscribers:{a(chClosed:false),sniffer.Run.eth0(chClosed:true)}, "
            "stopChClosed:false, finishChClosed:false, dropped:0}");

  ticker_->Stop();
  ticker_->Stop();
  EXPECT_FALSE(ch.Take().has_value());  // the loop closes the queues
  EXPECT_FALSE(ticker_->FinishCh().closed());

  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C().closed());
  a->Unsubscribe();
  a->Unsubscribe();
  late->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().closed());  // the dry subscriber holds it
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, std::uint64_t>{{"sniffer.Run.eth0", 0}, {"ticker", 0}}));
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().closed());
  EXPECT_EQ(ticker_->String(),
            "slotick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
}

TEST_F(ManualTicker, StopWithoutSubscribersFinishesAtOnce) {
  StartTicker(1s, 1s);
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh().closed());
}

TEST_F(ManualTicker, StopBeforeAlignmentClosesQueues) {
  StartTicker(1s, 1s);
  auto a = ticker_->Subscribe("a");
  Channel<TimePoint>& ch = a->C();
  clock_->AwaitSleeper();
  ticker_->Stop();
  EXPECT_FALSE(ch.Take().has_value());
}

TEST_F(ManualTicker, SubscriberOutlivesTicker) {
  StartTicker(1s, 1s);
  auto a = ticker_->Subscribe("a");
  Channel<TimePoint>& ch = a->C();
  ticker_.reset();  // stops and joins the ticker's task
  EXPECT_FALSE(ch.Take().has_value());
  a->Unsubscribe();
}

TEST(Ticker, RejectsNonPositivePeriod) {
  EXPECT_THROW(New(0s, 0s), Fault);
  EXPECT_THROW(New(-1s, 0s), Fault);
}

// On the system clock every tick lands just after a whole second. The bound
// on lateness is generous: it only rules out a wrong grid.
TEST(Ticker, SystemClockTicksOnWholeSeconds) {
  auto t = New(1s, 1s);
  auto sub = t->Subscribe("s");
  Channel<TimePoint>& ch = sub->C();
  std::int64_t last_second = -1;
  for (int i = 0; i < 2; ++i) {
    auto tick = ch.Take();
    ASSERT_TRUE(tick.has_value());
    const auto since_epoch = tick->time_since_epoch();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    EXPECT_LT(since_epoch - whole, 900ms);
    EXPECT_GT(whole.count(), last_second);
    last_second = whole.count();
  }
  t->Stop();
  EXPECT_FALSE(ch.Take().has_value());
  sub->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().WaitFor(10s));
}

}  // namespace
}  // namespace bm::ticker
