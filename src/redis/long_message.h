// Reading a request too long to be buffered whole: a command with a value
// above the bulk limit (a 1 MB SET), or one spread over more segments than a
// connection may buffer (an MSET of 50,000 pairs).
//
// LongMessage takes the bytes of one top-level array as they pass, in pieces
// of any size, and keeps only what a digest and an event need: the command
// word and the leading arguments, within fixed bounds. Arguments beyond the
// bounds read as "?", like any normalised argument; their bytes are skipped
// without being kept. Elements may be bulk strings up to the server's own
// ceiling (kMaxLongBulk), integers or simple strings; a nested array, a
// malformed header or a length past the ceiling make the message corrupt.
//
// Memory: at most kMaxKeptBytes of argument text and kMaxKeptArgs argument
// records, whatever the message's size.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bm::redis {

// The longest bulk string a server accepts by default (512 MiB).
inline constexpr int64_t kMaxLongBulk = int64_t{512} * 1024 * 1024;

class LongMessage {
 public:
  static constexpr std::size_t kMaxKeptBytes = 131072;
  static constexpr std::size_t kMaxKeptArgs = 1024;
  static constexpr std::size_t kMaxLine = 4096;

  enum class Status { kMore, kDone, kCorrupt };

  // Starts a new message; nothing is active before the first Start.
  void Start();
  // Forgets the message (and gives back large buffers).
  void Reset();
  bool active() const { return active_; }

  // Consumes bytes of the message from `data`; `used` is how many were
  // consumed. kMore: every byte was consumed and the message goes on. kDone:
  // the message ended after `used` bytes. kCorrupt: the bytes are not a
  // message this reader accepts (the reader is no longer active).
  Status Feed(std::span<const uint8_t> data, std::size_t& used);

  // After kDone: the command word ("?" when it was not kept) and the
  // arguments that follow it, at most kMaxKeptArgs - 1 of them. Valid until
  // the next Start, Reset or Feed.
  std::string_view command() const;
  std::span<const std::string_view> args();
  // The true lengths of the arguments of args(), in order, also of those not
  // kept (filled by args()).
  std::span<const uint32_t> argLengths() const { return lengths_; }
  // Elements of the array, the command included.
  uint64_t elementCount() const { return total_; }

 private:
  enum class Phase : uint8_t { kArrayHeader, kElementType, kLine, kBody, kBodyCr, kBodyLf, kEmptyLf };
  Status fail();
  bool finishLine();
  void finishElement(bool kept, std::size_t begin, std::size_t len);

  bool active_ = false;
  Phase phase_ = Phase::kArrayHeader;
  uint8_t lineType_ = 0;  // '*', '$', ':' or '+'
  std::string line_;      // the header line being read, without CR LF
  uint64_t left_ = 0;     // elements still to come
  uint64_t total_ = 0;
  uint64_t bodyLeft_ = 0;
  bool keepBody_ = false;
  std::size_t bodyBegin_ = 0;
  uint64_t bodyLen_ = 0;

  std::string text_;  // kept texts, back to back
  struct Arg {
    uint32_t begin = 0;
    uint32_t len = 0;
    bool kept = false;
  };
  std::vector<Arg> kept_;
  std::vector<std::string_view> views_;
  std::vector<uint32_t> lengths_;
};

}  // namespace bm::redis
