#include "redis/parser.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "redis/long_message.h"

namespace bm::redis {

namespace {

// The run as a byte source: reads never cross its end. A failed read leaves
// the position where it was.
class RunSource {
 public:
  static constexpr bool kInPlace = false;
  explicit RunSource(ByteRun& r) : r_(r) {}
  bool byte(uint8_t& b) { return r_.readByte(b); }
  bool read(char* dst, std::size_t n) { return r_.read(reinterpret_cast<uint8_t*>(dst), n); }

 private:
  ByteRun& r_;
};

// The unread bytes of one segment as a byte source.
class SpanSource {
 public:
  static constexpr bool kInPlace = true;
  explicit SpanSource(std::span<const uint8_t> s)
      : p_(s.data()), begin_(s.data()), end_(s.data() + s.size()) {}
  bool byte(uint8_t& b) {
    if (p_ == end_) return false;
    b = *p_++;
    return true;
  }
  bool read(char* dst, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    if (n > 0) std::memcpy(dst, p_, n);
    p_ += n;
    return true;
  }
  // Skips n bytes, giving their offset from the start; false when fewer
  // are left.
  bool skip(std::size_t n, std::size_t& at) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    at = consumed();
    p_ += n;
    return true;
  }
  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  const uint8_t* p_;
  const uint8_t* begin_;
  const uint8_t* end_;
};

enum class IntStatus { kOk, kEof, kEmpty, kCorrupt };

template <class Source>
IntStatus ReadInt(Source& src, int64_t& out) {
  uint8_t b = 0;
  if (!src.byte(b)) return IntStatus::kEof;
  bool negative = false;
  if (b == '-') {
    negative = true;
    if (!src.byte(b)) return IntStatus::kEof;
  }
  if (b == '\r') return IntStatus::kEmpty;
  // The magnitude of the most negative value is one more than the largest
  // positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (;;) {
    if (b == '\r') {
      if (!src.byte(b)) return IntStatus::kEof;
      if (b != '\n') return IntStatus::kCorrupt;
      out = negative ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
      return IntStatus::kOk;
    }
    if (b < '0' || b > '9') return IntStatus::kCorrupt;
    const uint64_t d = b - '0';
    if (v > (limit - d) / 10) return IntStatus::kCorrupt;
    v = v * 10 + d;
    if (!src.byte(b)) return IntStatus::kEof;
  }
}

// True when the two bytes at p are CR LF (one load).
[[gnu::always_inline]] inline bool IsCrLf(const uint8_t* p) {
  uint16_t w = 0;
  std::memcpy(&w, p, 2);
  constexpr uint16_t kCrLf =
      static_cast<uint16_t>(std::endian::native == std::endian::little ? 0x0a0d : 0x0d0a);
  return w == kCrLf;
}

