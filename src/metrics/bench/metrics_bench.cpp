// Throughput and memory of the metrics path: query events through the
// per-query metrics (directly and through the metrics task with its channel
// handoff), and observations through the aggregator wire encoders.
//
// The workload is 10,000 distinct queries picked uniformly (the worst case
// for the family maps' caches), 20 verbs, 200 client endpoints on 40 client
// hosts, durations from 50 µs to 5 ms. Simulated time advances by 1/rate per
// event, so the p99 sampling rule, the one-second samples and the minute
// clean-up run as often as they would at that event rate.
//
//   bm_metrics_bench --benchmark_filter=QueryMetricsAdd
//   bm_metrics_bench --benchmark_filter=SampleMetricsTask
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggregator/encoding.h"
#include "base/channel.h"
#include "base/task.h"
#include "metrics/fanout.h"
#include "metrics/query_metrics.h"
#include "query/query_event.h"
#include "telemetry/sample.h"

namespace bm::metrics {
namespace {

using namespace std::chrono_literals;

constexpr size_t kQueries = 10'000;
constexpr size_t kEndpoints = 200;
constexpr size_t kClientHosts = 40;
constexpr size_t kPoolSize = size_t{1} << 16;
constexpr uint32_t kStartSecond = 1'700'000'000;

constexpr std::array<const char*, 20> kVerbs = {
    "get",      "set",  "hget",   "hset", "incr", "del",    "expire", "lpush",   "rpop",    "sadd",
    "smembers", "zadd", "zrange", "mget", "mset", "exists", "ttl",    "publish", "evalsha", "ping"};

uint64_t SplitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A query event as the Redis decoder makes it.
query::QueryEventPtr MakeEvent(size_t q, size_t endpoint, std::chrono::nanoseconds d) {
  auto e = std::make_shared<query::BasicQueryEvent>();
  const char* verb = kVerbs[q % kVerbs.size()];
  e->query = SplitMix64(q);
  e->verb = verb;
  e->digest = std::string(verb) + " app:" + std::to_string(q) + ":?";
  e->text = std::string(verb) + " app:" + std::to_string(q) + ":12345";
  const size_t host = endpoint % kClientHosts;
  e->origin = "10.20." + std::to_string(host / 8) + "." + std::to_string(10 + host % 8) + ":" +
              std::to_string(40000 + endpoint);
  e->duration = d;
  e->timestamp = query::TimePoint(std::chrono::nanoseconds(uint64_t{kStartSecond} * 1'000'000'000));
  return e;
}

// A cycle of events over `queries` distinct queries.
std::vector<query::QueryEventPtr> MakePool(size_t queries, size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> pick_query(0, queries - 1);
  std::uniform_int_distribution<size_t> pick_endpoint(0, kEndpoints - 1);
  // Log-uniform between 50 µs and 5 ms.
  std::uniform_real_distribution<double> log_us(std::log(50.0), std::log(5000.0));
  std::vector<query::QueryEventPtr> pool;
  pool.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto d = std::chrono::nanoseconds(static_cast<int64_t>(std::exp(log_us(rng)) * 1000));
    pool.push_back(MakeEvent(i < queries ? i : pick_query(rng), pick_endpoint(rng), d));
  }
  std::shuffle(pool.begin(), pool.end(), rng);
  return pool;
}

const std::vector<query::QueryEventPtr>& Pool() {
  static const auto pool = MakePool(kQueries, kPoolSize, 1);
  return pool;
}

// Events as the metrics task meets them when the decoder made them moments
// ago: a ring of 1024 records (the query-event queue's capacity) kept in
// cache, each given the next query id of the workload before it is added.
// Only for a single thread: the records are rewritten in place.
class HotEvents {
 public:
  HotEvents() : ids_(kPoolSize) {
    const auto& pool = Pool();
    for (size_t i = 0; i < kRing; ++i) {
      ring_[i] =
          std::make_shared<query::BasicQueryEvent>(static_cast<const query::BasicQueryEvent&>(*pool[i]));
    }
    for (size_t i = 0; i < kPoolSize; ++i) ids_[i] = pool[i]->QueryID();
  }
  const query::QueryEvent& Next() {
    auto& e = *ring_[n_ & (kRing - 1)];
    e.query = ids_[n_ & (kPoolSize - 1)];
    ++n_;
    return e;
  }

 private:
  static constexpr size_t kRing = 1024;
  std::array<std::shared_ptr<query::BasicQueryEvent>, kRing> ring_;
  std::vector<uint64_t> ids_;
  uint64_t n_ = 0;
};

size_t HeapInUse() { return mallinfo2().uordblks; }

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// QueryMetrics::Add on one thread, with Second() after every `rate` events
// and Minute() after every 60 simulated seconds. Runs 61 simulated seconds.
// "second_ms" and "minute_ms" are CPU times of one call.
void BM_QueryMetricsAdd(benchmark::State& state) {
  const auto rate = static_cast<uint64_t>(state.range(0));
  HotEvents events;
  QueryMetrics m(MetricsOptions{});
  auto now = std::chrono::steady_clock::now();
  const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  uint64_t in_second = 0;
  uint32_t sec = kStartSecond;
  double second_s = 0, minute_s = 0, families_at_minute = 0, points = 0;
  uint64_t seconds = 0;
  for (auto _ : state) {
    m.Add(events.Next(), now);
    now += step;
    if (++in_second < rate) continue;
    in_second = 0;
    const double t0 = ThreadCpuSeconds();
    auto s = m.Second(telemetry::Ts(sec++));
    second_s += ThreadCpuSeconds() - t0;
    if (s) points += static_cast<double>(s->GetNumMetrics());
    benchmark::DoNotOptimize(s);
    ++seconds;
    if (seconds % 60 == 0) {
      families_at_minute = static_cast<double>(m.families());
      const double t1 = ThreadCpuSeconds();
      m.Minute();
      minute_s += ThreadCpuSeconds() - t1;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["second_ms"] = seconds ? second_s * 1000 / static_cast<double>(seconds) : 0;
  state.counters["minute_ms"] = minute_s * 1000;
  state.counters["points_per_sample"] = seconds ? points / static_cast<double>(seconds) : 0;
  state.counters["families_at_minute"] = families_at_minute;
}
BENCHMARK(BM_QueryMetricsAdd)->Arg(300'000)->Iterations(300'000 * 61);
BENCHMARK(BM_QueryMetricsAdd)->Arg(3'000'000)->Iterations(3'000'000 * 61);

// Add alone, without the per-second flush, for the share of each part.
void BM_QueryMetricsAddOnly(benchmark::State& state) {
  HotEvents events;
  QueryMetrics m(MetricsOptions{});
  auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    m.Add(events.Next(), now);
    now += 333ns;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueryMetricsAddOnly);

// Add over 65,536 distinct event records (about 25 MB): every event is a
// cache miss, as when events arrive from another core or were queued long.
void BM_QueryMetricsAddColdEvents(benchmark::State& state) {
  const auto& pool = Pool();
  QueryMetrics m(MetricsOptions{});
  auto now = std::chrono::steady_clock::now();
  uint64_t i = 0;
  for (auto _ : state) {
    m.Add(*pool[i++ & (kPoolSize - 1)], now);
    now += 333ns;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueryMetricsAddColdEvents);

// One Second() over 10,000 query families that each counted events.
void BM_QueryMetricsSecond(benchmark::State& state) {
  const auto& pool = Pool();
  QueryMetrics m(MetricsOptions{});
  auto now = std::chrono::steady_clock::now();
  uint32_t sec = kStartSecond;
  size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kPoolSize; ++i) {
      m.Add(*pool[i], now);
      now += 333ns;
    }
    state.ResumeTiming();
    auto s = m.Second(telemetry::Ts(sec++));
    points = s ? s->GetNumMetrics() : 0;
    benchmark::DoNotOptimize(s);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_QueryMetricsSecond)->Unit(benchmark::kMillisecond);

// Families and heap held after a minute of 10,000 distinct queries, then
// after a minute of 100 hot queries and the minute clean-up.
void BM_FamilyMemory(benchmark::State& state) {
  constexpr uint64_t kRate = 100'000;
  const auto& pool = Pool();
  const auto hot = MakePool(100, 1024, 2);
  for (auto _ : state) {
    const size_t heap0 = HeapInUse();
    const size_t rss0 = ResidentBytes();
    auto m = std::make_unique<QueryMetrics>(MetricsOptions{});
    auto now = std::chrono::steady_clock::now();
    uint32_t sec = kStartSecond;
    auto run_minute = [&](const std::vector<query::QueryEventPtr>& events) {
      for (int s = 0; s < 60; ++s) {
        for (uint64_t i = 0; i < kRate; ++i) {
          m->Add(*events[(static_cast<uint64_t>(s) * kRate + i) % events.size()], now);
          now += 10us;
        }
        // The minute tick arrives in the middle of the last second.
        if (s < 59) benchmark::DoNotOptimize(m->Second(telemetry::Ts(sec++)));
      }
    };
    run_minute(pool);
    state.counters["families_minute"] = static_cast<double>(m->families());
    state.counters["heap_minute_kb"] = static_cast<double>(HeapInUse() - heap0) / 1024;
    state.counters["rss_minute_kb"] = static_cast<double>(ResidentBytes() - rss0) / 1024;
    m->Minute();
    benchmark::DoNotOptimize(m->Second(telemetry::Ts(sec++)));
    run_minute(hot);
    m->Minute();
    state.counters["families_cleaned"] = static_cast<double>(m->families());
    state.counters["heap_cleaned_kb"] = static_cast<double>(HeapInUse() - heap0) / 1024;
    state.counters["rss_cleaned_kb"] = static_cast<double>(ResidentBytes() - rss0) / 1024;
    m.reset();
  }
}
BENCHMARK(BM_FamilyMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Drains the stats queue like the aggregator sender would.
class StatsDrain {
 public:
  explicit StatsDrain(StatsQueue& q)
      : task_(Task::Go("bench-drain", [&q, this] {
          while (auto s = q.Take()) {
            ++samples_;
            points_ += s->GetNumMetrics();
          }
        })) {}
  void Join() { task_.Join(); }
  uint64_t samples() const { return samples_; }
  uint64_t points() const { return points_; }

 private:
  uint64_t samples_ = 0;
  uint64_t points_ = 0;
  Task task_;
};

// Feeds `seconds` simulated seconds of `rate` events each into `events`,
// with a one-second tick after each and a minute tick after every 60.
void Produce(query::QueryEventQueue& events, TickQueue& ticks, TickQueue& minutes, uint64_t rate,
             uint64_t seconds) {
  const auto& pool = Pool();
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(kStartSecond));
  uint64_t i = 0;
  for (uint64_t s = 1; s <= seconds; ++s) {
    for (uint64_t n = 0; n < rate; ++n) events.Put(query::BatchOf(*pool[i++ & (kPoolSize - 1)]));
    ticks.Put(start + std::chrono::seconds(s));
    if (s % 60 == 0) minutes.Put(start + std::chrono::seconds(s));
  }
  events.Close();
}

// The metrics task fed over its event channel by this thread. Real time is
// the wall time until the task has served every event; "task_cpu_ns" is the
// metrics task's own CPU time per event.
void BM_SampleMetricsTask(benchmark::State& state) {
  const auto rate = static_cast<uint64_t>(state.range(0));
  const auto seconds = static_cast<uint64_t>(state.range(1));
  double task_cpu = 0;
  for (auto _ : state) {
    query::QueryEventQueue events(query::kQueryEventQueueCapacity);
    StatsQueue stats(400);
    TickQueue ticks(4), minutes(4);
    StatsDrain drain(stats);
    const auto t0 = std::chrono::steady_clock::now();
    Task metrics = Task::Go("SampleMetrics", [&] {
      const double c0 = ThreadCpuSeconds();
      SampleMetrics(events, stats, ticks, minutes, MetricsOptions{}, nullptr);
      task_cpu += ThreadCpuSeconds() - c0;
    });
    Produce(events, ticks, minutes, rate, seconds);
    metrics.Join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    stats.Close();
    drain.Join();
    state.counters["samples"] = static_cast<double>(drain.samples());
  }
  const double total = static_cast<double>(rate * seconds) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["task_cpu_ns"] = task_cpu * 1e9 / total;
  state.counters["task_events_per_cpu_s"] = total / task_cpu;
}
BENCHMARK(BM_SampleMetricsTask)
    ->Args({300'000, 61})
    ->Args({3'000'000, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same with the fan-out between the producer and the metrics task, as
// the agent runs it: output 0 waits, output 1 (sampling, not consumed here)
// drops when full.
void BM_FanOutSampleMetrics(benchmark::State& state) {
  const auto rate = static_cast<uint64_t>(state.range(0));
  const auto seconds = static_cast<uint64_t>(state.range(1));
  double task_cpu = 0;
  for (auto _ : state) {
    query::QueryEventQueue events(query::kQueryEventQueueCapacity);
    StatsQueue stats(400);
    TickQueue ticks(4), minutes(4);
    StatsDrain drain(stats);
    const auto t0 = std::chrono::steady_clock::now();
    FanOutHandle fan = FanOut(events, query::kQueryEventQueueCapacity, 1, 1);
    Task metrics = Task::Go("SampleMetrics", [&] {
      const double c0 = ThreadCpuSeconds();
      SampleMetrics(*fan.outputs[0], stats, ticks, minutes, MetricsOptions{}, nullptr);
      task_cpu += ThreadCpuSeconds() - c0;
    });
    Produce(events, ticks, minutes, rate, seconds);
    metrics.Join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    fan.task.Join();
    stats.Close();
    drain.Join();
  }
  const double total = static_cast<double>(rate * seconds) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["task_cpu_ns"] = task_cpu * 1e9 / total;
}
BENCHMARK(BM_FanOutSampleMetrics)
    ->Args({3'000'000, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A prototype of a batched handoff, to measure what the metrics task would
// gain from it: the consumer takes everything queued under one lock, and a
// waiting producer is woken once per batch instead of once per event.
template <class T>
class BatchQueue {
 public:
  explicit BatchQueue(size_t capacity) : capacity_(capacity) {}
  void Put(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return q_.size() < capacity_; });
    q_.push_back(std::move(v));
    if (q_.size() == 1) not_empty_.notify_one();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_one();
  }
  // Moves every queued value to out (cleared first); false once closed and
  // drained.
  bool TakeAll(std::vector<T>& out) {
    out.clear();
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return false;
    const bool was_full = q_.size() >= capacity_;
    out.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
    if (was_full) not_full_.notify_all();
    return true;
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

// QueryMetrics fed through the batched handoff by a producer thread; a null
// event stands for the one-second tick. With range(2) set, the consumer
// prefetches the event records a few places ahead.
void BM_BatchedHandoffPrototype(benchmark::State& state) {
  const auto rate = static_cast<uint64_t>(state.range(0));
  const auto seconds = static_cast<uint64_t>(state.range(1));
  const bool prefetch = state.range(2) != 0;
  double task_cpu = 0;
  for (auto _ : state) {
    BatchQueue<query::QueryEventPtr> q(query::kQueryEventQueueCapacity);
    const auto t0 = std::chrono::steady_clock::now();
    Task consumer = Task::Go("SampleMetrics", [&] {
      const double c0 = ThreadCpuSeconds();
      QueryMetrics m(MetricsOptions{});
      uint32_t sec = kStartSecond;
      std::vector<query::QueryEventPtr> batch;
      while (q.TakeAll(batch)) {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < batch.size(); ++i) {
          if (prefetch && i + 4 < batch.size()) __builtin_prefetch(batch[i + 4].get());
          if (batch[i]) {
            m.Add(*batch[i], now);
            continue;
          }
          benchmark::DoNotOptimize(m.Second(telemetry::Ts(++sec)));
          if ((sec - kStartSecond) % 60 == 0) m.Minute();
        }
      }
      task_cpu += ThreadCpuSeconds() - c0;
    });
    const auto& pool = Pool();
    uint64_t i = 0;
    for (uint64_t s = 1; s <= seconds; ++s) {
      for (uint64_t n = 0; n < rate; ++n) q.Put(pool[i++ & (kPoolSize - 1)]);
      q.Put(nullptr);
    }
    q.Close();
    consumer.Join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double total = static_cast<double>(rate * seconds) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["task_cpu_ns"] = task_cpu * 1e9 / total;
  state.counters["task_events_per_cpu_s"] = total / task_cpu;
}
BENCHMARK(BM_BatchedHandoffPrototype)
    ->Args({3'000'000, 10, 0})
    ->Args({3'000'000, 10, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The family lookup alone, 10,000 query ids in the workload's order (read
// from a plain array, so no event record is touched): the
// node-based map of unique_ptr the metrics use, against an open-addressing
// table of (id, index) over contiguous counters, as a candidate replacement.
struct Counters {
  uint64_t count = 0, duration = 0;
  std::array<uint64_t, 14> rest{};  // about the size of the other fields
};

std::vector<uint64_t> WorkloadIds() {
  std::vector<uint64_t> ids;
  for (const auto& e : Pool()) ids.push_back(e->QueryID());
  return ids;
}

void BM_FamilyLookupNodeMap(benchmark::State& state) {
  std::unordered_map<uint64_t, std::unique_ptr<Counters>> map;
  const std::vector<uint64_t> ids = WorkloadIds();
  uint64_t i = 0;
  for (auto _ : state) {
    auto& slot = map[ids[i++ & (kPoolSize - 1)]];
    if (!slot) slot = std::make_unique<Counters>();
    ++slot->count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FamilyLookupNodeMap);

void BM_FamilyLookupFlat(benchmark::State& state) {
  struct Slot {
    uint64_t id;
    uint32_t index;  // into counters; UINT32_MAX when free
  };
  std::vector<Slot> slots(32768, Slot{0, UINT32_MAX});  // load factor below 1/3
  std::vector<Counters> counters;
  counters.reserve(kQueries);
  const std::vector<uint64_t> ids = WorkloadIds();
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t id = ids[i++ & (kPoolSize - 1)];
    // Query ids are MD5 bits: their low bits index the table as they are.
    size_t at = id & (slots.size() - 1);
    while (slots[at].index != UINT32_MAX && slots[at].id != id) at = (at + 1) & (slots.size() - 1);
    if (slots[at].index == UINT32_MAX) {
      slots[at] = Slot{id, static_cast<uint32_t>(counters.size())};
      counters.emplace_back();
    }
    ++counters[slots[at].index].count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FamilyLookupFlat);

// What the metrics task pays per event for reading the monotonic clock.
void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow);

// The observations of one busy second: 10,000 query families, totals,
// callers, verbs and latency bands, flattened in map order.
const std::vector<aggregator::Observation>& SecondObservations() {
  static const auto obs = [] {
    QueryMetrics m(MetricsOptions{.host_id = 0x1234567890abcdefULL});
    auto now = std::chrono::steady_clock::now();
    for (const auto& e : Pool()) {
      m.Add(*e, now);
      now += 333ns;
    }
    auto s = m.Second(telemetry::Ts(kStartSecond));
    s->Set("agents.bm_redis_query.metrics_sent.count", static_cast<double>(s->GetNumMetrics()),
           telemetry::MetricType::kCount);
    return aggregator::Flatten(*s);
  }();
  return obs;
}

void BM_EncodeBinary(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  const auto& obs = SecondObservations();
  std::vector<uint8_t> buf;
  buf.reserve(capacity);
  size_t records = 0, bytes = 0;
  for (auto _ : state) {
    std::span<const aggregator::Observation> rest(obs);
    while (!rest.empty()) {
      const auto r = aggregator::EncodeObservationsBinbuf(rest, capacity, buf);
      if (r.taken == 0) break;
      rest = rest.subspan(r.taken);
      bytes += buf.size();
      ++records;
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["obs_per_record"] =
      static_cast<double>(state.iterations() * obs.size()) / static_cast<double>(records);
}
BENCHMARK(BM_EncodeBinary)->Arg(508)->Arg(7735)->Unit(benchmark::kMicrosecond);

// Text lines batched into datagrams as the text sender does: a datagram is
// cut once it holds 508 bytes or more.
void BM_EncodeText(benchmark::State& state) {
  const auto& obs = SecondObservations();
  std::string buf;
  buf.reserve(1016);
  size_t datagrams = 0, bytes = 0;
  for (auto _ : state) {
    for (const auto& o : obs) {
      if (!aggregator::AppendTextLine(buf, o)) continue;
      if (buf.size() >= 508) {
        bytes += buf.size();
        ++datagrams;
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf += '\n';
      }
    }
    bytes += buf.size();
    ++datagrams;
    buf.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * obs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["obs_per_datagram"] =
      static_cast<double>(state.iterations() * obs.size()) / static_cast<double>(datagrams);
}
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMicrosecond);

// Flattening a sample into observations (one name copy per point).
void BM_Flatten(benchmark::State& state) {
  QueryMetrics m(MetricsOptions{});
  auto now = std::chrono::steady_clock::now();
  for (const auto& e : Pool()) {
    m.Add(*e, now);
    now += 333ns;
  }
  const auto s = m.Second(telemetry::Ts(kStartSecond));
  for (auto _ : state) {
    auto obs = aggregator::Flatten(*s);
    benchmark::DoNotOptimize(obs.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s->GetNumMetrics()));
}
BENCHMARK(BM_Flatten)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bm::metrics

BENCHMARK_MAIN();
