// Test support for the sampling code: a query event with every accessor
// settable, simulated times, and a log capture.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "query/query_event.h"
#include "testsupport/log_capture.h"

namespace bm::sampling::testing {

// 2026-12-14 10:00:00 UTC, on a whole minute.
inline constexpr int64_t kBaseSeconds = 1797242400;

// Negative offsets give times before the base. As the base lies on a whole minute, At(59) is still
// in that minute and At(60) opens the next.
inline query::TimePoint At(int64_t seconds_after_base) {
  return query::TimePoint(std::chrono::seconds(kBaseSeconds + seconds_after_base));
}

// The accessors hand out views and spans into the fields, so the event must outlive them, and
// assigning a field or growing tags can leave an earlier result dangling. Fields are independent:
// changing text leaves digest as it was, so a test sets both when they must agree.
struct TestEvent final : query::QueryEvent {
  uint64_t id = 1;
  std::string action = "query";
  std::string text = "GET k";
  std::string digest = "GET ?";
  std::string database;
  std::string user;
  std::string origin = "10.0.0.1";
  std::string application;
  std::string connection;
  std::string error;
  std::string empty_reason;
  uint32_t warnings = 0;
  bool cursor = false;
  bool blacklisted = false;
  bool digest_truncated = false;
  query::Duration duration = std::chrono::milliseconds(5);
  // Defaults to the clock's epoch, not to kBaseSeconds; a test that depends on time assigns
  // At(...).
  query::TimePoint timestamp{};
  std::vector<query::Tag> tags;
  std::map<std::string, std::string> internal;

  std::string_view Action() const override { return action; }
  std::string_view ApplicationName() const override { return application; }
  std::string_view Database() const override { return database; }
  std::string_view User() const override { return user; }
  std::string_view ConnectionId() const override { return connection; }
  std::string_view Error() const override { return error; }
  bool IsCursorOp() const override { return cursor; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool DigestIsTruncated() const override { return digest_truncated; }
  std::string_view Digest() const override { return digest; }
  query::Duration GetDuration() const override { return duration; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  std::span<const query::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return empty_reason; }
  query::TimePoint Timestamp() const override { return timestamp; }
  // Fixed, whatever action or text holds.
  std::string_view Verb() const override { return "get"; }
  uint32_t Warnings() const override { return warnings; }
  // An empty map is reported as a null pointer, so code under test sees null until an entry is
  // added.
  const std::map<std::string, std::string>* Internal() const override {
    return internal.empty() ? nullptr : &internal;
  }
};

using Logs = testsupport::LogCapture;

}  // namespace bm::sampling::testing
