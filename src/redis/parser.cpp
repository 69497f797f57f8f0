#include "redis/parser.h"

#include <charconv>

namespace bm::redis {

using tcp::TcpReader;

Result<int64_t> readInt(TcpReader& reader) {
  Result<uint8_t> b = reader.ReadByte();
  if (!b.ok()) return Error::Eof();
  bool negative = false;
  if (*b == '-') {
    negative = true;
    b = reader.ReadByte();
    if (!b.ok()) return Error::Eof();
  }
  if (*b == '\r') return Err("empty int");
  // The magnitude of the most negative value is one more than the largest
  // positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (;;) {
    const uint8_t c = *b;
    if (c == '\r') {
      b = reader.ReadByte();
      if (!b.ok()) return Error::Eof();
      if (*b != '\n') return Err("corrupt int");
      return negative ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
    }
    if (c < '0' || c > '9') return Err("corrupt int");
    const uint64_t d = c - '0';
    if (v > (limit - d) / 10) return Err("corrupt int");
    v = v * 10 + d;
    b = reader.ReadByte();
    if (!b.ok()) return Error::Eof();
  }
}

namespace {

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

MessageParser::Step MessageParser::parseLine(TcpReader& reader, Element& e) {
  // The line ends at the first CR LF; a CR followed by anything else is
  // part of the line.
  bool cr = false;
  for (;;) {
    const Result<uint8_t> b = reader.ReadByte();
    if (!b.ok()) return Step::kIncomplete;
    if (cr) {
      if (*b == '\n') break;
      arena_.push_back('\r');
      cr = false;
    }
    if (*b == '\r') {
      cr = true;
    } else {
      arena_.push_back(static_cast<char>(*b));
    }
  }
  e.textLen = static_cast<uint32_t>(arena_.size() - e.textBegin);
  return Step::kDone;
}

MessageParser::Step MessageParser::parseBulk(TcpReader& reader, Element& e) {
  const Result<int64_t> n = readInt(reader);
  if (!n.ok()) return n.error().is_eof() ? Step::kIncomplete : Step::kCorrupt;
  if (*n < 0 || *n > kMaxBulkLength) return Step::kCorrupt;
  const std::size_t len = static_cast<std::size_t>(*n);
  const std::size_t old = arena_.size();
  arena_.resize(old + len + 2);
  const tcp::CountResult c =
      reader.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(arena_.data() + old), len + 2));
  if (!c.ok()) return Step::kIncomplete;
  if (arena_[old + len] != '\r' || arena_[old + len + 1] != '\n') return Step::kCorrupt;
  arena_.resize(old + len);
  e.msg = MT_STRING;
  e.textBegin = static_cast<uint32_t>(old);
  e.textLen = static_cast<uint32_t>(len);
  return Step::kDone;
}

RedisMsgType MessageParser::getMsg(TcpReader& reader) {
  const tcp::Offset start = reader.Save();
  elements_.clear();
  arena_.clear();

  // The arrays still being filled, outermost first; `open` is also the depth
  // of the element parsed next.
  struct Frame {
    uint32_t index;     // of the array in elements_
    int64_t remaining;  // elements still to parse
  };
  Frame frames[kMaxDepth];
  uint32_t open = 0;
  Step step = Step::kDone;

  for (;;) {
    if (open == kMaxDepth) {
      step = Step::kCorrupt;
      break;
    }
    Result<uint8_t> first = reader.ReadByte();
    if (!first.ok()) {
      step = Step::kIncomplete;
      break;
    }
    Element e;
    e.textBegin = static_cast<uint32_t>(arena_.size());
    const uint8_t b = *first;
    if (b == '\r') {
      const Result<uint8_t> lf = reader.ReadByte();
      step = !lf.ok() ? Step::kIncomplete : *lf == '\n' ? Step::kDone : Step::kCorrupt;
      e.msg = MT_EMPTY_LINE;
    } else if (b == '$') {
      step = parseBulk(reader, e);
    } else if (b == '*') {
      const Result<int64_t> n = readInt(reader);
      if (!n.ok()) {
        step = n.error().is_eof() ? Step::kIncomplete : Step::kCorrupt;
      } else if (*n < -1) {
        step = Step::kCorrupt;
      } else {
        e.msg = MT_ARRAY;
        if (*n > 0) {
          // Its elements follow; it is complete when the last one is.
          if (open > 0) ++elements_[frames[open - 1].index].count;
          frames[open] = Frame{static_cast<uint32_t>(elements_.size()), *n};
          elements_.push_back(e);
          ++open;
          continue;
        }
        step = Step::kDone;
      }
    } else if (b == '+' || b == '-') {
      e.msg = b == '+' ? MT_STRING : MT_ERROR;
      step = parseLine(reader, e);
    } else if (b == ':') {
      const Result<int64_t> n = readInt(reader);
      if (!n.ok()) {
        step = n.error().is_eof() ? Step::kIncomplete : Step::kCorrupt;
      } else {
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, *n);
        arena_.append(buf, r.ptr);
        e.msg = MT_INTEGER;
        e.textLen = static_cast<uint32_t>(r.ptr - buf);
        step = Step::kDone;
      }
    } else if (IsLetter(b)) {
      // An inline command: the letter and the rest of its line.
      arena_.push_back(static_cast<char>(b));
      e.msg = MT_STRING;
      step = parseLine(reader, e);
    } else {
      step = Step::kCorrupt;
    }
    if (step != Step::kDone) break;

    // e is complete. At the top it is the message; inside an array a bare
    // CR LF counts as an element but is not kept.
    if (open == 0) {
      if (e.msg != MT_EMPTY_LINE) elements_.push_back(e);
      return e.msg;
    }
    if (e.msg != MT_EMPTY_LINE) {
      ++elements_[frames[open - 1].index].count;
      elements_.push_back(e);
    }
    // Close every array whose last element this was.
    while (--frames[open - 1].remaining == 0) {
      const uint32_t index = frames[open - 1].index;
      elements_[index].size = static_cast<uint32_t>(elements_.size() - index);
      if (--open == 0) return MT_ARRAY;
    }
  }
  reader.Load(start);
  return step == Step::kIncomplete ? MT_INCOMPLETE : MT_CORRUPT;
}

void MessageParser::trim() {
  constexpr std::size_t kKeepElements = 4096;
  constexpr std::size_t kKeepArena = 2 * static_cast<std::size_t>(kMaxBulkLength);
  if (elements_.capacity() > kKeepElements) std::vector<Element>().swap(elements_);
  if (arena_.capacity() > kKeepArena) std::string().swap(arena_);
}

}  // namespace bm::redis
