#include "base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "base/signal.h"
#include "base/task.h"

namespace bm {
namespace {

using namespace std::chrono_literals;

// Values keep their order while the queue wraps around its storage and
// grows in the middle of a wrap, and a taken value is let go at once.
TEST(Channel, OrderSurvivesWrapAndGrowth) {
  Channel<std::shared_ptr<int>> ch(1000);
  int next = 0, want = 0;
  std::vector<std::shared_ptr<int>> out;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < round % 7 + 3; ++i) ASSERT_TRUE(ch.Put(std::make_shared<int>(next++)));
    out.clear();
    ch.TakeBatch(out, static_cast<std::size_t>(round % 5 + 1));
    for (const auto& v : out) {
      EXPECT_EQ(*v, want++);
      EXPECT_EQ(v.use_count(), 1);
    }
  }
  out.clear();
  ch.TakeBatch(out, 1000);
  for (const auto& v : out) EXPECT_EQ(*v, want++);
  EXPECT_EQ(want, next);
}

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

// Several consumers blocked in Take share the values; after Close every one
// of them ends, and each value was taken exactly once.
TEST(Channel, CloseWithSeveralConsumersDrainsEverything) {
  constexpr int kValues = 2000;
  Channel<int> ch(8);
  std::mutex mu;
  std::vector<int> seen;
  std::vector<Task> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.push_back(Task::Go("consumer", [&] {
      while (auto v = ch.Take()) {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(*v);
      }
    }));
  }
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(ch.Put(i));
  ch.Close();
  for (Task& t : consumers) t.Join();
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// Putters blocked on a full channel all fail once it closes; what was queued
// before stays readable.
TEST(Channel, CloseWakesEveryBlockedPutter) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Put(1));
  ASSERT_TRUE(ch.Put(2));
  std::atomic<int> failed{0};
  std::vector<Task> putters;
  for (int p = 0; p < 3; ++p) {
    putters.push_back(Task::Go("putter", [&, p] {
      if (!ch.Put(10 + p)) failed.fetch_add(1);
    }));
  }
  std::this_thread::sleep_for(20ms);  // let them block (the outcome is the same if not)
  ch.Close();
  for (Task& t : putters) t.Join();
  EXPECT_EQ(failed.load(), 3);
  EXPECT_EQ(ch.Take(), 1);
  EXPECT_EQ(ch.Take(), 2);
  EXPECT_EQ(ch.Take(), std::nullopt);
}

// Offers racing for the free places: exactly the capacity succeeds.
TEST(Channel, ConcurrentOffersFillExactlyTheCapacity) {
  Channel<int> ch(100);
  std::atomic<int> ok{0};
  std::atomic<int> full{0};
  std::vector<Task> offerers;
  for (int p = 0; p < 4; ++p) {
    offerers.push_back(Task::Go("offerer", [&] {
      for (int i = 0; i < 100; ++i) {
        (ch.Offer(i) == OfferResult::kOk ? ok : full).fetch_add(1);
      }
    }));
  }
  for (Task& t : offerers) t.Join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(full.load(), 300);
  EXPECT_EQ(ch.size(), 100u);
  int v = 0;
  ch.Close();
  EXPECT_EQ(ch.Offer(1), OfferResult::kClosed);
  EXPECT_EQ(ch.TryTake(v), TakeStatus::kValue);
}

TEST(Channel, TryTakeReportsEmptyThenClosed) {
  Channel<int> ch(1);
  int v = 0;
  EXPECT_EQ(ch.TryTake(v), TakeStatus::kTimeout);
  ch.Put(3);
  ch.Close();
  EXPECT_EQ(ch.TryTake(v), TakeStatus::kValue);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ch.TryTake(v), TakeStatus::kClosed);
}

