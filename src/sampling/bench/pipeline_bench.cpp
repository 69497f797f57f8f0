// The agent's per-command path on one thread, with an allocation counter:
// the decoder over pipelined batches of 16 SET commands, the query-event
// queue, the metrics task's counting and the sampling task's decision.
// "allocs_per_cmd" counts the heap allocations of the timed loop (after a
// warm-up in which every family and connection was seen) per command: the
// steady state allocates nothing per command.
//
//   bm_pipeline_bench                        6 and 10,000 families
//   bm_pipeline_bench --benchmark_filter=/10000
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "metrics/query_metrics.h"
#include "redis/decoder.h"
#include "sampling/sampler.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every heap allocation of the process goes through these while counting
// (the aligned ones too: the block pool's fallback).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p =
          std::aligned_alloc(static_cast<std::size_t>(align), (size + static_cast<std::size_t>(align) - 1) &
                                                                  ~(static_cast<std::size_t>(align) - 1)))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace bm;

constexpr int kPipeline = 16;

std::string Bulk(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

// A key of family f: letters only (digits would collapse into one digest).
std::string FamilyKey(int f) {
  std::string key = "k";
  for (int n = f; n > 0 || key.size() == 1; n /= 26) key += static_cast<char>('a' + n % 26);
  return key + ":" + std::to_string(f % 1000);
}

capture::TcpPacket Segment(const std::string& payload) {
  capture::TcpPacket p;
  const uint8_t client[4] = {127, 0, 0, 1};
  const uint8_t server[4] = {127, 0, 0, 1};
  p.SetAddresses(client, server);
  p.Source = 40000;
  p.Dest = 6379;
  p.Seq = 1;
  p.AckSeq = 1;
  p.SetPayload(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return p;
}

void BM_PipelinedCommand(benchmark::State& state) {
  const int families = static_cast<int>(state.range(0));
  // The batches of the run: each holds the next kPipeline families.
  const int batches = std::max(1, families / kPipeline);
  std::vector<std::string> payloads;
  for (int b = 0; b < batches; ++b) {
    std::string p;
    for (int i = 0; i < kPipeline; ++i) p += Bulk({"SET", FamilyKey((b * kPipeline + i) % families), "xxx"});
    payloads.push_back(std::move(p));
  }
  std::vector<capture::TcpPacket> segments;
  for (const std::string& p : payloads) segments.push_back(Segment(p));

  auto queue = std::make_shared<query::QueryEventQueue>(4096);
  auto handler = redis::NewHandlerFactory(queue, redis::DecoderOptions{.captureText = true})();
  metrics::QueryMetrics counting(metrics::MetricsOptions{});
  Result<sampling::SamplingSetup> setup = sampling::PrepareSampling(sampling::SamplingOptions{});
  if (!setup.ok()) {
    state.SkipWithError("sampling setup");
    return;
  }
  link::SampleQueue samples(1024);
  sampling::StateQueue states(1 << 16);
  const query::TimePoint start(std::chrono::seconds(1700000000));
  query::TimePoint t = start;
  sampling::Sampler sampler(
      *setup,
      sampling::SamplerLinks{
          .samples = &samples, .states = &states, .clock = [&t] { return t; }, .random = [] { return 0.5; }});
  std::vector<query::EventBatchPtr> taken;
  taken.reserve(64);
  std::vector<link::QuerySample> sampled;
  std::vector<uint8_t> outcomes;
  std::size_t next = 0;
  auto one_batch = [&] {
    const std::span<const uint8_t> piece = segments[next].Payload;
    next = (next + 1) % segments.size();
    tcp::ByteOffer o;
    o.ts = t;
    o.run = std::span<const std::span<const uint8_t>>(&piece, 1);
    handler->OnBytes(o);
    t += std::chrono::microseconds(50);
    handler->OnEnd(tcp::Dir::kResponse, t);
    queue->TakeBatch(taken, 64);
    const auto now = std::chrono::steady_clock::now();
    for (const query::EventBatchPtr& b : taken) counting.Add(*b, now);
    sampler.ProcessBatches(taken);
    taken.clear();
    samples.TakeBatch(sampled, 1024);
    sampled.clear();
    states.TakeBatch(outcomes, 1 << 16);
    outcomes.clear();
  };
  // The warm-up sees every family twice over.
  for (int i = 0; i < 2 * batches + 1000; ++i) one_batch();

  g_allocations = 0;
  g_counting = true;
  for (auto _ : state) one_batch();
  g_counting = false;
  const double commands = static_cast<double>(state.iterations()) * kPipeline;
  state.SetItemsProcessed(state.iterations() * kPipeline);
  state.counters["allocs_per_cmd"] = static_cast<double>(g_allocations.load()) / commands;
}
BENCHMARK(BM_PipelinedCommand)->Arg(6)->Arg(10000)->ArgName("families");

}  // namespace

BENCHMARK_MAIN();
