// The query log: one comma-separated row for every query whose digest is
// seen for the first time.
//
//   auto log = QueryLog::Open("/var/log/queries.csv", 4096);
//   LogQuery(**log, event, now);              // sampling task
//   auto flusher = StartQueryLogFlusher(*log, ticker);   // "CsvWriter"
//   ...
//   (*log)->Close();                          // final flush, then close
//
// A row is time, query id (decimal), digest text, query text. Rows collect
// in a buffer in front of the file; the buffer is written out when it fills
// and on every tick of the flush task. Writing a row and flushing share one
// lock, so they never overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "base/task.h"
#include "query/query_event.h"
#include "ticker/ticker.h"

namespace bm::sampling {

// t in the local time zone as "2026-12-14 10:00:00.123 +0000 UTC": the
// fraction of a second without trailing zeros (none at all for a whole
// second), the numeric offset and the zone's abbreviation.
std::string FormatTime(query::TimePoint t);

// Appends one comma-separated field. A field holding a comma, a double
// quote, a line break or leading white space is quoted, with inner double
// quotes doubled.
void AppendCsvField(std::string& out, std::string_view field);
// The fields joined by commas, ending with a line feed.
std::string CsvRecord(std::span<const std::string_view> fields);

class QueryLog {
 public:
  // The smallest buffer in front of the file.
  static constexpr size_t kMinBuffer = 4096;

  // Opens (creating with mode 0640) the file for appending; the buffer is
  // buffer_size bytes, at least kMinBuffer.
  static ::bm::Result<std::unique_ptr<QueryLog>> Open(const std::string& path, int64_t buffer_size);
  // Writes to fd, which the log then owns.
  QueryLog(int fd, int64_t buffer_size);
  ~QueryLog();  // Close, errors ignored
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // Buffers one record; when the buffer is full it goes to the file. An
  // error means that the buffered rows could not be written and are lost.
  Status Write(std::span<const std::string_view> fields);
  // Writes everything buffered to the file.
  Status Flush();
  // Flushes and closes the file; later writes fail. Idempotent.
  Status Close();

 private:
  Status FlushLocked();

  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
  size_t capacity_;
  std::string buffer_;  // guarded by mu_
};

// The query log of the option query-log, or null when it cannot be opened
// (the debug line "couldn't open %s to log queries"): the agent then runs
// without it.
std::unique_ptr<QueryLog> OpenQueryLog(const std::string& path, int64_t buffer_size);

// Writes the row of e: its timestamp (now when it has none), query id,
// digest and text. A failure is the debug line "Couldn't log query %v".
void LogQuery(QueryLog& log, const query::QueryEvent& e, query::TimePoint now);

// Flushes the log on every tick until the tick queue closes. A failed flush
// is a warning.
void FlushOnTicks(QueryLog& log, Channel<ticker::TimePoint>& ticks);

// Subscribes to the ticker as "CsvWriter" and runs FlushOnTicks on a task
// of its own, which unsubscribes when its ticks end. The log must outlive
// the task.
Task StartQueryLogFlusher(QueryLog& log, ticker::Ticker& ticker);

}  // namespace bm::sampling