// Producers with Put and Offer, consumers with Take, TakeFor and Select, on
// small channels so that everyone blocks often. Every value arrives once.
TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  Channel<int> a(4);
  Channel<int> b(3);
  std::vector<std::atomic<int>> count(kProducers * kPerProducer);
  std::atomic<int> dropped{0};

  std::vector<Task> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(Task::Go("producer", [&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int v = p * kPerProducer + i;
        if (p == 3 && i % 2 == 0) {
          // An optional consumer: give up when full, and count it.
          if (b.Offer(v) != OfferResult::kOk) {
            dropped.fetch_add(1);
            count[static_cast<std::size_t>(v)].fetch_add(1);
          }
        } else {
          ASSERT_TRUE((p % 2 == 0 ? a : b).Put(v));
        }
      }
    }));
  }

  auto record = [&](int v) { count[static_cast<std::size_t>(v)].fetch_add(1); };
  std::vector<Task> consumers;
  consumers.push_back(Task::Go("take", [&] {
    while (auto v = a.Take()) record(*v);
  }));
  consumers.push_back(Task::Go("takefor", [&] {
    int v = 0;
    for (;;) {
      const TakeStatus s = b.TakeFor(v, 1ms);
      if (s == TakeStatus::kClosed) break;
      if (s == TakeStatus::kValue) record(v);
    }
  }));
  consumers.push_back(Task::Go("takebatchwait", [&] {
    std::vector<int> batch;
    while (a.TakeBatchWait(batch, 3, 8, 1ms) > 0) {
      for (int v : batch) record(v);
      batch.clear();
    }
  }));
  for (int c = 0; c < 2; ++c) {
    consumers.push_back(Task::Go("select", [&, c] {
      bool a_open = true;
      bool b_open = true;
      while (a_open || b_open) {
        Select sel;
        if (a_open) {
          sel.Recv(a, [&](std::optional<int> v) {
            if (v) {
              record(*v);
            } else {
              a_open = false;
            }
          });
        }
        if (b_open) {
          auto on_b = [&](std::optional<int> v) {
            if (v) {
              record(*v);
            } else {
              b_open = false;
            }
          };
          // One of them waits for batches of b.
          if (c == 0) {
            sel.Recv(b, on_b);
          } else {
            sel.RecvBatch(b, 2, 1ms, on_b);
          }
        }
        sel.Wait();
      }
    }));
  }

  for (Task& t : producers) t.Join();
  a.Close();
  b.Close();
  for (Task& t : consumers) t.Join();
  for (std::size_t v = 0; v < count.size(); ++v) ASSERT_EQ(count[v].load(), 1) << "value " << v;
  EXPECT_LE(dropped.load(), kPerProducer / 2);
}

TEST(Channel, TakeBatchMovesWhatIsQueuedAndWakesPutters) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) ch.Put(i);
  bool put_done = false;
  Task putter = Task::Go("putter", [&] { put_done = ch.Put(3); });
  std::vector<int> got;
  while (got.size() < 4) {
    if (ch.TakeBatch(got, 2) == 0) std::this_thread::sleep_for(1ms);
  }
  putter.Join();
  EXPECT_TRUE(put_done);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  ch.Close();
  EXPECT_EQ(ch.TakeBatch(got, 10), 0u);
}

// A batch wait ends with `min` values, with fewer once `linger` has passed,
// or at close; a wait that needs a producer's put to reach `min` or a close
// to end has a linger of an hour, so a lost wake-up hangs the test.
TEST(Channel, TakeBatchWaitEndsAtItsSizeItsLingerOrClose) {
  Channel<int> ch(16);
  std::vector<int> got;
  for (int i = 0; i < 10; ++i) ch.Put(i);
  EXPECT_EQ(ch.TakeBatchWait(got, 4, 4, 1h), 4u);    // at most max
  EXPECT_EQ(ch.TakeBatchWait(got, 8, 16, 1ms), 6u);  // what lingered
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  got.clear();
  Task producer = Task::Go("producer", [&] {
    for (int i = 0; i < 8; ++i) {
      ch.Put(i);
      std::this_thread::sleep_for(1ms);
    }
  });
  while (got.size() < 8) ch.TakeBatchWait(got, 8, 8, 1h);
  producer.Join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  // Closed while empty, and closed while below min: what is queued, then 0.
  for (int queued : {0, 2}) {
    Channel<int> closing(16);
    got.clear();
    for (int i = 0; i < queued; ++i) closing.Put(i);
    Task closer = Task::Go("closer", [&] {
      std::this_thread::sleep_for(5ms);
      closing.Close();
    });
    EXPECT_EQ(closing.TakeBatchWait(got, 8, 8, 1h), static_cast<std::size_t>(queued));
    EXPECT_EQ(closing.TakeBatchWait(got, 8, 8, 1h), 0u);
    closer.Join();
  }
}