// A length of the fast path: 1 to 18 digits, then CR LF (so no overflow
// check is needed). False for anything else, which the general parser
// reads instead; p is then left anywhere.
[[gnu::always_inline]] inline bool ShortLength(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  // One digit, the most common length, in one step.
  if (end - p >= 3 && static_cast<uint8_t>(p[0] - '0') < 10 && IsCrLf(p + 1)) {
    out = static_cast<uint8_t>(p[0] - '0');
    p += 3;
    return true;
  }
  uint64_t v = 0;
  const uint8_t* const first = p;
  while (p != end && static_cast<uint8_t>(*p - '0') < 10) {
    v = v * 10 + static_cast<uint8_t>(*p - '0');
    ++p;
  }
  const std::ptrdiff_t digits = p - first;
  if (digits == 0 || digits > 18 || end - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
  p += 2;
  out = v;
  return true;
}

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<int64_t> readInt(ByteRun& reader) {
  RunSource src(reader);
  int64_t v = 0;
  switch (ReadInt(src, v)) {
    case IntStatus::kOk:
      return v;
    case IntStatus::kEof:
      return Error::Eof();
    case IntStatus::kEmpty:
      return Err("empty int");
    case IntStatus::kCorrupt:
      break;
  }
  return Err("corrupt int");
}

template <class Source>
MessageParser::Step MessageParser::parseLine(Source& src, Element& e) {
  // The line ends at the first CR LF; a CR followed by anything else is
  // part of the line.
  bool cr = false;
  for (;;) {
    uint8_t b = 0;
    if (!src.byte(b)) return Step::kIncomplete;
    if (cr) {
      if (b == '\n') break;
      arena_.push_back('\r');
      cr = false;
    }
    if (b == '\r') {
      cr = true;
    } else {
      arena_.push_back(static_cast<char>(b));
    }
  }
  e.textLen = static_cast<uint32_t>(arena_.size() - e.textBegin);
  return Step::kDone;
}

template <class Source>
MessageParser::Step MessageParser::parseBulk(Source& src, Element& e) {
  int64_t n = 0;
  switch (ReadInt(src, n)) {
    case IntStatus::kOk:
      break;
    case IntStatus::kEof:
      return Step::kIncomplete;
    default:
      return Step::kCorrupt;
  }
  if (n < 0 || n > kMaxLongBulk) return Step::kCorrupt;
  if (n > kMaxBulkLength) return Step::kLong;
  const std::size_t len = static_cast<std::size_t>(n);
  if constexpr (Source::kInPlace) {
    // Straight from the segment: no copy.
    std::size_t at = 0;
    if (!src.skip(len + 2, at)) return Step::kIncomplete;
    if (segment_[at + len] != '\r' || segment_[at + len + 1] != '\n') return Step::kCorrupt;
    e.msg = MT_STRING;
    e.textBegin = static_cast<uint32_t>(at);
    e.textLen = static_cast<uint32_t>(len);
    e.inSegment = true;
    return Step::kDone;
  }
  const std::size_t old = arena_.size();
  arena_.resize(old + len + 2);
  if (!src.read(arena_.data() + old, len + 2)) return Step::kIncomplete;
  if (arena_[old + len] != '\r' || arena_[old + len + 1] != '\n') return Step::kCorrupt;
  arena_.resize(old + len);
  e.msg = MT_STRING;
  e.textBegin = static_cast<uint32_t>(old);
  e.textLen = static_cast<uint32_t>(len);
  return Step::kDone;
}

template <class Source>
MessageParser::Step MessageParser::parse(Source& src, RedisMsgType& kind) {
  count_ = 0;
  arena_.clear();

  // The arrays still being filled, outermost first; `open` is also the depth
  // of the element parsed next.
  struct Frame {
    uint32_t index;     // of the array in elements_
    int64_t remaining;  // elements still to parse
  };
  Frame frames[kMaxDepth];
  uint32_t open = 0;

  for (;;) {
    if (open == kMaxDepth) return Step::kCorrupt;
    uint8_t b = 0;
    if (!src.byte(b)) return Step::kIncomplete;
    Element e;
    e.textBegin = static_cast<uint32_t>(arena_.size());
    Step step = Step::kDone;
    if (b == '\r') {
      uint8_t lf = 0;
      step = !src.byte(lf) ? Step::kIncomplete : lf == '\n' ? Step::kDone : Step::kCorrupt;
      e.msg = MT_EMPTY_LINE;
    } else if (b == '$') {
      step = parseBulk(src, e);
    } else if (b == '*') {
      int64_t n = 0;
      const IntStatus st = ReadInt(src, n);
      if (st != IntStatus::kOk) {
        step = st == IntStatus::kEof ? Step::kIncomplete : Step::kCorrupt;
      } else if (n < -1) {
        step = Step::kCorrupt;
      } else {
        e.msg = MT_ARRAY;
        if (n > 0) {
          // Its elements follow; it is complete when the last one is.
          if (open > 0) ++elements_[frames[open - 1].index].count;
          frames[open] = Frame{count_, n};
          add(e);
          ++open;
          continue;
        }
      }
    } else if (b == '+' || b == '-') {
      e.msg = b == '+' ? MT_STRING : MT_ERROR;
      step = parseLine(src, e);
    } else if (b == ':') {
      int64_t n = 0;
      const IntStatus st = ReadInt(src, n);
      if (st != IntStatus::kOk) {
        step = st == IntStatus::kEof ? Step::kIncomplete : Step::kCorrupt;
      } else {
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
        arena_.append(buf, r.ptr);
        e.msg = MT_INTEGER;
        e.textLen = static_cast<uint32_t>(r.ptr - buf);
      }
    } else if (IsLetter(b)) {
      // An inline command: the letter and the rest of its line.
      arena_.push_back(static_cast<char>(b));
      e.msg = MT_STRING;
      step = parseLine(src, e);
    } else {
      step = Step::kCorrupt;
    }
    if (step != Step::kDone) return step;

    // e is complete. At the top it is the message; inside an array a bare
    // CR LF counts as an element but is not kept.
    if (open == 0) {
      if (e.msg != MT_EMPTY_LINE) add(e);
      kind = e.msg;
      return Step::kDone;
    }
    if (e.msg != MT_EMPTY_LINE) {
      ++elements_[frames[open - 1].index].count;
      add(e);
    }
    // Close every array whose last element this was.
    while (--frames[open - 1].remaining == 0) {
      const uint32_t index = frames[open - 1].index;
      elements_[index].size = count_ - index;
      if (--open == 0) {
        kind = MT_ARRAY;
        return Step::kDone;
      }
    }
  }
}

bool MessageParser::parseBulkArray(std::span<const uint8_t> bytes, std::size_t& consumed) {
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  if (p == end || *p != '*') return false;
  ++p;
  uint64_t n = 0;
  if (!ShortLength(p, end, n) || n == 0) return false;
  // Every element takes at least 6 bytes ("$0" CR LF CR LF): a count that
  // the bytes cannot hold is not sized here.
  if (n * 6 > static_cast<uint64_t>(end - p)) return false;  // n < 10^18: no overflow
  if (elements_.size() <= n) elements_.resize(n + 1);
  Element* const out = elements_.data();
  for (uint64_t k = 1; k <= n; ++k) {
    if (p == end || *p != '$') return false;
    ++p;
    uint64_t len = 0;
    if (!ShortLength(p, end, len) || len > static_cast<uint64_t>(kMaxBulkLength)) return false;
    if (static_cast<uint64_t>(end - p) < len + 2 || !IsCrLf(p + len)) return false;
    out[k] =
        Element{MT_STRING, 0, 1, static_cast<uint32_t>(p - bytes.data()), static_cast<uint32_t>(len), true};
    p += len + 2;
  }
  Element& a = out[0];
  a.msg = MT_ARRAY;
  a.count = static_cast<uint32_t>(n);
  a.size = static_cast<uint32_t>(n + 1);
  a.textBegin = 0;
  a.textLen = 0;
  a.inSegment = false;
  count_ = static_cast<uint32_t>(n + 1);
  arena_.clear();
  consumed = static_cast<std::size_t>(p - bytes.data());
  return true;
}

RedisMsgType MessageParser::getMsg(ByteRun& reader) {
  const ByteRun::Pos start = reader.save();
  RedisMsgType kind = MT_NONE;

  // Most messages lie within the current piece: parse its unread bytes
  // directly. Only a message that runs past the piece's end is parsed again
  // through the cursor, which follows the run.
  if (const std::span<const uint8_t> unread = reader.here(); !unread.empty()) {
    segment_ = reinterpret_cast<const char*>(unread.data());
    if (std::size_t used = 0; parseBulkArray(unread, used)) {
      reader.skipInPiece(used);
      return MT_ARRAY;
    }
    SpanSource src(unread);
    const Step step = parse(src, kind);
    if (step == Step::kDone) {
      reader.skipInPiece(src.consumed());
      return kind;
    }
    if (step == Step::kCorrupt) return MT_CORRUPT;
    if (step == Step::kLong) return MT_LONG;
  }

  segment_ = nullptr;
  RunSource src(reader);
  const Step step = parse(src, kind);
  if (step == Step::kDone) return kind;
  reader.load(start);
  switch (step) {
    case Step::kIncomplete:
      return MT_INCOMPLETE;
    case Step::kLong:
      return MT_LONG;
    default:
      return MT_CORRUPT;
  }
}

void MessageParser::trim() {
  constexpr std::size_t kKeepElements = 4096;
  constexpr std::size_t kKeepArena = 2 * static_cast<std::size_t>(kMaxBulkLength);
  count_ = 0;
  if (elements_.size() > kKeepElements) std::vector<Element>().swap(elements_);
  if (arena_.capacity() > kKeepArena) std::string().swap(arena_);
}

}  // namespace bm::redis
