// The collector's store: one SQLite database in WAL mode, written by one
// writer thread that takes batches from a bounded channel and commits each
// hand-over at once (so a killed collector loses at most what it had not
// handed over yet), and read through a connection of its own.
//
// Tables: per-second rows per query family, per verb, for the whole server
// and for every other metric (capture, connections), and their per-minute
// roll-ups; digests (query id -> digest text), samples (texts as the agent
// redacted them), events, check-ins, feature states and configuration
// reports. Every statement is prepared; values are bound, never spliced.
//
// Bounds, applied by the writer every few seconds: seconds are rolled up
// into their minutes 15 s after they end, a few seconds per transaction and
// at most 250 ms per turn of the writer (it catches up on its next turns); seconds older than
// seconds_retention (and already rolled up) are deleted; minutes, samples,
// events and check-ins older than retention are deleted; while the pages in
// use exceed max_bytes the oldest seconds (down to the roll-up point), then
// the oldest hours of minutes, are deleted. The p99 of a minute, or of a
// range, is the largest per-second p99 in it.
//
// A row the database refuses on its own (a value it cannot hold) is left
// out, counted and logged; the other rows of its transaction are written.
// Rows of a second that was already rolled up into its minute (a row that
// arrived late) are added to that minute as they are written.
// Failures of the database (a full disk, a lock held by another process)
// lose the batch being written (each batch of a failed hand-over is tried
// again on its own), are counted and logged, and the writer goes on; a writer that falls behind makes Offer
// refuse batches rather than block the receivers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/task.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bm::collector {

struct Cell {
  double count = 0;
  double time_us = 0;
  double p99_us = 0;
};

struct FamilyRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  uint64_t id = 0;
  Cell cell;
};
struct VerbRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string verb;
  Cell cell;
};
struct TotalRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  Cell cell;
};
// Every other metric, one row per second. The type tells how the value
// adds up over time (see MetricKind in names.h): 'g' a level, of which the
// last counts; 'c' a count within the second and 'd' the increase of a
// running total within the second, both summed.
struct OtherRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string name;
  uint8_t type = 'g';
  double value = 0;
};
// The last value of a running total as the agent sent it.
struct RunningRow {
  uint64_t host = 0;
  std::string name;
  uint32_t ts = 0;
  double value = 0;
};
struct DigestRow {
  uint64_t id = 0;
  std::string digest;
  uint32_t ts = 0;
};
struct SampleRow {
  uint64_t id = 0;
  uint32_t ts = 0;
  uint64_t host = 0;
  double duration_us = 0;
  std::string text;
};
struct EventRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string type, level, message, body;
};
struct CheckinRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string version;
  std::string body;
};
struct FeatureRow {
  uint64_t host = 0;
  std::string name, state, body;
  uint32_t ts = 0;
};
struct ConfigReportRow {
  uint64_t host = 0;
  uint32_t ts = 0;
  std::string body;
};

// One hand-over to the writer, written in one transaction.
struct Batch {
  std::vector<FamilyRow> families;
  std::vector<VerbRow> verbs;
  std::vector<TotalRow> totals;
  std::vector<OtherRow> others;
  std::vector<RunningRow> running;
  std::vector<DigestRow> digests;
  std::vector<SampleRow> samples;
  std::vector<EventRow> events;
  std::vector<CheckinRow> checkins;
  std::vector<FeatureRow> features;
  std::vector<ConfigReportRow> configs;
  bool maintain = false;       // run the bounds now
  std::function<void()> done;  // called once written (or failed)
  size_t rows() const;
};

struct StoreOptions {
  std::string path;
  std::chrono::seconds seconds_retention{3600};
  std::chrono::seconds retention{7 * 24 * 3600};
  uint64_t max_bytes = uint64_t{1} << 30;
  std::chrono::seconds maintain_every{5};
  size_t queue_batches = 32;
  std::function<uint32_t()> now;  // unix seconds; the system clock when empty
};

// A time range of whole seconds, both ends included.
struct Range {
  uint32_t from = 0;
  uint32_t to = 0;
};

struct StoreStats {
  uint64_t batches = 0;
  uint64_t rows = 0;
  uint64_t write_errors = 0;
  uint64_t dropped_batches = 0;
  int64_t rolled_up_to = 0;  // seconds below this are in their minutes
  uint64_t refused_rows = 0;  // rows the database refused on their own
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Hands a batch to the writer without waiting; false (batch dropped and
  // counted) when the writer is behind or closed.
  bool Offer(Batch b);
  // Offers a batch and waits until it was written; false when refused.
  bool Write(Batch b);
  // Writes what is queued and stops the writer.
  void Close();
  StoreStats stats() const;
  uint32_t Now() const;

  // The JSON answers of the page's endpoints (see the collector's README
  // section); host is the agent's host id or none for all.
  Result<nlohmann::json> Top(Range r, int limit, std::optional<uint64_t> host);
  Result<nlohmann::json> Series(Range r, std::optional<uint64_t> id, std::optional<uint64_t> host);
  // nullopt-valued result (json null) for an unknown family.
  Result<nlohmann::json> Family(uint64_t id);
  Result<nlohmann::json> Capture(Range r, std::optional<uint64_t> host);
  Result<nlohmann::json> Agents();
  // Every digest known, for the exposition's labels after a restart.
  Result<std::vector<DigestRow>> Digests();
  // The last value of every running total, for their increases after a
  // restart.
  Result<std::vector<RunningRow>> RunningTotals();

 private:
  explicit Store(StoreOptions options);
  void WriterLoop();
  Status WriteBatch(const Batch& b);
  Status Migrate();
  void LogWriteError(size_t rows, const Status& why);
  Status Maintain();
  Status Exec(sqlite3* db, const char* sql);
  struct Statements;
  struct Bounds {
    int64_t rolled_up_to = 0;  // minutes below this are in the *_min tables
    int64_t seconds_from = 0;  // seconds below this were deleted
  };
  Result<Bounds> ReadBounds();
  Result<Bounds> ReadBoundsForQuery();
  // One read transaction on the reading connection, so that the rows and
  // the bounds of one answer agree; committed when it goes.
  class ReadTxn {
   public:
    explicit ReadTxn(Store& s) : s_(s) {}
    ~ReadTxn() {
      if (open_) (void)s_.Exec(s_.rdb_, "COMMIT");
    }
    Status Begin() {
      Status st = s_.Exec(s_.rdb_, "BEGIN");
      open_ = static_cast<bool>(st);
      return st;
    }

   private:
    Store& s_;
    bool open_ = false;
  };

  StoreOptions options_;
  sqlite3* wdb_ = nullptr;
  sqlite3* rdb_ = nullptr;
  std::unique_ptr<Statements> w_;
  struct Reader;
  std::unique_ptr<Reader> r_;
  std::mutex read_mu_;
  Channel<Batch> queue_;
  Task writer_;
  std::atomic<uint64_t> batches_{0}, rows_{0}, write_errors_{0}, dropped_{0}, refused_rows_{0};
  uint64_t txn_refused_ = 0;
  int fatal_rc_ = 0;          // the result code that ended the last batch written (writer only)  // rows refused in the transaction being written (writer only)
  std::chrono::steady_clock::time_point last_refusal_log_{};
  std::atomic<int64_t> rolled_up_to_{0};
  std::chrono::steady_clock::time_point last_maintain_{};
  std::chrono::steady_clock::time_point last_error_log_{};
  bool closed_ = false;
  bool behind_ = false;  // the roll-up has more to do (writer only)
};

}  // namespace bm::collector
