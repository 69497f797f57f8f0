// The workload of a capture: query events and connection events summed up
// per query digest, per verb and in total.
//
// Latencies: every digest counts its events' distinct durations so that its
// p99 is exact, whatever the length of the capture. Memory is bounded all
// the same: the first kSampledDigests digests keep up to kExactSamples
// distinct durations each, later ones up to kFewSamples; beyond that a
// digest keeps its durations at a coarser resolution and its p99 is an
// estimate, marked as such. At most kMaxDigests
// digests get a row of their own; the events of any further digest are summed
// in one row with an empty digest and query id 0.
//
// Threads: Add, AddConnectionEvent and the capture counters may be called
// from different threads; Snapshot may be called at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/stat.h"
#include "keystats/keystats.h"
#include "query/query_event.h"
#include "tcp/handler.h"

namespace bm::report {

inline constexpr std::size_t kSampledDigests = 1024;
// Distinct unknown command words listed; the rest are "other".
inline constexpr std::size_t kMaxUnknownWords = 256;
inline constexpr std::size_t kExactSamples = std::size_t{1} << 20;
inline constexpr std::size_t kFewSamples = std::size_t{1} << 12;
inline constexpr std::size_t kMaxDigests = std::size_t{1} << 16;

// Durations of one digest, as counts of distinct durations: memory grows
// with the distinct durations (microseconds in most captures), not with the
// commands. Up to `capacity` distinct durations every one is kept and the
// p99 is exact; beyond, the durations are kept at half the resolution (and
// again, as often as needed) and the p99 is an estimate.
class DurationSamples {
 public:
  explicit DurationSamples(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  void Add(uint64_t ns);
  // The nearest-rank 99th percentile: the smallest duration that at least
  // 99% of the durations do not exceed; 0 when there are none.
  uint64_t P99() const;
  // True while every duration is kept at full resolution.
  bool exact() const { return shift_ == 0; }

 private:
  struct Cell {
    uint32_t key = 0;    // the duration >> shift_
    uint64_t count = 0;  // 0: free
  };
  void Insert(uint32_t key, uint64_t count);
  void Rehash(std::size_t cells);

  std::size_t capacity_;
  uint64_t seen_ = 0;
  unsigned shift_ = 0;
  std::size_t used_ = 0;
  std::vector<Cell> cells_;  // a power of two in size, or empty
};

struct Totals {
  uint64_t count = 0;                     // every command, timed or not
  uint64_t timeNs = 0;                    // of the timed ones
  uint64_t untimed = 0;                   // counted, but the duration fell outside the timing window
  uint64_t errors = 0;                    // answered by an error reply (redirections not included)
  uint64_t redirects = 0;                 // answered by a cluster redirection (MOVED, ASK)
  std::map<std::string, uint64_t> codes;  // error and redirection replies by code
  uint64_t timed() const { return count - untimed; }
  uint64_t meanNs() const { return timed() ? timeNs / timed() : 0; }
};

struct QueryRow {
  uint64_t id = 0;
  std::string verb;
  std::string digest;
  Totals totals;
  uint64_t p99Ns = 0;
  bool p99Exact = true;
};

struct CaptureTotals {
  uint64_t captured = 0;
  uint64_t dropped = 0;
  uint64_t ifDropped = 0;
  std::map<std::string, uint64_t> decodeErrors;
};

// What the decoder could not count as commands.
struct NotCounted {
  std::map<std::string, uint64_t> unknownCommands;  // by lower-case command word
  uint64_t unknownTotal = 0;
  uint64_t corruptRequests = 0;  // unparsable messages, skipped
  uint64_t droppedRequests = 0;  // request bytes lost to a gap or a limit (occurrences)
  uint64_t longRequests = 0;     // commands read without buffering them whole (counted)
  uint64_t timedByTurn = 0;      // commands timed by the turn rule where replies did not pair
  bool any() const { return unknownTotal != 0 || corruptRequests != 0 || droppedRequests != 0; }
};

// What the report prints.
struct Summary {
  Totals total;
  std::vector<QueryRow> queries;                // by total time, then count, then digest
  std::map<std::string, Totals> verbs;          // by verb
  std::map<std::string, uint64_t> connections;  // "open.syn", ... (all six, zero included)
  CaptureTotals packets;
  std::chrono::nanoseconds firstPacket{0};  // since the epoch; 0 when no packet was seen
  std::chrono::nanoseconds lastPacket{0};
  std::vector<std::string> sources;  // files or the device
  NotCounted notCounted;
  // The hot keys and big values of each server over the whole capture,
  // when they were asked for.
  bool keyStatsOn = false;
  std::vector<keystats::Window> keyStats;
};

class Workload {
 public:
  Workload();

  void Add(const query::QueryEvent& ev);
  void Add(std::span<const query::QueryEventPtr> events);
  void Add(std::span<const query::EventBatchPtr> batches);
  void AddConnectionEvent(tcp::ConnectionState s);
  // One capture source ended: its name, its statistics, and the capture
  // times of its first and last segment (0 when it had none).
  void AddCapture(std::string source, const capture::Stat& s, std::chrono::nanoseconds first,
                  std::chrono::nanoseconds last);

  // A command whose word is in no command table (a printable, bounded form
  // of the word is kept; beyond kMaxUnknownWords distinct words, "other").
  void AddUnknownCommand(std::string_view word);
  // The decoder's counters for what it skipped, dropped or read long.
  void SetDecoderCounts(uint64_t corrupt, uint64_t dropped, uint64_t longRequests, uint64_t timedByTurn = 0);

  // Per-verb event counts so far (cheap; no percentiles).
  std::map<std::string, uint64_t> VerbCounts() const;
  // The whole summary, percentiles included.
  Summary Snapshot() const;

 private:
  struct Row {
    uint64_t id;
    std::string verb;
    std::string digest;
    Totals totals;
    DurationSamples samples;
    Totals* verbTotals;  // its entry in verbs_
  };
  void addLocked(const query::QueryEvent& ev);
  void addLocked(uint64_t id, std::string_view verb, std::string_view digest,
                 std::chrono::nanoseconds duration, bool untimed, std::string_view code);
  // The row of the last query id looked up: events of one digest come in runs.
  void remember(uint64_t id, std::size_t row) {
    lastId_ = id;
    lastRow_ = row;
    haveLast_ = true;
  }

  mutable std::mutex mu_;
  Totals total_;
  std::vector<Row> rows_;
  std::unordered_map<uint64_t, std::size_t> byId_;
  std::size_t otherRow_ = SIZE_MAX;  // the row of digests beyond kMaxDigests
  uint64_t lastId_ = 0;
  std::size_t lastRow_ = 0;
  bool haveLast_ = false;
  std::map<std::string, Totals> verbs_;
  std::map<std::string, uint64_t> connections_;
  CaptureTotals packets_;
  std::chrono::nanoseconds first_{0}, last_{0};
  std::vector<std::string> sources_;
  NotCounted notCounted_;
};

}  // namespace bm::report
