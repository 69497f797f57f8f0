// Wire encodings of observations for the aggregator agent.
//
// Text: one line per observation, "[host ]name value type", the value in the
// shortest exact decimal form without exponent ("12.5us" for durations).
//
// Binary: records of observations that share one host and one timestamp,
// big-endian throughout:
//   u16 record length (header included) | u16 count | u64 host | u32 ts
//   then per observation: f64 value bits | u8 type | u8 name length | name
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "telemetry/sample.h"

namespace bm::aggregator {

using telemetry::Observation;

inline constexpr size_t kBinaryHeaderSize = 16;
inline constexpr size_t kMaxNameLength = 255;

// Flattens a sample into observations, in map order.
std::vector<Observation> Flatten(const telemetry::Sample& sample);

// Appends the text line of o (no line feed). Returns false and appends
// nothing when the value is NaN or infinite. A type code outside c, d, g, t is
// a fault ("unimplemented type X").
bool AppendTextLine(std::string& out, const Observation& o);

struct BinaryEncodeResult {
  size_t taken = 0;    // observations consumed from the front, skipped ones included
  size_t encoded = 0;  // observations written into the record
  size_t skipped = 0;  // names over 255 bytes, NaN or infinite values
};

// Encodes one record into out (cleared first) from the front of obs, taking
// observations while the record still fits into `capacity` bytes. Host and
// timestamp come from the first observation. Observations that cannot be
// encoded are skipped and counted; when nothing at all could be encoded,
// out stays empty.
BinaryEncodeResult EncodeObservationsBinbuf(std::span<const Observation> obs, size_t capacity,
                                            std::vector<uint8_t>& out);

}  // namespace bm::aggregator
