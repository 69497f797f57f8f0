// The collector's store: the rows it writes (one hand-over is a Batch), the
// typed answers of the page's queries, and the interface every engine
// implements. The embedded engine is SQLite (sqlite_store.h), opened by
// Store::Open:
//
// One SQLite database in WAL mode, written by one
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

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

// The key statistics of one server of a host for one minute (ts: its
// start), as the agent sent them (keystats/json.h); a minute sent twice
// (commands that reached the agent after it had sent the minute) is kept
// twice and summed when read.
struct KeyStatsRow {
  uint32_t ts = 0;
  uint64_t host = 0;
  std::string server;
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
  std::vector<KeyStatsRow> key_stats;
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
  // The fleet engine instead of SQLite: clickhouse://HOST:PORT/DATABASE
  // (or http://, https:// for TLS); path is then the spool's file and
  // max_bytes the spool's cap.
  std::string clickhouse;
  // User and password for it, "USER:PASSWORD" or "USER\nPASSWORD" in a
  // file; without one, BM_CLICKHOUSE_USER and BM_CLICKHOUSE_PASSWORD.
  std::string clickhouse_credentials_file;
  std::string clickhouse_ca_file;              // roots to trust instead of the system's
  std::chrono::milliseconds ship_every{1000};  // one insert per table and period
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
  int64_t rolled_up_to = 0;   // seconds below this are in their minutes
  uint64_t refused_rows = 0;  // rows the database refused on their own
  // The fleet engine's buffer: rows waiting on disk for the database, rows
  // lost because the buffer was full, inserts that failed.
  uint64_t spooled_rows = 0;
  uint64_t overflow_rows = 0;
  uint64_t ship_errors = 0;
  bool fleet = false;  // the fleet engine (these three apply)
};

// ---- The page's answers ----------------------------------------------------

// The busiest families of a range, by time.
struct TopFamily {
  uint64_t id = 0;
  std::string verb, digest;
  Cell cell;
  double errors = 0;     // error replies in the range (redirections not included)
  double redirects = 0;  // cluster redirections (MOVED, ASK)
};
struct TopAnswer {
  Range range;
  Cell total;  // the whole server (or fleet) in the range
  std::vector<TopFamily> families;
};

// One point of a series: the start of its second (step 1) or minute (step 60).
struct SeriesPoint {
  int64_t ts = 0;
  Cell cell;
};
struct SeriesAnswer {
  int step = 1;
  std::vector<SeriesPoint> points;
};

struct FamilySample {
  int64_t ts = 0;
  uint64_t host = 0;
  double duration_us = 0;
  std::string text;
};
// A family's digest and its latest samples (20 at most, newest first).
struct FamilyAnswer {
  uint64_t id = 0;
  std::string verb, digest;
  std::vector<FamilySample> samples;
  // Error replies by code (as the agent cleans codes: "wrongtype", "moved")
  // over everything stored.
  std::vector<std::pair<std::string, double>> errors;
};

// One other metric over a range; type as in OtherRow: 'g' the last value,
// 'd' and 'c' the sum.
struct CaptureMetric {
  uint64_t host = 0;
  std::string name;
  uint8_t type = 'g';
  double value = 0;
};
struct CaptureAnswer {
  std::vector<CaptureMetric> metrics;
};

// The verbs of a range, by time; the total is the whole server's (or
// fleet's), as in TopAnswer.
struct VerbRowAnswer {
  std::string verb;
  Cell cell;
};
struct VerbsAnswer {
  Range range;
  Cell total;
  std::vector<VerbRowAnswer> verbs;
};

// Other metrics whose names match a pattern, per second (step 1) or minute
// (step 60), summed over the hosts asked for; type as in OtherRow. A level
// ('g') answers its largest value of each minute, the others their sum.
struct MetricPoint {
  int64_t ts = 0;
  double value = 0;
};
struct NamedSeries {
  std::string name;
  uint8_t type = 'c';
  std::vector<MetricPoint> points;
};
struct MetricSeriesAnswer {
  int step = 1;
  std::vector<NamedSeries> series;
};

struct AgentInfo {
  uint64_t host = 0;
  std::string hostname;  // of the collector that heard the agent
  std::string version;
  int64_t first_seen = 0;
  int64_t last_checkin = 0;
  int64_t checkins = 0;
};
struct AgentsAnswer {
  std::vector<AgentInfo> agents;
};

// ---- The engines' interface -------------------------------------------------

class Store {
 public:
  // The embedded engine: SQLite at options.path.
  static Result<std::unique_ptr<Store>> Open(StoreOptions options);
  virtual ~Store() = default;

  // Hands a batch to the writer without waiting; false (batch dropped and
  // counted) when the writer is behind or closed.
  virtual bool Offer(Batch b) = 0;
  // Offers a batch and waits until it was written; false when refused.
  bool Write(Batch b);
  // Writes what is queued and stops the writer.
  virtual void Close() = 0;
  virtual StoreStats stats() const = 0;
  // Unix seconds: the options' clock, or the system clock.
  virtual uint32_t Now() const = 0;

  // The page's queries; host is the agent's host id or none for all.
  virtual Result<TopAnswer> Top(Range r, int limit, std::optional<uint64_t> host) = 0;
  virtual Result<SeriesAnswer> Series(Range r, std::optional<uint64_t> id, std::optional<uint64_t> host) = 0;
  // nullopt for an unknown family.
  virtual Result<std::optional<FamilyAnswer>> Family(uint64_t id) = 0;
  virtual Result<CaptureAnswer> Capture(Range r, std::optional<uint64_t> host) = 0;
  virtual Result<VerbsAnswer> Verbs(Range r, std::optional<uint64_t> host) = 0;
  // `pattern` is an SQLite GLOB over the metric names.
  virtual Result<MetricSeriesAnswer> OtherSeries(Range r, const std::string& pattern,
                                                 std::optional<uint64_t> host) = 0;
  virtual Result<AgentsAnswer> Agents() = 0;
  // The key statistics of the minutes that begin within the range, oldest
  // first. An engine that does not keep them (the fleet engine, for now)
  // has none, and drops their rows.
  virtual Result<std::vector<KeyStatsRow>> KeyStats(Range, std::optional<uint64_t>) {
    return std::vector<KeyStatsRow>{};
  }
  // Every digest known, for the exposition's labels after a restart.
  virtual Result<std::vector<DigestRow>> Digests() = 0;
  // The last value of every running total, for their increases after a
  // restart.
  virtual Result<std::vector<RunningRow>> RunningTotals() = 0;

 protected:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

// Unix seconds from the options' clock, or the system clock.
uint32_t StoreNow(const StoreOptions& options);

}  // namespace bm::collector
