// Decoders of the aggregator encodings, for the receiving side (the sink
// tool and tests). Every malformed input is an error; nothing is guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "telemetry/sample.h"

namespace bm::aggregator {

struct Decoded {
  telemetry::Observation obs;
  bool has_timestamp = false;  // text lines carry none
};

// Values no agent sends: NaN, the infinities and magnitudes past 2^63 (no
// count, running total, level or duration gets there, and sums of such
// values would overflow at the receiver). The decoders leave an
// observation with such a value out and count it here; the other
// observations of its datagram or record still count, and a stream stays
// in step.
inline constexpr double kMaxValue = 9223372036854775808.0;
struct Refused {
  size_t count = 0;
  std::string first;  // why the first one was left out
};

// A binary datagram is one whole record: its length field equals its size.
bool LooksLikeBinaryRecord(std::span<const uint8_t> datagram);

// Lines separated by line feeds; an empty trailing line is allowed.
Result<std::vector<Decoded>> DecodeTextDatagram(std::string_view datagram, Refused* refused = nullptr);

// Exactly one record.
Result<std::vector<Decoded>> DecodeBinaryRecord(std::span<const uint8_t> record, Refused* refused = nullptr);

// Splits a byte stream into records by their length fields.
class RecordStream {
 public:
  void Feed(std::span<const uint8_t> bytes);
  // The next complete record's observations, nullopt when more bytes are
  // needed. After an error the stream cannot find the next record boundary:
  // the caller should drop the connection.
  std::optional<Result<std::vector<Decoded>>> Next(Refused* refused = nullptr);
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace bm::aggregator
