// Sequence numbers and stream offsets.
#pragma once

#include <cstdint>
#include <optional>

namespace bm::tcp {

// 64-bit offsets of a direction's bytes from its 32-bit sequence numbers:
// the offset of a byte is its distance from the first sequence number asked
// about, counted across wraps (each step is taken in serial order, so it may
// go back by less than 2^31). Offsets only ever compare with each other.
class StreamOffsets {
 public:
  uint64_t Of(uint32_t seq) {
    if (last_) offset_ += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(seq - *last_)));
    last_ = seq;
    return offset_;
  }
  // The sequence space starts over (a SYN).
  void Reset() {
    last_.reset();
    offset_ = 0;
  }

 private:
  std::optional<uint32_t> last_;
  uint64_t offset_ = 0;
};

}  // namespace bm::tcp
