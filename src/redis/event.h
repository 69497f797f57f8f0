// The Redis decoder's query event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "query/query_event.h"

namespace bm::redis {

// One timed command. Filled by the decoder, then shared read-only. The verb
// and the empty-text reason refer to static texts (the command table's
// names, kSamplingDisabled), so that making an event copies as little as
// possible.
struct RedisQueryEvent final : query::QueryEvent {
  uint64_t query = 0;  // the query id of the digest
  std::string origin;
  std::string_view action = "query";
  std::string_view verb;
  std::string text;
  std::string digest;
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
  std::string_view Digest() const override { return digest; }
  query::Duration GetDuration() const override { return duration; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  query::TimePoint Timestamp() const override { return timestamp; }
  std::string_view Verb() const override { return verb; }
  bool DurationOutsideWindow() const override { return outsideWindow; }
};

}  // namespace bm::redis
