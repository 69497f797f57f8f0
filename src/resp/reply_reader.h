// The reply reader: follows the server's side of a Redis connection as its
// bytes pass and tells where each complete top-level reply ends.
//
// Both protocol versions are read: simple strings, errors, integers, bulk
// strings (RESP2) and null, double, boolean, blob error, verbatim string, big
// number, map, set, attribute and push (RESP3), with streamed strings ("$?"
// and ";<len>" chunks) and streamed aggregates ("*?", "%?", "~?" ended by
// "."). Nothing is buffered: a bulk payload is skipped as it goes, whatever
// its length up to the server's own ceiling (512 MiB); only the first bytes
// of a reply's first text are kept, for the error code and for the caller
// to tell QUEUED or a pub/sub message apart.
//
// Limits are checked before anything is sized from the wire: a length or a
// count outside its range, a nesting deeper than kMaxNesting, a line longer
// than kMaxLine or an unknown type byte make the stream corrupt. A corrupt
// reader stays corrupt until Reset: the caller no longer knows where replies
// begin.
//
// The reader counts the bytes it was fed: Reply::offset is the position of
// a reply's first byte in that count, so the caller can tell which of its
// segments held it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bm::resp {

// The longest bulk payload or chunk accepted (the server's default ceiling).
inline constexpr int64_t kMaxBulk = 512ll * 1024 * 1024;
// The largest element count of one aggregate.
inline constexpr int64_t kMaxCount = int64_t{1} << 32;
// Open aggregates at once, the top level included.
inline constexpr std::size_t kMaxNesting = 64;
// The longest line (simple string, error, number) accepted.
inline constexpr std::size_t kMaxLine = 1 << 20;
// Bytes kept of a reply's first text.
inline constexpr std::size_t kHeadBytes = 32;

enum class ReplyKind : uint8_t {
  kReply = 0,  // an answer to a command
  kPush = 1,   // out-of-band data (">"): never an answer
};

// One complete top-level reply.
struct Reply {
  ReplyKind kind = ReplyKind::kReply;
  bool attributed = false;  // attributes ("|") came before it
  bool error = false;       // "-" or "!" at the top
  char type = 0;            // the type byte of the top value (after attributes)
  int64_t count = 0;        // aggregates: elements (-1 null or streamed); bulk: length (-1 null)
  uint64_t offset = 0;      // the position of its first byte (attributes included)
  uint64_t bytes = 0;       // its length on the wire
  // The last integer element of a top aggregate (a subscription count).
  int64_t lastInteger = 0;
  // The first bytes of the top value's text (a string or error at the top),
  // or of the first element of a top aggregate when that is a string.
  char head[kHeadBytes] = {};
  uint8_t headLen = 0;

  std::string_view Head() const { return std::string_view(head, headLen); }
  // The error's code: the first word of an error's text ("" for no error).
  std::string_view Code() const;
};

// An element directly inside a top-level aggregate (the caller asked for
// them with ReportElements): whether it is an error, and its code.
struct Element {
  bool error = false;
  char head[kHeadBytes] = {};
  uint8_t headLen = 0;
  std::string_view Code() const;
};

class ReplyReader {
 public:
  enum class Status : uint8_t {
    kMore,     // every byte was taken; the reply in progress goes on
    kReply,    // a top-level reply ended: reply() tells it
    kElement,  // an element of the top aggregate ended: element() tells it
    kCorrupt,  // the stream cannot be read (until Reset)
  };

  // Feeds bytes. Stops after the byte that completes a reply (or a reported
  // element); `used` says how many bytes were taken. After kElement, call
  // again even when no bytes are left: that element may end its reply.
  Status Feed(std::span<const uint8_t> bytes, std::size_t& used);

  const Reply& reply() const { return reply_; }
  const Element& element() const { return element_; }
  // No reply is in progress: the next byte fed begins one.
  bool AtBoundary() const { return !corrupt_ && depth_ == 0 && state_ == State::kType && !inReply_; }
  bool corrupt() const { return corrupt_; }
  // The bytes fed so far.
  uint64_t position() const { return pos_; }
  // Report the elements of the next top-level aggregate (an EXEC's array).
  void ReportElements(bool on) { reportElements_ = on; }
  // Forgets everything: the next byte fed begins a reply at `position`.
  void Reset(uint64_t position = 0);

 private:
  enum class State : uint8_t {
    kType,       // the type byte of a value
    kLine,       // a line's text up to CR
    kLF,         // the LF after a CR
    kPayload,    // bulk payload bytes
    kPayloadCR,  // CR after the payload
    kPayloadLF,  // LF after the payload
  };
  // What a finished line means.
  enum class Line : uint8_t {
    kScalar,    // + - : _ , # ( : the value itself
    kBulkLen,   // $ ! = : a length
    kAggLen,    // * % ~ > | : a count
    kChunkLen,  // ; : a streamed string's chunk length
    kEnd,       // . : the end of a streamed aggregate
  };
  struct Frame {
    int64_t left = 0;        // elements still to come; -1 streamed
    bool attribute = false;  // an attribute: it is not an element of its parent
    bool streamed = false;
  };

  Status fail();
  // A whole simple reply at p, read at once; false (nothing changed) for
  // anything else.
  bool fastReply(const uint8_t* p, std::size_t n, std::size_t& used);
  bool beginValue(uint8_t type);
  Status endLine();
  // A value ended: pops the aggregates it completes; kReply or kElement
  // when something is to be reported, kMore otherwise.
  Status valueDone(bool report);
  void keepHead(const uint8_t* p, std::size_t n);
  bool parseLength(int64_t& out, bool allowQuestion, bool& question);

  State state_ = State::kType;
  Line line_ = Line::kScalar;
  uint8_t type_ = 0;  // the type byte of the value being read
  bool corrupt_ = false;
  bool inReply_ = false;         // a top-level reply has begun
  bool keepingHead_ = false;     // the current text goes to the head
  bool streamedString_ = false;  // inside a "$?" string, between chunks
  bool reportElements_ = false;
  bool reportingElements_ = false;
  bool firstElementPending_ = false;  // the top aggregate's first element has not begun
  bool resumePending_ = false;        // an element was reported; its aggregate may be complete too
  std::size_t depth_ = 0;
  Frame stack_[kMaxNesting];
  int64_t payloadLeft_ = 0;
  std::size_t lineLen_ = 0;
  char num_[24] = {};  // the start of a length line
  std::size_t numLen_ = 0;
  uint64_t pos_ = 0;
  Reply reply_;
  Reply next_;  // the reply being read
  Element element_;
  Element nextElement_;
  bool elementHeadOpen_ = false;  // the element's text goes to nextElement_
};

}  // namespace bm::resp
