// What an agent sends to the collector's aggregator sockets, over arbitrary
// bytes: the first byte picks the input (a UDP datagram, text or binary as
// the receiver tells them apart, or a UNIX stream fed in pieces whose sizes
// the next bytes give). Whatever decodes goes through the collector's
// seconds, its exposition and its batches as the receivers hand it on.
// Every value that comes out is a finite number, and the exposition holds
// no NaN or infinity.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aggregator/decode.h"
#include "collector/live.h"

namespace {

using bm::aggregator::Decoded;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckBatch(const bm::collector::Batch& b) {
  for (const auto& r : b.families) Check(std::isfinite(r.cell.count + r.cell.time_us + r.cell.p99_us));
  for (const auto& r : b.verbs) Check(std::isfinite(r.cell.count + r.cell.time_us + r.cell.p99_us));
  for (const auto& r : b.totals) Check(std::isfinite(r.cell.count + r.cell.time_us + r.cell.p99_us));
  for (const auto& r : b.others) {
    Check(std::isfinite(r.value));
    Check(r.type == 'c' || r.type == 'd' || r.type == 'g');
  }
  for (const auto& r : b.running) Check(std::isfinite(r.value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  std::vector<std::vector<Decoded>> decoded;
  bm::aggregator::Refused refused;
  if (mode % 2 == 0) {
    auto r = bm::aggregator::LooksLikeBinaryRecord(bytes)
                 ? bm::aggregator::DecodeBinaryRecord(bytes, &refused)
                 : bm::aggregator::DecodeTextDatagram(
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &refused);
    if (r) decoded.push_back(std::move(*r));
  } else {
    // Pieces of 1 to 256 bytes, sized by the piece's own first byte.
    bm::aggregator::RecordStream stream;
    size_t at = 0;
    bool broken = false;
    while (at < bytes.size() && !broken) {
      const size_t n = std::min<size_t>(bytes.size() - at, size_t{bytes[at]} + 1);
      stream.Feed(bytes.subspan(at, n));
      at += n;
      while (auto r = stream.Next(&refused)) {
        if (!r->ok()) {
          broken = true;
          break;
        }
        decoded.push_back(std::move(**r));
      }
      Check(stream.buffered() <= bytes.size());
    }
  }
  for (const auto& obs : decoded) {
    for (const Decoded& d : obs) {
      Check(std::isfinite(d.obs.Value) && std::fabs(d.obs.Value) <= bm::aggregator::kMaxValue);
    }
  }
  Check(refused.count == 0 || !refused.first.empty());

  // Through the collector, twice over (a second that comes again adds to
  // its figures; running totals take their increases).
  bm::collector::Accumulator acc(std::chrono::milliseconds(0));
  bm::collector::Live live;
  bm::collector::Complaints complaints;
  for (int round = 0; round < 2; ++round) {
    for (const auto& obs : decoded) acc.Add(obs, 1'700'000'000 + static_cast<uint32_t>(round));
    const bm::collector::Batch b = acc.TakeReady(std::chrono::steady_clock::now(), round == 1);
    CheckBatch(b);
    live.Apply(b);
  }
  const std::string text = live.Render(1'700'000'010, 600, complaints, bm::collector::StoreStats{}, 1);
  // Each sample line ends with its value (label values escape line feeds).
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::string value = line.substr(line.rfind(' ') + 1);
    char* stop = nullptr;
    const double v = std::strtod(value.c_str(), &stop);
    Check(stop != value.c_str() && *stop == '\0' && std::isfinite(v));
  }
  return 0;
}
