// Throughput of the sampling path with the default filters: the filter
// chain's decision alone, and the whole per-event work of the sampling task
// (digest lookup, decision, building and offering the sample, the states).
//
// The workload is 10,000 distinct queries picked uniformly, with texts of
// 20 to 200 bytes and durations from 50 µs to 5 ms (a few above the
// one-second threshold). Simulated time advances by 1/rate per event, so
// the five-a-second and per-minute limits act as often as they would at
// that event rate.
//
//   bm_sampling_bench --benchmark_filter=Decision
//   bm_sampling_bench --benchmark_filter=Process
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "api/state.h"
#include "sampling/sampler.h"
#include "sampling/testing.h"

namespace bm::sampling {
namespace {

using namespace std::chrono_literals;
using testing::TestEvent;

constexpr size_t kQueries = 10'000;
constexpr size_t kPool = size_t{1} << 14;

std::vector<TestEvent> MakePool() {
  std::mt19937_64 gen(42);
  std::vector<TestEvent> pool(kPool);
  for (TestEvent& e : pool) {
    const uint64_t q = gen() % kQueries;
    e.id = 0x9e3779b97f4a7c15ULL * (q + 1);
    e.digest = "GET key:" + std::to_string(q) + ":?";
    e.text = "GET key:" + std::to_string(q) + ":" + std::string(20 + gen() % 180, 'v');
    e.duration = std::chrono::microseconds(50 + gen() % 4950);
    if (gen() % 10'000 == 0) e.duration = 2s;
    e.database = "0";
    e.timestamp = testing::At(0);
  }
  return pool;
}

// Events per simulated second.
constexpr int64_t kRate = 200'000;

void BM_Decision(benchmark::State& state) {
  const auto pool = MakePool();
  auto setup = PrepareSampling({});
  FilterChain chain = BuildFilterChain(*setup);
  int64_t n = 0;
  size_t sampled = 0;
  for (auto _ : state) {
    const query::TimePoint now = testing::At(0) + std::chrono::nanoseconds(n * (1'000'000'000 / kRate));
    const Result r = chain.Check(now, pool[static_cast<size_t>(n) % kPool]);
    sampled += r.Has(kSample) ? 1 : 0;
    benchmark::DoNotOptimize(r);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sampled"] =
      benchmark::Counter(static_cast<double>(sampled), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Decision);

// The sampling task's work per event, without the channel hand-off: the
// digest queue answers "known" after the first sight (its sender runs
// inline), samples and states are drained as their consumers would.
void BM_Process(benchmark::State& state) {
  const auto pool = MakePool();
  auto setup = PrepareSampling({});
  api::ComponentTable components;
  sampling::DigestQueue digests({500, 20000, 0, &components},
                                [](const std::vector<api::Query>&) { return api::ApiReply{}; });
  link::SampleQueue samples(link::kSampleQueueCapacity);
  StateQueue states(500);
  query::TimePoint now = testing::At(0);
  Sampler sampler(
      *setup, SamplerLinks{
                  .digests = &digests, .samples = &samples, .states = &states, .host_id = 1, .clock = [&now] {
                    return now;
                  }});
  std::vector<link::QuerySample> taken;
  std::vector<uint8_t> taken_states;
  int64_t n = 0;
  for (auto _ : state) {
    now = testing::At(0) + std::chrono::nanoseconds(n * (1'000'000'000 / kRate));
    sampler.Process(pool[static_cast<size_t>(n) % kPool]);
    if ((++n & 63) == 0) {
      taken.clear();
      samples.TakeBatch(taken, 1000);
      taken_states.clear();
      states.TakeBatch(taken_states, 1000);
      if ((n & 16383) == 0) digests.OnTick();  // the sender's second
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Process);

// Building one important sample of a 200-byte text.
void BM_BuildSample(benchmark::State& state) {
  const auto pool = MakePool();
  auto setup = PrepareSampling({});
  Sampler sampler(*setup, SamplerLinks{.host_id = 1});
  size_t i = 0;
  for (auto _ : state) {
    link::QuerySample s =
        sampler.BuildSample(pool[i++ % kPool], Result(kSample | kImportant), testing::At(0));
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildSample);

}  // namespace
}  // namespace bm::sampling

BENCHMARK_MAIN();
