// Decoders of the aggregator encodings, for the receiving side (the sink
// tool and tests). Every malformed input is an error; nothing is guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "telemetry/sample.h"

namespace bm::aggregator {

struct Decoded {
  telemetry::Observation obs;
  bool has_timestamp = false;  // text lines carry none
};

// A binary datagram is one whole record: its length field equals its size.
bool LooksLikeBinaryRecord(std::span<const uint8_t> datagram);

// Lines separated by line feeds; an empty trailing line is allowed.
Result<std::vector<Decoded>> DecodeTextDatagram(std::string_view datagram);

// Exactly one record.
Result<std::vector<Decoded>> DecodeBinaryRecord(std::span<const uint8_t> record);

// Splits a byte stream into records by their length fields.
class RecordStream {
 public:
  void Feed(std::span<const uint8_t> bytes);
  // The next complete record's observations, nullopt when more bytes are
  // needed. After an error the stream cannot find the next record boundary:
  // the caller should drop the connection.
  std::optional<Result<std::vector<Decoded>>> Next();
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool broken_ = false;
};

}  // namespace bm::aggregator
