#include "tcp/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace bm::tcp {
namespace {

using namespace std::chrono_literals;

// Drains its queue; never runs twice at once.
class Drainer : public WorkerPool::Job {
 public:
  void Run(WorkerPool&) override {
    // A true old value means another thread is still inside Run.
    if (inside_.exchange(true)) overlapped = true;
    int v;
    while (queue.TryTake(v) == TakeStatus::kValue) ++taken;
    ++runs;
    inside_ = false;
  }
  Channel<int> queue{1 << 20};
  std::atomic<long> taken{0};
  std::atomic<long> runs{0};
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<bool> inside_{false};
};

TEST(WorkerPoolTest, NoWakeIsLostAndNoJobRunsTwiceAtOnce) {
  WorkerPool pool(3);
  std::vector<std::shared_ptr<Drainer>> jobs;
  for (int i = 0; i < 8; ++i) jobs.push_back(std::make_shared<Drainer>());
  std::vector<std::thread> producers;
  constexpr int kPerProducer = 20000;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The offset p makes producers start on different jobs. Each gives every job 20000 / 8 =
        // 2500 items, so a queue receives 7500 in all, far below its capacity.
        auto& j = jobs[static_cast<std::size_t>((i + p) % jobs.size())];
        j->queue.Put(i);
        pool.Wake(j);
      }
    });
  }
  for (auto& t : producers) t.join();
  // After the joins every Wake has returned, so any job still owed a run is already counted as
  // pending.
  pool.WaitIdle();
  long total = 0;
  for (auto& j : jobs) {
    EXPECT_FALSE(j->overlapped);
    EXPECT_EQ(j->queue.size(), 0u);
    total += j->taken;
  }
  EXPECT_EQ(total, 3 * kPerProducer);
}

class Counter : public WorkerPool::Job {
 public:
  void Run(WorkerPool&) override { ++runs; }
  std::atomic<int> runs{0};
};

TEST(WorkerPoolTest, TimersWithManualTime) {
  WorkerPool pool(1, /*manualTime=*/true);
  auto a = std::make_shared<Counter>();
  auto b = std::make_shared<Counter>();
  const auto t0 = pool.Now();
  pool.WakeAt(a, t0 + 100ms);
  pool.WakeAt(a, t0 + 300ms);  // a later deadline does not replace the earlier one
  pool.WakeAt(b, t0 + 200ms);
  {
    auto gone = std::make_shared<Counter>();
    pool.WakeAt(gone, t0 + 50ms);  // skipped: the job no longer exists
  }
  pool.AdvanceTime(99ms);
  pool.WaitIdle();
  EXPECT_EQ(a->runs, 0);
  pool.AdvanceTime(1ms);
  pool.WaitIdle();
  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(b->runs, 0);
  pool.AdvanceTime(100ms);
  pool.WaitIdle();
  EXPECT_EQ(b->runs, 1);
  pool.AdvanceTime(1s);
  pool.WaitIdle();
  EXPECT_EQ(a->runs, 1);              // armed once
  pool.WakeAt(a, pool.Now() + 10ms);  // can be armed again after firing
  pool.AdvanceTime(10ms);
  pool.WaitIdle();
  EXPECT_EQ(a->runs, 2);
}

TEST(WorkerPoolTest, RealTimeTimerFires) {
  WorkerPool pool(1);
  auto a = std::make_shared<Counter>();
  pool.WakeAt(a, pool.Now() + 1ms);
  while (a->runs == 0) std::this_thread::sleep_for(1ms);  // bounded by the test timeout
  pool.WaitIdle();
  EXPECT_EQ(a->runs, 1);
}

}  // namespace
}  // namespace bm::tcp
