/*
 * Encodes observations as text lines or as binary records with a shared header. Flatten first
 * turns a sample into a list that gives each point the sample's host and timestamp. A value that
 * is not finite is reported back to the caller by both encoders and not written.
 */
#include "aggregator/encoding.h"

#include <bit>
#include <cmath>

#include "base/fault.h"
#include "text/strconv.h"

namespace bm::aggregator {

std::vector<Observation> Flatten(const telemetry::Sample& sample) {
  std::vector<Observation> out;
  out.reserve(sample.Points.size());
  for (const auto& [name, sp] : sample.Points) {
    out.push_back(Observation{sample.Host, sp.Name, sp.Value, sp.Type, sample.Timestamp, 0});
  }
  return out;
}

// Appends one line without a line feed, leaving separators to the caller. The checks come before
// the first append, so out is unchanged when false is returned.
bool AppendTextLine(std::string& out, const Observation& o) {
  if (!telemetry::IsValidMetricType(o.Type)) {
    Panic(std::string("unimplemented type ") + static_cast<char>(o.Type));
  }
  if (!std::isfinite(o.Value)) return false;
  if (o.Host != 0) {
    out += std::to_string(o.Host);
    out += ' ';
  }
  out += o.Name;
  out += ' ';
  if (o.Type == static_cast<uint8_t>(telemetry::MetricType::kDuration)) {
    out += FormatFloatFixed(o.Value / 1000);
    out += "us";
  } else {
    out += FormatFloatFixed(o.Value);
  }
  out += ' ';
  out += static_cast<char>(o.Type);
  return true;
}

namespace {

void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void AppendBE(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The name length travels in a single byte, so longer names are skipped, never cut.
bool Encodable(const Observation& o) { return o.Name.size() <= kMaxNameLength && std::isfinite(o.Value); }

}  // namespace

// Host and timestamp are taken from the first observation, so all of obs must share them. The
// caller continues at taken, which is encoded plus skipped. The length field has 16 bits, so
// capacity must not exceed 65535.
BinaryEncodeResult EncodeObservationsBinbuf(std::span<const Observation> obs, size_t capacity,
                                            std::vector<uint8_t>& out) {
  BinaryEncodeResult r;
  out.clear();
  if (obs.empty() || capacity < kBinaryHeaderSize) return r;
  out.assign(4, 0);  // length and count, filled in at the end
  AppendBE(out, obs.front().Host, 8);
  AppendBE(out, obs.front().Timestamp.seconds(), 4);
  for (const Observation& o : obs) {
    if (!Encodable(o)) {
      ++r.taken;
      ++r.skipped;
      continue;
    }
    const size_t need = 10 + o.Name.size();
    // Stops at the first observation that does not fit, leaving it for the next record; one too
    // large for an empty record gives no progress.
    if (out.size() + need > capacity || r.encoded == 0xFFFF) break;
    AppendBE(out, std::bit_cast<uint64_t>(o.Value), 8);
    out.push_back(o.Type);
    out.push_back(static_cast<uint8_t>(o.Name.size()));
    out.insert(out.end(), o.Name.begin(), o.Name.end());
    ++r.taken;
    ++r.encoded;
  }
  // A header without observations is not worth sending, so out is emptied, though taken may still
  // count skipped ones.
  if (r.encoded == 0) {
    out.clear();
    return r;
  }
  PutU16(out, 0, static_cast<uint16_t>(out.size()));
  PutU16(out, 2, static_cast<uint16_t>(r.encoded));
  return r;
}

}  // namespace bm::aggregator
