/*
 * Turns the byte stream into replies with a state machine that can stop and resume at any byte.
 * Feed first offers the bytes to fastReply; otherwise it steps through state_, where beginValue
 * picks how a line is to be read, endLine acts on the finished line, and valueDone counts the
 * value against the open aggregates in stack_. A reply is built in next_ and copied to reply_ when
 * depth_ falls to zero. Callers must feed bytes in order and read reply() or element() before
 * feeding more, since later replies and elements overwrite them.
 */
#include "resp/reply_reader.h"

#include <algorithm>
#include <cstring>

namespace bm::resp {

namespace {

// With no blank in the head, find_first_of gives npos and the whole head is the word. "MOVED 3999"
// gives "MOVED"; a leading blank gives an empty word. The view points into the caller's head, so
// it lives no longer than that.
std::string_view FirstWord(const char* head, uint8_t len) {
  const std::string_view s(head, len);
  const std::size_t end = s.find_first_of(" \t");
  return s.substr(0, end);
}

// The value of a short decimal text (0 for anything else).
int64_t SmallInteger(const char* p, std::size_t n) {
  bool negative = n > 0 && p[0] == '-';
  std::size_t k = negative ? 1 : 0;
  // At most 18 digits are taken, so v * 10 cannot overflow an int64_t. "-42" gives n - k = 2 and
  // returns -42; a lone "-" gives 0.
  if (n - k == 0 || n - k > 18) return 0;
  int64_t v = 0;
  for (; k < n; ++k) {
    if (p[k] < '0' || p[k] > '9') return 0;
    v = v * 10 + (p[k] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

std::string_view Reply::Code() const { return error ? FirstWord(head, headLen) : std::string_view(); }
std::string_view Element::Code() const { return error ? FirstWord(head, headLen) : std::string_view(); }

// Assigning a fresh reader also drops the corrupt mark, the open frames and a pending
// ReportElements request.
void ReplyReader::Reset(uint64_t position) {
  *this = ReplyReader();
  pos_ = position;
}

ReplyReader::Status ReplyReader::fail() {
  corrupt_ = true;
  return Status::kCorrupt;
}

// Appends to up to two heads at once: the first element of a top aggregate can be both the reply's
// head and a reported element's own. Each is topped up to kHeadBytes and the rest is dropped, so
// text arriving in pieces gives the same head as text arriving whole.
void ReplyReader::keepHead(const uint8_t* p, std::size_t n) {
  if (keepingHead_ && next_.headLen < kHeadBytes) {
    const std::size_t k = std::min<std::size_t>(n, kHeadBytes - next_.headLen);
    std::memcpy(next_.head + next_.headLen, p, k);
    next_.headLen = static_cast<uint8_t>(next_.headLen + k);
  }
  if (elementHeadOpen_ && nextElement_.headLen < kHeadBytes) {
    const std::size_t k = std::min<std::size_t>(n, kHeadBytes - nextElement_.headLen);
    std::memcpy(nextElement_.head + nextElement_.headLen, p, k);
    nextElement_.headLen = static_cast<uint8_t>(nextElement_.headLen + k);
  }
}

bool ReplyReader::beginValue(uint8_t type) {
  type_ = type;
  lineLen_ = 0;
  numLen_ = 0;
  state_ = State::kLine;
  // This returns before the head flags below are touched, so every chunk goes on filling the head
  // that the "$?" value opened: "Hell" then "o wor" gives "Hello wor".
  if (streamedString_) {
    // Between the chunks of a streamed string only a chunk may come.
    if (type != ';') return false;
    line_ = Line::kChunkLen;
    return true;
  }
  switch (type) {
    case '+':
    case '-':
    case ':':
    case '_':
    case ',':
    case '#':
    case '(':
      line_ = Line::kScalar;
      break;
    case '$':
    case '!':
    case '=':
      line_ = Line::kBulkLen;
      break;
    case '*':
    case '%':
    case '~':
    case '>':
    case '|':
      line_ = Line::kAggLen;
      break;
    case '.':
      // The end mark is valid only when the innermost open aggregate is streamed. The depth test
      // comes first, as there is no frame to look at when depth_ is 0. It is not a value, so it
      // leaves the head and element flags alone.
      if (depth_ == 0 || !stack_[depth_ - 1].streamed) return false;
      line_ = Line::kEnd;
      return true;
    default:
      return false;
  }
  const bool attribute = type == '|';
  const bool top = depth_ == 0 && !attribute;
  // Attributes are not elements: neither one standing before the first element nor the contents of
  // one before the top value may use up firstElementPending_.
  const bool firstOfTop = depth_ == 1 && firstElementPending_ && !attribute && !stack_[0].attribute;
  if (top) {
    next_.type = static_cast<char>(type);
    next_.kind = type == '>' ? ReplyKind::kPush : ReplyKind::kReply;
    next_.error = type == '-' || type == '!';
  }
  if (depth_ == 0 && attribute) next_.attributed = true;
  if (firstOfTop) firstElementPending_ = false;
  const bool text = line_ != Line::kAggLen;
  // An aggregate has no text of its own. If the first element is itself an aggregate the head
  // stays empty, because the pending flag was cleared above and deeper values do not qualify.
  keepingHead_ = text && (top || firstOfTop);
  elementHeadOpen_ = false;
  // Only direct elements get a fresh nextElement_. Values nested deeper leave it as it is, so a
  // nested array is later reported as one element without an error.
  if (reportingElements_ && depth_ == 1 && !attribute && !stack_[0].attribute) {
    nextElement_ = Element();
    nextElement_.error = type == '-' || type == '!';
    elementHeadOpen_ = text;
  }
  return true;
}

// Accepts "?" only where the caller allows it, "-1", or 1 to 19 digits. The "-1" is passed on as
// read, so each caller has to decide whether null is valid for its type.
bool ReplyReader::parseLength(int64_t& out, bool allowQuestion, bool& question) {
  question = false;
  if (numLen_ == 1 && num_[0] == '?') {
    question = true;
    return allowQuestion;
  }
  if (numLen_ == 2 && num_[0] == '-' && num_[1] == '1') {
    out = -1;
    return true;
  }
  if (numLen_ == 0 || numLen_ > 19) return false;
  uint64_t v = 0;
  for (std::size_t k = 0; k < numLen_; ++k) {
    const char c = num_[k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // 19 digits fit in 64 bits; the caller's range check bounds it further.
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

ReplyReader::Status ReplyReader::endLine() {
  // The next byte is expected to be a type byte unless a payload follows; those cases below set
  // state_ again.
  state_ = State::kType;
  int64_t n = 0;
  bool question = false;
  switch (line_) {
    case Line::kScalar:
      if (type_ == '_' && lineLen_ != 0) return fail();
      if (type_ == '#' && (lineLen_ != 1 || (num_[0] != 't' && num_[0] != 'f'))) return fail();
      if ((type_ == ':' || type_ == ',' || type_ == '(') && lineLen_ == 0) return fail();
      // Only integers directly inside the top aggregate count, and each overwrites the one before,
      // so the last remains.
      if (type_ == ':' && depth_ == 1 && !stack_[0].attribute)
        next_.lastInteger = SmallInteger(num_, numLen_);
      return valueDone(true);
    case Line::kBulkLen:
      if (!parseLength(n, type_ == '$', question)) return fail();
      if (question) {
        // No value has ended yet: the string counts as one value of its parent when the
        // zero-length chunk arrives.
        streamedString_ = true;
        return Status::kMore;
      }
      if (n == -1) {
        if (type_ != '$') return fail();
        if (depth_ == 0) next_.count = -1;
        return valueDone(true);
      }
      if (n > kMaxBulk) return fail();
      if (depth_ == 0) next_.count = n;
      payloadLeft_ = n;
      // An empty bulk still has its closing CR LF, so "$0" goes straight to the CR.
      state_ = n == 0 ? State::kPayloadCR : State::kPayload;
      return Status::kMore;
    case Line::kChunkLen:
      if (!parseLength(n, false, question) || n < 0 || n > kMaxBulk) return fail();
      if (n == 0) {
        streamedString_ = false;
        return valueDone(true);
      }
      payloadLeft_ = n;
      state_ = State::kPayload;
      return Status::kMore;
    case Line::kAggLen: {
      const bool attribute = type_ == '|';
      const bool mayStream = type_ == '*' || type_ == '%' || type_ == '~';
      if (!parseLength(n, mayStream, question)) return fail();
      if (!question && n == -1 && type_ != '*') return fail();
      if (!question && n > kMaxCount) return fail();
      if (depth_ == 0 && !attribute) next_.count = question ? -1 : n;
      if (!question && n <= 0) {
        if (attribute) return Status::kMore;  // an empty attribute: its value follows
        if (depth_ == 0) firstElementPending_ = false;
        return valueDone(true);
      }
      // Checked before the push, so depth_ never passes the end of stack_.
      if (depth_ >= kMaxNesting) return fail();
      Frame& f = stack_[depth_++];
      f.attribute = attribute;
      f.streamed = question;
      // Maps and attributes count pairs, while left counts values: "%2" waits for 4. The count is
      // at most kMaxCount here, so doubling it fits.
      f.left = question ? -1 : (type_ == '%' || attribute ? 2 * n : n);
      if (depth_ == 1 && !attribute) {
        firstElementPending_ = true;
        // The request is moved, not copied, so it covers this aggregate and not the one after it.
        reportingElements_ = reportElements_;
        reportElements_ = false;
      }
      return Status::kMore;
    }
    case Line::kEnd:
      if (lineLen_ != 0) return fail();
      --depth_;  // the streamed aggregate is complete: a value of its parent
      return valueDone(true);
  }
  return fail();
}

// Walks outwards from the value that ended. In "*1 *1 :1" the integer brings the inner count to 0,
// which completes the inner array, which brings the outer count to 0, and the reply ends, all in
// one call. pos_ must already be past the value's last byte, as the reply's length is taken from
// it.
ReplyReader::Status ReplyReader::valueDone(bool report) {
  keepingHead_ = false;
  for (;;) {
    if (depth_ == 0) {
      reply_ = next_;
      reply_.bytes = pos_ - next_.offset;
      next_ = Reply();
      inReply_ = false;
      reportingElements_ = false;
      firstElementPending_ = false;
      elementHeadOpen_ = false;
      return Status::kReply;
    }
    Frame& f = stack_[depth_ - 1];
    // Returns before the element is counted. The next Feed calls back with report false, which
    // skips this test once and does the counting, so no element is reported or counted twice.
    if (report && reportingElements_ && depth_ == 1 && !f.attribute) {
      element_ = nextElement_;
      elementHeadOpen_ = false;
      resumePending_ = true;
      return Status::kElement;
    }
    report = true;
    // A streamed aggregate has no count to run down; only its end mark closes it.
    if (f.streamed) return Status::kMore;
    if (--f.left > 0) return Status::kMore;
    const bool attribute = f.attribute;
    --depth_;
    if (attribute) return Status::kMore;  // the value it describes follows
  }
}

// Every check comes before the first write to a member, so on false the step-by-step path starts
// from the same state. A malformed reply also gives false here, and that path decides whether it
// is corrupt or just cut short.
bool ReplyReader::fastReply(const uint8_t* p, std::size_t n, std::size_t& used) {
  const uint8_t t = p[0];
  std::size_t textAt = 1, textLen = 0, end = 0;
  int64_t count = 0;
  if (t == '+' || t == '-' || t == ':') {
    const void* cr = std::memchr(p + 1, '\r', std::min(n - 1, kMaxLine));
    if (cr == nullptr) return false;
    const std::size_t e = static_cast<std::size_t>(static_cast<const uint8_t*>(cr) - p);
    if (e + 1 >= n || p[e + 1] != '\n' || (t == ':' && e == 1)) return false;
    textLen = e - 1;
    end = e + 2;
  } else if (t == '$') {
    std::size_t k = 1;
    uint64_t len = 0;
    while (k < n && k < 11 && p[k] >= '0' && p[k] <= '9') len = len * 10 + (p[k++] - '0');
    // No digits (as in "$-1"), a header not whole in the bytes, or a length over the limit is left
    // to the slower path. For "$5" with "hello", k is 2, so textAt is 4 and end is 4 + 5 + 2 = 11.
    if (k == 1 || k + 1 >= n || p[k] != '\r' || p[k + 1] != '\n' || len > static_cast<uint64_t>(kMaxBulk))
      return false;
    textAt = k + 2;
    textLen = static_cast<std::size_t>(len);
    end = textAt + textLen + 2;
    if (end > n || p[end - 2] != '\r' || p[end - 1] != '\n') return false;
    count = static_cast<int64_t>(len);
  } else {
    return false;
  }
  // reply_ still holds the previous reply, so each field is set, zeros included. Head bytes past
  // headLen may be old.
  Reply& r = reply_;
  r.kind = ReplyKind::kReply;
  r.attributed = false;
  r.error = t == '-';
  r.type = static_cast<char>(t);
  r.count = count;
  r.offset = pos_;
  r.bytes = end;
  r.lastInteger = 0;
  r.headLen = static_cast<uint8_t>(std::min(textLen, kHeadBytes));
  std::memcpy(r.head, p + textAt, r.headLen);
  used = end;
  pos_ += end;
  return true;
}

ReplyReader::Status ReplyReader::Feed(std::span<const uint8_t> bytes, std::size_t& used) {
  used = 0;
  if (corrupt_) return Status::kCorrupt;
  // Settles the element reported last before looking at any bytes, which is why a call with an
  // empty span can still return kReply with used at 0.
  if (resumePending_) {
    resumePending_ = false;
    const Status st = valueDone(false);
    if (st != Status::kMore) return st;
  }
  const uint8_t* const data = bytes.data();
  const std::size_t size = bytes.size();
  // The common reply, a short string, error, integer or bulk that lies
  // whole in the bytes, in one step.
  if (size > 0 && state_ == State::kType && !inReply_ && depth_ == 0 && !streamedString_ &&
      fastReply(data, size, used)) {
    return Status::kReply;
  }
  const uint64_t base = pos_;
  std::size_t i = 0;
  while (i < size) {
    switch (state_) {
      case State::kType: {
        // An attribute leaves inReply_ set when it ends, so the value after it belongs to the same
        // reply and the offset stays at the attribute's first byte.
        if (!inReply_) {
          inReply_ = true;
          next_ = Reply();
          next_.offset = base + i;
        }
        const uint8_t b = data[i++];
        pos_ = base + i;
        if (!beginValue(b)) {
          used = i;
          return fail();
        }
        break;
      }
      case State::kLine: {
        const void* cr = std::memchr(data + i, '\r', size - i);
        const std::size_t end =
            cr == nullptr ? size : static_cast<std::size_t>(static_cast<const uint8_t*>(cr) - data);
        const std::size_t n = end - i;
        // num_ keeps just the start of the line, across calls if it comes in pieces; lineLen_
        // counts all of it.
        if (numLen_ < sizeof num_) {
          const std::size_t k = std::min(n, sizeof num_ - numLen_);
          std::memcpy(num_ + numLen_, data + i, k);
          numLen_ += k;
        }
        if (line_ == Line::kScalar) keepHead(data + i, n);
        lineLen_ += n;
        // Tested on every piece, so an endless line fails without waiting for its CR. A length
        // line must stay shorter than num_, so parseLength sees the whole of it.
        if (lineLen_ > kMaxLine || (line_ != Line::kScalar && lineLen_ >= sizeof num_)) {
          used = end;
          pos_ = base + end;
          return fail();
        }
        i = end;
        if (cr != nullptr) {
          ++i;
          state_ = State::kLF;
        }
        pos_ = base + i;
        break;
      }
      case State::kLF: {
        const uint8_t b = data[i++];
        // pos_ moves before endLine runs, because a value ending there computes the reply's length
        // from pos_.
        pos_ = base + i;
        if (b != '\n') {
          used = i;
          return fail();
        }
        const Status st = endLine();
        if (st != Status::kMore) {
          used = i;
          return st;
        }
        break;
      }
      case State::kPayload: {
        // payloadLeft_ is above 0 in this state, so each pass takes at least one byte.
        const std::size_t n =
            static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(payloadLeft_), size - i));
        keepHead(data + i, n);
        payloadLeft_ -= static_cast<int64_t>(n);
        i += n;
        pos_ = base + i;
        if (payloadLeft_ == 0) state_ = State::kPayloadCR;
        break;
      }
      case State::kPayloadCR:
        pos_ = base + i + 1;
        if (data[i++] != '\r') {
          used = i;
          return fail();
        }
        state_ = State::kPayloadLF;
        break;
      case State::kPayloadLF: {
        pos_ = base + i + 1;
        if (data[i++] != '\n') {
          used = i;
          return fail();
        }
        state_ = State::kType;
        if (streamedString_) break;  // the next chunk follows
        const Status st = valueDone(true);
        if (st != Status::kMore) {
          used = i;
          return st;
        }
        break;
      }
    }
  }
  // Every byte was taken without completing anything to report; the members hold all that the next
  // call needs.
  used = size;
  pos_ = base + size;
  return Status::kMore;
}

}  // namespace bm::resp
