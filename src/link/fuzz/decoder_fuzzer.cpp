// The typed-stream reader over arbitrary bytes. The first byte picks the
// record (query samples or metric-agent data); every record that decodes
// must survive a round trip through the writer unchanged.
#include <cmath>
#include <cstdint>
#include <string>

#include "link/decoder.h"
#include "link/encoder.h"

namespace {

template <class T>
void Run(std::string_view bytes) {
  bm::link::MemorySource src(bytes);
  bm::link::Decoder dec(src);
  for (int i = 0; i < 10000; ++i) {
    T v;
    if (!dec.Decode(v)) return;
    if constexpr (std::is_same_v<T, bm::link::QuerySample>) {
      if (std::isnan(v.Latency)) continue;
      if (v.Latency == 0) v.Latency = 0;  // -0.0 is not sent
    }
    bm::link::Encoder enc;
    std::string out;
    enc.Encode(v, out);
    bm::link::MemorySource again_src(out);
    bm::link::Decoder again(again_src);
    T w;
    if (!again.Decode(w) || !(w == v)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Run<bm::link::MetricAgentData>(bytes);
  } else {
    Run<bm::link::QuerySample>(bytes);
  }
  return 0;
}
