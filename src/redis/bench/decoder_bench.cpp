// Micro-benchmarks of the request path: parsing alone, and the decoder's
// whole work per command (parse, digest, query id, event, queue), for one
// command per batch and for pipelined batches.
#include <benchmark/benchmark.h>

#include <string>

#include "digest/digest.h"
#include "redis/decoder.h"
#include "redis/parser.h"
#include "tcp/reader.h"

namespace {

using namespace bm;

// Builds SET commands in memory and times how fast they are parsed, digested and decoded. Bulk
// encodes the words as a Redis protocol array, and Segment wraps the bytes in a packet whose
// Payload the loops feed again and again. Parser and handler are made before the timed loops, so
// they keep their state from one iteration to the next.
std::string Bulk(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

// 45 bytes on the wire: 4 for "*3\r\n", 9 for SET, 23 for the 16-byte key and 9 for the value.
const std::string kSet = Bulk({"SET", "key:__rand_int__", "xxx"});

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

void BM_ParseSet(benchmark::State& state) {
  redis::MessageParser parser;
  const capture::TcpPacket seg = Segment(kSet);
  for (auto _ : state) {
    // getMsg advances the cursor, so each pass needs a new one; piece is a named local because
    // ByteRun only refers to it.
    const redis::ByteRun::Piece piece = seg.Payload;
    redis::ByteRun r(std::span<const redis::ByteRun::Piece>(&piece, 1));
    benchmark::DoNotOptimize(parser.getMsg(r));
  }
}
BENCHMARK(BM_ParseSet);

void BM_DigestSet(benchmark::State& state) {
  const std::string_view args[] = {"key:__rand_int__", "xxx"};
  // Calls digest::Digest directly, while the decoder looks its commands up through the thread's
  // Digester.
  for (auto _ : state) benchmark::DoNotOptimize(digest::Digest("SET", args));
}
BENCHMARK(BM_DigestSet);

// Batches of `range(0)` SET commands, each answered; events are taken off
// the queue as they come. Reports time per command.
void BM_DecodeBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string batch;
  for (int i = 0; i < n; ++i) batch += kSet;
  const capture::TcpPacket seg = Segment(batch);
  auto queue = std::make_shared<query::QueryEventQueue>(4096);
  auto handler = redis::NewHandlerFactory(queue, redis::DecoderOptions{.captureText = state.range(1) != 0})();
  query::TimePoint t(std::chrono::seconds(1700000000));
  query::EventBatchPtr ev;
  for (auto _ : state) {
    const std::span<const uint8_t> piece = seg.Payload;
    // Each batch ends on a whole command, so nothing is carried over and the same bytes can be
    // offered again without moving the offset.
    tcp::ByteOffer o;
    o.ts = t;
    o.run = std::span<const std::span<const uint8_t>>(&piece, 1);
    handler->OnBytes(o);
    t += std::chrono::microseconds(50);
    // No reply bytes are offered: the end of the response alone hands on the waiting commands,
    // timed from their request to t, 50 microseconds later.
    handler->OnEnd(tcp::Dir::kResponse, t);
    // The drain is part of the measured time; without it events would pile up in the queue across
    // iterations.
    while (queue->TryTake(ev) == TakeStatus::kValue) {
    }
  }
  // Counts commands, not batches: with n = 16, ten iterations make 160 items.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DecodeBatch)->ArgsProduct({{1, 16}, {0, 1}})->ArgNames({"cmds", "text"});

// The same without a queue: the events are made and dropped.
void BM_DecodeBatchNoQueue(benchmark::State& state) {
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += kSet;
  const capture::TcpPacket seg = Segment(batch);
  // With a null queue, ship() still sets durations and clears the pending records but builds no
  // batches; compare with cmds 16, text 0 above.
  auto handler = redis::NewHandlerFactory(nullptr, redis::DecoderOptions{.captureText = false})();
  query::TimePoint t(std::chrono::seconds(1700000000));
  for (auto _ : state) {
    const std::span<const uint8_t> piece = seg.Payload;
    tcp::ByteOffer o;
    o.ts = t;
    o.run = std::span<const std::span<const uint8_t>>(&piece, 1);
    handler->OnBytes(o);
    t += std::chrono::microseconds(50);
    handler->OnEnd(tcp::Dir::kResponse, t);
  }
  // The factor must match the 16 commands put in the batch above.
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_DecodeBatchNoQueue);

}  // namespace

BENCHMARK_MAIN();
