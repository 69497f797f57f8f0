// The writer over typical query samples (a 200-byte text).
#include <benchmark/benchmark.h>

#include <string>

#include "link/decoder.h"
#include "link/encoder.h"

namespace {

bm::link::QuerySample Typical() {
  bm::link::QuerySample s;
  s.Query = 0x1234567890abcdefULL;
  s.Database = "0";
  s.User = "default";
  s.Origin = "10.1.2.3:51234";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.000321;
  s.Text = "HSET user:" + std::string(180, 'x') + " field ?";
  // The pieces come to 10 + 180 + 8 = 198 bytes, so this pads two zero bytes to reach 200.
  s.Text.resize(200);
  s.ConnectionId = "10.1.2.3:51234";
  return s;
}

void BM_EncodeSample(benchmark::State& state) {
  const bm::link::QuerySample s = Typical();
  bm::link::Encoder enc;
  std::string out;
  enc.Encode(s, out);  // the descriptions go out once per stream
  for (auto _ : state) {
    // Clearing keeps the capacity, so the loop times encoding rather than allocation, and out ends
    // up holding exactly one sample for the byte count.
    out.clear();
    enc.Encode(s, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeSample);

void BM_DecodeSample(benchmark::State& state) {
  bm::link::Encoder enc;
  std::string stream;
  for (int i = 0; i < 1000; ++i) enc.Encode(Typical(), stream);
  for (auto _ : state) {
    // A pass uses up the source, and a decoder refuses a type id defined twice, so both must be
    // new for each pass.
    bm::link::MemorySource src(stream);
    bm::link::Decoder dec(src);
    bm::link::QuerySample s;
    while (dec.Decode(s)) benchmark::DoNotOptimize(s.Text.data());
  }
  // Must stay equal to the number of samples encoded above.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DecodeSample);

}  // namespace
