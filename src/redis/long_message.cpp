/*
 * Reads one top-level array as a state machine, so a message may be cut anywhere between two Feed
 * calls. Feed moves phase_ along and collects header lines; finishLine interprets a complete line,
 * and finishElement records the element and counts left_ down. Kept text goes into text_ with its
 * offsets in kept_, from which command() and args() build their views. Start must come before
 * Feed, and the views are meant to be read after kDone.
 */
#include "redis/long_message.h"

#include <algorithm>
#include <charconv>

#include "redis/parser.h"

namespace bm::redis {
namespace {

// A decimal integer with an optional sign, nothing else.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  const std::from_chars_result r = std::from_chars(s.data(), end, out);
  // The whole text must be used up, so "12x" fails, as does a number that overflows int64_t.
  return r.ec == std::errc() && r.ptr == end && s[0] != '+';
}

}  // namespace

void LongMessage::Start() {
  active_ = true;
  phase_ = Phase::kArrayHeader;
  lineType_ = 0;
  line_.clear();
  left_ = total_ = bodyLeft_ = bodyLen_ = 0;
  keepBody_ = false;
  bodyBegin_ = 0;
  text_.clear();
  kept_.clear();
  views_.clear();
}

void LongMessage::Reset() {
  Start();
  active_ = false;
  // Clearing in Start can leave the capacity in place; swapping with an empty container gives it
  // back.
  std::string().swap(text_);
  std::vector<Arg>().swap(kept_);
  std::vector<std::string_view>().swap(views_);
}

LongMessage::Status LongMessage::fail() {
  active_ = false;
  return Status::kCorrupt;
}

// Stores offsets rather than views because text_ may move as it grows. An element whose text was
// not kept still gets a record with its true length, so later arguments hold their positions; past
// kMaxKeptArgs only the countdown goes on.
void LongMessage::finishElement(bool kept, std::size_t begin, std::size_t len) {
  if (kept_.size() < kMaxKeptArgs) {
    kept_.push_back(Arg{static_cast<uint32_t>(begin), static_cast<uint32_t>(len), kept});
  }
  --left_;
  phase_ = Phase::kElementType;
}

bool LongMessage::finishLine() {
  int64_t n = 0;
  switch (lineType_) {
    case '*':
      // With at least one element, left_ cannot wrap as it is counted down.
      if (!ParseInt(line_, n) || n < 1 || n > INT32_MAX) return false;
      left_ = total_ = static_cast<uint64_t>(n);
      phase_ = Phase::kElementType;
      return true;
    case '$':
      if (!ParseInt(line_, n) || n < 0 || n > kMaxLongBulk) return false;
      bodyLeft_ = bodyLen_ = static_cast<uint64_t>(n);
      // Decided from the declared length, before the body arrives: with 131,000 bytes kept, a
      // 72-byte value still fits kMaxKeptBytes and a 73-byte one does not. A shorter value after
      // it may still be kept.
      keepBody_ = kept_.size() < kMaxKeptArgs && n <= kMaxBulkLength &&
                  text_.size() + static_cast<std::size_t>(n) <= kMaxKeptBytes;
      bodyBegin_ = text_.size();
      phase_ = n == 0 ? Phase::kBodyCr : Phase::kBody;
      return true;
    default: {  // ':' or '+': the line is the value
      if (lineType_ == ':' && !ParseInt(line_, n)) return false;
      const bool keep = kept_.size() < kMaxKeptArgs && text_.size() + line_.size() <= kMaxKeptBytes;
      const std::size_t begin = text_.size();
      if (keep) text_ += line_;
      finishElement(keep, begin, line_.size());
      return true;
    }
  }
}

LongMessage::Status LongMessage::Feed(std::span<const uint8_t> data, std::size_t& used) {
  used = 0;
  if (!active_) return Status::kCorrupt;
  const std::size_t n = data.size();
  while (used < n) {
    switch (phase_) {
      case Phase::kArrayHeader:
        if (data[used++] != '*') return fail();
        lineType_ = '*';
        line_.clear();
        phase_ = Phase::kLine;
        break;
      case Phase::kElementType: {
        const uint8_t b = data[used++];
        if (b == '\r') {
          phase_ = Phase::kEmptyLf;
        } else if (b == '$' || b == ':' || b == '+') {
          lineType_ = b;
          line_.clear();
          phase_ = Phase::kLine;
        } else {
          return fail();
        }
        break;
      }
      case Phase::kEmptyLf:
        // A bare CR LF counts as an element but carries nothing.
        if (data[used++] != '\n') return fail();
        // No record is added, so later arguments move up one place, while elementCount() still
        // includes this element.
        --left_;
        phase_ = Phase::kElementType;
        break;
      case Phase::kLine: {
        const uint8_t b = data[used++];
        if (b != '\n') {
          // The CR is stored until the line ends, so the text itself can be 4095 bytes at most.
          if (line_.size() >= kMaxLine) return fail();
          line_.push_back(static_cast<char>(b));
          break;
        }
        if (line_.empty() || line_.back() != '\r') return fail();
        line_.pop_back();
        if (!finishLine()) return fail();
        break;
      }
      case Phase::kBody: {
        const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n - used, bodyLeft_));
        if (keepBody_) text_.append(reinterpret_cast<const char*>(data.data() + used), k);
        used += k;
        bodyLeft_ -= k;
        if (bodyLeft_ == 0) phase_ = Phase::kBodyCr;
        break;
      }
      case Phase::kBodyCr:
        if (data[used++] != '\r') return fail();
        phase_ = Phase::kBodyLf;
        break;
      case Phase::kBodyLf:
        if (data[used++] != '\n') return fail();
        finishElement(keepBody_, bodyBegin_, static_cast<std::size_t>(bodyLen_));
        break;
    }
    // A valid header sets left_ to at least 1, so this holds only once the last element is
    // complete. Returning at once leaves the bytes of the next message unconsumed.
    if (phase_ == Phase::kElementType && left_ == 0) {
      active_ = false;
      return Status::kDone;
    }
  }
  return Status::kMore;
}

std::string_view LongMessage::command() const {
  if (kept_.empty() || !kept_[0].kept) return "?";
  return std::string_view(text_).substr(kept_[0].begin, kept_[0].len);
}

std::span<const std::string_view> LongMessage::args() {
  views_.clear();
  lengths_.clear();
  for (std::size_t i = 1; i < kept_.size(); ++i) {
    const Arg& a = kept_[i];
    views_.push_back(a.kept ? std::string_view(text_).substr(a.begin, a.len) : std::string_view("?"));
    lengths_.push_back(a.len);
  }
  return views_;
}

}  // namespace bm::redis
