// The reading side of the typed stream, for the records of the link to the
// metrics agent.
//
// A Decoder reads messages from a ByteSource: type descriptions, which it
// keeps for the life of the stream, and values, which it decodes into the
// caller's record. Received structure fields are matched to the record's
// by name; unknown fields are skipped, missing ones stay zero. A record
// whose type shares no field name with the requested record is skipped
// whole. Decoding fails (and the stream should be dropped) on:
//   - a message over Limits::max_message bytes, or one that ends early;
//   - a length or count larger than the bytes left in its message;
//   - a type definition outside 64..2^31-1, a repeated one, more than
//     Limits::max_types of them, or one that does not parse;
//   - a value nested deeper than Limits::max_depth;
//   - a field whose received kind does not fit the record's (including a
//     number too large for the field, such as a Type above 255);
//   - interface values and array kinds where they must be decoded;
//   - bytes left over after a value or a description.
// Nothing is allocated from a length or count before it has been checked
// against the bytes that are really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "link/records.h"
#include "link/wire.h"

namespace bm::link {

// Where a Decoder reads from. Read returns the number of bytes read, 0 at
// the end of data, or an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A ByteSource over bytes in memory (borrowed).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  explicit MemorySource(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::span<const uint8_t> data_;
};

struct Limits {
  size_t max_message = 1 << 20;
  size_t max_types = 256;
  int max_depth = 32;
};

struct LocalType;

class Decoder {
 public:
  explicit Decoder(ByteSource& src, Limits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads up to and including the next record that fits; EOF when the
  // stream ends cleanly between messages. After an error the stream is
  // out of step: every later call fails.
  Status Decode(QuerySample& out);
  Status Decode(MetricAgentData& out);

 private:
  struct WireType;
  Status DecodeRecord(const LocalType& t, void* out);
  Status ReadMessage();
  bool Define(int64_t id, Cursor& c);
  bool Check(int64_t wire_id, const LocalType& t, int depth);
  bool Value(Cursor& c, int64_t wire_id, const LocalType& t, void* out, int depth);
  bool Struct(Cursor& c, int64_t wire_id, const LocalType& t, void* obj, int depth);
  bool Skip(Cursor& c, int64_t wire_id, int depth);
  const std::vector<int>& Matches(int64_t wire_id, const WireType& wt, const LocalType& t);
  const WireType* Find(int64_t id) const;

  ByteSource& src_;
  Limits limits_;
  std::vector<uint8_t> in_;  // read-ahead buffer
  size_t in_pos_ = 0;
  std::vector<uint8_t> msg_;
  std::unordered_map<int64_t, std::unique_ptr<WireType>> types_;
  std::map<std::pair<int64_t, const LocalType*>, std::vector<int>> matches_;
  std::map<std::pair<int64_t, const LocalType*>, bool> checked_;
  std::string error_;  // sticky
};

}  // namespace bm::link