// A batch case is ready at its size (a waiting select is woken by the put
// that reaches it), after its linger with fewer, or when closed; until then
// the select serves its other cases.
TEST(Select, RecvBatchIsReadyAtItsSizeItsLingerOrClose) {
  Channel<int> a(16);
  Channel<int> ticks(1);
  std::vector<int> got;
  int tick_runs = 0;
  auto take_rest = [&](std::optional<int> v) {
    if (v) got.push_back(*v);
    a.TakeBatch(got, 16);
  };
  Select sel;
  sel.RecvBatch(a, 4, 1h, take_rest).Recv(ticks, [&](std::optional<int>) { ++tick_runs; });
  for (int i = 0; i < 3; ++i) a.Put(i);
  EXPECT_FALSE(sel.Poll());
  ticks.Put(1);
  EXPECT_TRUE(sel.WaitFor(1h));
  EXPECT_EQ(tick_runs, 1);
  EXPECT_TRUE(got.empty());
  Task producer = Task::Go("producer", [&] {
    std::this_thread::sleep_for(5ms);
    a.Put(3);
  });
  EXPECT_TRUE(sel.WaitFor(1h));
  producer.Join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));

  got.clear();
  Select lingering;
  lingering.RecvBatch(a, 4, 2ms, take_rest);
  a.Put(7);
  EXPECT_TRUE(lingering.WaitFor(1h));
  EXPECT_EQ(got, (std::vector<int>{7}));

  got.clear();
  a.Put(8);
  a.Close();
  EXPECT_TRUE(sel.Poll());
  EXPECT_EQ(got, (std::vector<int>{8}));
}

TEST(Channel, PutBatchKeepsOrderAcrossAFullChannelAndStopsAtClose) {
  // 10 values through a channel of 3, with two consumers: nothing lost,
  // each consumer sees its values in order.
  Channel<int> ch(3);
  std::vector<int> a, b;
  Task ta = Task::Go("a", [&] {
    while (auto v = ch.Take()) a.push_back(*v);
  });
  Task tb = Task::Go("b", [&] {
    while (auto v = ch.Take()) b.push_back(*v);
  });
  std::vector<int> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(ch.PutBatch(values));
  EXPECT_TRUE(values.empty());
  ch.Close();
  ta.Join();
  tb.Join();
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  std::vector<int> all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // A batch that meets a closed channel drops the rest and says so.
  Channel<int> full(2);
  std::vector<int> more = {1, 2, 3, 4};
  Task closer = Task::Go("closer", [&] {
    while (full.size() < 2) std::this_thread::yield();
    full.Close();
  });
  EXPECT_FALSE(full.PutBatch(more));
  closer.Join();
  EXPECT_TRUE(more.empty());
  std::vector<int> left;
  full.TakeBatch(left, 10);
  EXPECT_EQ(left, (std::vector<int>{1, 2}));

  // OfferBatch queues what fits, in order, and never waits.
  Channel<int> small(3);
  small.Put(0);
  EXPECT_EQ(small.OfferBatch({1, 2, 3, 4}), 2u);
  std::vector<int> got;
  small.TakeBatch(got, 10);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  small.Close();
  EXPECT_EQ(small.OfferBatch({5}), 0u);
}

TEST(BlockPool, SharedObjectsMadeAndFreedOnDifferentThreads) {
  // Objects made on one thread and freed on another (as query events are)
  // come back intact, many more than one cache holds.
  struct Obj {
    std::string text;
    int n = 0;
  };
  Channel<std::shared_ptr<Obj>> ch(64);
  std::atomic<long> sum{0};
  Task consumer = Task::Go("consumer", [&] {
    while (auto o = ch.Take()) {
      EXPECT_EQ((*o)->text, "value " + std::to_string((*o)->n));
      sum += (*o)->n;
    }
  });
  constexpr int kN = 20000;
  for (int i = 0; i < kN; ++i) {
    auto o = std::allocate_shared<Obj>(PoolAllocator<Obj>());
    o->n = i;
    o->text = "value " + std::to_string(i);
    ch.Put(std::move(o));
  }
  ch.Close();
  consumer.Join();
  EXPECT_EQ(sum.load(), static_cast<long>(kN) * (kN - 1) / 2);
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

TEST(Select, TimeoutRunsNoCaseAndPollDoesNotWait) {
  Channel<int> a(1);
  Channel<int> b(1);
  int runs = 0;
  Select sel;
  sel.Recv(a, [&](std::optional<int>) { ++runs; }).Recv(b, [&](std::optional<int>) { ++runs; });
  EXPECT_FALSE(sel.WaitFor(5ms));
  EXPECT_FALSE(sel.Poll());
  EXPECT_EQ(runs, 0);
  b.Put(1);
  EXPECT_TRUE(sel.Poll());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(sel.Poll());
}

// A closed and drained channel stays ready: every wait runs its case with
// nullopt, after the values queued before the close.
TEST(Select, ClosedChannelIsAlwaysReady) {
  Channel<int> a(2);
  a.Put(1);
  a.Close();
  std::vector<std::optional<int>> got;
  Select sel;
  sel.Recv(a, [&](std::optional<int> v) { got.push_back(v); });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sel.WaitFor(1h));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt, std::nullopt}));
}

