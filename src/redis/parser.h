// The request parser: one protocol element at a time, read through a
// ByteRun over the readable run of request bytes a decoder was offered.
//
// Accepted forms: arrays ("*"), bulk strings ("$"), simple strings ("+"),
// errors ("-"), integers (":"), a bare CR LF, and inline command lines that
// begin with an ASCII letter. Arrays nest at most three deep: an array that is
// an element of an element of the top-level array must be empty.
//
// The parser is resumable without keeping state between calls: a message that
// is cut short rewinds the reader to where the message began and reports
// MT_INCOMPLETE, so the caller saves that position and parses the whole
// message again once more bytes have arrived. Anything unparsable reports
// MT_CORRUPT (and rewinds too).
//
// Parsing is iterative, with an explicit stack of open arrays. Limits are
// checked before anything is sized from the wire: negative lengths and
// integers outside the signed 64-bit range are corrupt; a bulk length above
// 131072 bytes reports MT_LONG (up to the server's ceiling, else corrupt), so
// that the caller reads the message without buffering it whole. The parsed message is kept in the parser's
// own buffers (a flat, pre-order list of elements and one byte arena for their texts), which are reused from
// message to message; they stay valid until the next getMsg.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/byte_run.h"

namespace bm::redis {

// The kind of one parsed protocol element.
enum RedisMsgType : uint8_t {
  MT_NONE = 0,        // never produced
  MT_CORRUPT = 1,     // the bytes cannot be parsed
  MT_INCOMPLETE = 2,  // cut short: more bytes are needed
  MT_EMPTY_LINE = 3,  // a bare CR LF
  MT_STRING = 4,      // simple string, bulk string or inline line
  MT_INTEGER = 5,
  MT_ARRAY = 6,
  MT_ERROR = 7,  // an error line
  // A bulk string longer than kMaxBulkLength but within the server's own
  // ceiling: the message is read as a long message (long_message.h) instead.
  MT_LONG = 8,
};

// The longest bulk string accepted; longer ones make their message corrupt.
inline constexpr int64_t kMaxBulkLength = 131072;
// Top-level messages have depth 0; nothing is parsed at this depth.
inline constexpr uint32_t kMaxDepth = 3;

// Reads a decimal integer terminated by CR LF: an optional "-", then digits.
// Errors: EOF when the bytes run out, "empty int" for a CR where the first
// digit belongs, "corrupt int" for any other byte, a CR not followed by LF,
// or a value outside the signed 64-bit range. Advances the reader past what
// it read, also on failure.
Result<int64_t> readInt(ByteRun& reader);

class MessageParser {
 public:
  // One element of the parsed message, in pre-order: an array is followed by
  // its elements (bare CR LF elements inside arrays are skipped).
  struct Element {
    RedisMsgType msg = MT_NONE;
    uint32_t count = 0;  // MT_ARRAY: number of elements
    uint32_t size = 1;   // this element and everything nested in it
    // MT_STRING, MT_ERROR: the text; MT_INTEGER: the value's decimal text.
    // It lies in the arena, or, for bulk strings parsed straight from a
    // segment, in the segment's bytes.
    uint32_t textBegin = 0;
    uint32_t textLen = 0;
    bool inSegment = false;
  };

  MessageParser() = default;
  MessageParser(const MessageParser&) = delete;
  MessageParser& operator=(const MessageParser&) = delete;

  // Parses one top-level message at the reader's position. On MT_CORRUPT and
  // MT_INCOMPLETE the reader is back where it was; otherwise it is past the
  // message. For MT_STRING, MT_INTEGER, MT_ARRAY and MT_ERROR the message is
  // elements()[0] and what follows it. The message's texts stay valid until
  // the next getMsg, as long as the run's bytes are not changed.
  RedisMsgType getMsg(ByteRun& reader);

  std::span<const Element> elements() const { return std::span<const Element>(elements_.data(), count_); }
  // The text of a string or error element, the decimal text of an integer.
  std::string_view text(const Element& e) const {
    return e.inSegment ? std::string_view(segment_ + e.textBegin, e.textLen)
                       : std::string_view(arena_).substr(e.textBegin, e.textLen);
  }
  // The index of the element after e and everything nested in it.
  static uint32_t next(std::span<const Element> all, uint32_t i) { return i + all[i].size; }

  // Gives back buffer memory beyond what ordinary messages need.
  void trim();

 private:
  // Outcome of one step: a complete element, or why parsing stopped.
  enum class Step { kDone, kIncomplete, kCorrupt, kLong };

  // The parser over a byte source: the run (across pieces) or the unread
  // bytes of one piece.
  template <class Source>
  Step parse(Source& src, RedisMsgType& kind);
  template <class Source>
  Step parseLine(Source& src, Element& e);
  template <class Source>
  Step parseBulk(Source& src, Element& e);
  // The common message, a non-empty array of bulk strings that lies whole
  // in `bytes`, parsed in one pass. False, having decided nothing, for
  // anything else: the general parser then reads the message.
  bool parseBulkArray(std::span<const uint8_t> bytes, std::size_t& consumed);

  void add(const Element& e) {
    if (count_ == elements_.size()) elements_.resize(elements_.size() * 2 + 16);
    elements_[count_++] = e;
  }

  std::vector<Element> elements_;  // the first count_ are the message's
  uint32_t count_ = 0;
  std::string arena_;
  const char* segment_ = nullptr;  // the bytes parsed in place, if any
};

// The element kind's number in debug lines.
inline int KindNumber(RedisMsgType t) { return static_cast<int>(t); }

}  // namespace bm::redis
