// The timed query event: what consumers that take events one by one see of
// one command. Between threads events travel as records in batches
// (record.h), which RecordView shows through this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"

namespace bm::query {

using Duration = std::chrono::nanoseconds;
// Wall-clock time with nanosecond resolution; the zero value means "no time".
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline bool IsZero(TimePoint t) { return t == TimePoint{}; }

struct Tag {
  std::string name;
  std::string value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual std::string_view Action() const = 0;
  virtual uint64_t AffectedRows() const { return 0; }
  virtual uint64_t ExaminedRows() const { return 0; }
  virtual uint64_t SentRows() const { return 0; }
  virtual std::string_view ApplicationName() const { return {}; }
  virtual std::string_view Database() const { return {}; }
  virtual std::string_view User() const { return {}; }
  virtual std::string_view ConnectionId() const { return {}; }
  virtual std::string_view Error() const { return {}; }
  virtual bool BadIndexFlag() const { return false; }
  virtual bool NoIndexFlag() const { return false; }
  virtual bool SlowQueryFlag() const { return false; }
  virtual bool IsCursorOp() const { return false; }
  virtual bool IsBlacklisted() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual Duration GetDuration() const = 0;
  virtual Duration LockTime() const { return Duration::zero(); }
  virtual std::string_view Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual std::span<const Tag> Tags() const { return {}; }
  virtual std::string_view Text() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  // Whether Text() is empty; an event whose text is made on demand answers
  // without making it.
  virtual bool TextIsEmpty() const { return Text().empty(); }
  virtual TimePoint Timestamp() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const { return 0; }
  // True when the measured duration fell outside the timing window and
  // GetDuration gives the window's floor in its place: the command was
  // counted but not timed.
  virtual bool DurationOutsideWindow() const { return false; }

  // Optional extension: named internal byte strings. nullptr when the
  // event provides none (events of the Redis decoder do not).
  virtual const std::map<std::string, std::string>* Internal() const { return nullptr; }
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

// A plain event record, used by the Redis decoder and by tests.
struct BasicQueryEvent final : QueryEvent {
  uint64_t query = 0;
  std::string origin;
  std::string action = "query";
  std::string verb;
  std::string text;
  std::string digest;
  TimePoint timestamp{};
  Duration duration{0};
  bool blacklist = false;
  bool truncated = false;
  bool outsideWindow = false;
  std::string textEmptyReason;

  std::string_view Action() const override { return action; }
  bool IsBlacklisted() const override { return blacklist; }
  bool DigestIsTruncated() const override { return truncated; }
  std::string_view Digest() const override { return digest; }
  Duration GetDuration() const override { return duration; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  TimePoint Timestamp() const override { return timestamp; }
  bool DurationOutsideWindow() const override { return outsideWindow; }
  std::string_view Verb() const override { return verb; }
};

}  // namespace bm::query

// The records that carry events between threads, and their queue.
#include "query/record.h"
