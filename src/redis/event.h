// The Redis decoder's query event.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "query/query_event.h"

namespace bm::redis {

// A text of an event, kept in place when short (an IPv4 origin, most
// digests), on the heap otherwise. Copying a short one from another
// EventText moves a fixed number of bytes: no call, no loop.
class EventText {
 public:
  static constexpr std::size_t kInline = 28;

  EventText() = default;
  EventText(const EventText& o) : len_(o.len_) {
    if (o.len_ <= kInline) {
      std::memcpy(inline_, o.inline_, kInline);
    } else {
      heap_ = o.heap_;
    }
  }
  EventText& operator=(const EventText& o) {
    if (this != &o) {
      len_ = o.len_;
      if (o.len_ <= kInline) {
        std::memcpy(inline_, o.inline_, kInline);
      } else {
        heap_ = o.heap_;
      }
    }
    return *this;
  }
  EventText& operator=(std::string_view s) {
    len_ = static_cast<uint32_t>(s.size());
    if (s.size() <= kInline) {
      std::memset(inline_, 0, kInline);
      std::memcpy(inline_, s.data(), s.size());
    } else {
      // Texts beyond 4 GiB do not occur (digests and origins are bounded).
      heap_.assign(s);
    }
    return *this;
  }

  std::string_view view() const {
    return len_ <= kInline ? std::string_view(inline_, len_) : std::string_view(heap_);
  }
  bool empty() const { return len_ == 0; }

 private:
  uint32_t len_ = 0;
  char inline_[kInline] = {};
  std::string heap_;
};

// One timed command. Filled by the decoder, then shared read-only. The verb
// and the empty-text reason refer to static texts (the command table's
// names, kSamplingDisabled), and the origin and the digest are kept in place
// when short, so that making an event copies as little as possible.
struct RedisQueryEvent final : query::QueryEvent {
  uint64_t query = 0;  // the query id of the digest
  EventText origin;
  std::string_view action = "query";
  std::string_view verb;
  std::string text;
  EventText digest;
  query::TimePoint timestamp{};
  query::Duration duration{0};
  bool blacklist = false;
  bool truncated = false;
  std::string_view textEmptyReason;
  // The measured duration fell outside the timing window, and the window's
  // floor stands in for it.
  bool outsideWindow = false;

  std::string_view Action() const override { return action; }
  bool IsBlacklisted() const override { return blacklist; }
  bool DigestIsTruncated() const override { return truncated; }
  std::string_view Digest() const override { return digest.view(); }
  query::Duration GetDuration() const override { return duration; }
  std::string_view Origin() const override { return origin.view(); }
  uint64_t QueryID() const override { return query; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  query::TimePoint Timestamp() const override { return timestamp; }
  std::string_view Verb() const override { return verb; }
  bool DurationOutsideWindow() const override { return outsideWindow; }
};

}  // namespace bm::redis