// A select that is already waiting sees a value put later, on whichever
// channel it arrives; the waiter is unregistered afterwards, so the channels
// can be used (and destroyed) without it.
TEST(Select, WaitingSelectWakesForAnyChannel) {
  for (int which = 0; which < 3; ++which) {
    Channel<int> a(1);
    Channel<int> b(1);
    CloseSignal stop;
    int got = -1;
    Select sel;
    sel.Recv(a, [&](std::optional<int> v) { got = v.value_or(-2); })
        .Recv(b, [&](std::optional<int> v) { got = 100 + v.value_or(-2); })
        .Recv(stop.channel(), [&](std::optional<CloseSignal::Unit>) { got = 1000; });
    Task t = Task::Go("sender", [&] {
      std::this_thread::sleep_for(5ms);
      if (which == 0) a.Put(7);
      if (which == 1) b.Put(7);
      if (which == 2) stop.Close();
    });
    EXPECT_TRUE(sel.WaitFor(1h));
    t.Join();
    EXPECT_EQ(got, which == 0 ? 7 : which == 1 ? 107 : 1000);
  }
}

TEST(Select, NoCasesIsAFault) {
  Select sel;
  EXPECT_THROW(sel.Poll() ? void() : sel.Wait(), Fault);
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

TEST(CloseSignal, ClosedByManyWaitedByMany) {
  CloseSignal done;
  std::atomic<int> woke{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(Task::Go("waiter", [&] {
      done.Wait();
      woke.fetch_add(1);
    }));
  }
  EXPECT_FALSE(done.WaitFor(1ms));
  for (int i = 0; i < 3; ++i) tasks.push_back(Task::Go("closer", [&] { done.Close(); }));
  for (Task& t : tasks) t.Join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(done.closed());
  EXPECT_TRUE(done.WaitFor(1ms));
}

// A task may drop its own handle; that neither blocks nor ends the process.
TEST(Task, HandleReleasedOnItsOwnThread) {
  // The task outlives the test body: what it uses is shared with it.
  auto done = std::make_shared<CloseSignal>();
  auto mu = std::make_shared<std::mutex>();
  auto* handle = new Task;
  std::unique_lock<std::mutex> hold(*mu);
  *handle = Task::Go("self", [done, mu, handle] {
    { std::lock_guard<std::mutex> lock(*mu); }  // waits until the handle is set
    delete handle;
    done->Close();
  });
  hold.unlock();
  done->Wait();
}

TEST(Task, MoveAssignmentJoinsThePreviousTask) {
  std::atomic<bool> first_done{false};
  Task t = Task::Go("first", [&] {
    std::this_thread::sleep_for(5ms);
    first_done = true;
  });
  t = Task::Go("second", [] {});
  EXPECT_TRUE(first_done.load());
  t.Join();
  EXPECT_FALSE(t.joinable());
}

TEST(Task, RunCatchingFaultsReportsAnyException) {
  std::vector<std::string> seen;
  SetFaultHandler([&](std::string_view task, std::string_view what) {
    seen.push_back(std::string(task) + ": " + std::string(what));
  });
  EXPECT_TRUE(RunCatchingFaults("fine", [] {}));
  EXPECT_FALSE(RunCatchingFaults("std", [] { throw std::runtime_error("bad"); }));
  EXPECT_FALSE(RunCatchingFaults("other", [] { throw 7; }));
  SetFaultHandler(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"std: bad", "other: unknown exception"}));
}

}  // namespace
}  // namespace bm
