// What the collector holds in memory between the receivers and the store:
// the open seconds of every host (observations are gathered into one row
// per family, verb and metric per second), the running totals the
// Prometheus exposition shows, the counts of malformed input, and the
// log lines about it (at most one a second per input).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggregator/decode.h"
#include "collector/store.h"

namespace bm::collector {

// Where input comes from, for the malformed-input counts.
enum class Input : uint8_t { kUdp, kUnix, kLink, kHttp, kApi, kCount };
const char* InputName(Input in);

class Complaints {
 public:
  // Counts n malformed inputs and logs why (rate-limited per input).
  void Malformed(Input in, const std::string& why, uint64_t n = 1);
  uint64_t count(Input in) const { return counts_[static_cast<size_t>(in)].load(); }
  // Counts n inputs lost before they could be decoded (a receive buffer or
  // queue without room); logged like malformed input.
  void Dropped(Input in, const std::string& why, uint64_t n);
  uint64_t dropped(Input in) const { return dropped_[static_cast<size_t>(in)].load(); }

 private:
  void Log(size_t slot, const std::string& line);
  std::atomic<uint64_t> counts_[static_cast<size_t>(Input::kCount)] = {};
  std::atomic<uint64_t> dropped_[static_cast<size_t>(Input::kCount)] = {};
  std::mutex mu_;
  // Log lines per input, malformed ones first, then drops.
  std::chrono::steady_clock::time_point last_[2 * static_cast<size_t>(Input::kCount)] = {};
  uint64_t quiet_[2 * static_cast<size_t>(Input::kCount)] = {};
};

// Gathers observations into per-host seconds. Thread-safe.
//
// Metrics of the other series add up by their kind (names.h): counts are
// summed within the second, a level keeps its last value, and a running
// total becomes its increase since the previous second seen of it (0 the
// first time it is seen; after a fall, which is its producer starting
// again, the increase is its value). A running total's second that comes
// after a later one counts no increase (the later one had it).
class Accumulator {
 public:
  static constexpr size_t kMaxRunningTotals = 100'000;

  explicit Accumulator(std::chrono::milliseconds settle = std::chrono::milliseconds(500)) : settle_(settle) {}
  // The last values of running totals, as stored before a restart.
  void SeedRunning(const std::vector<RunningRow>& last);
  // Observations without their own timestamp count in `arrival`.
  void Add(const std::vector<aggregator::Decoded>& obs, uint32_t arrival);
  // The seconds whose first observation came at least `settle` before
  // `now` (every open second when `all`), as one batch.
  Batch TakeReady(std::chrono::steady_clock::time_point now, bool all);

 private:
  struct Open {
    std::chrono::steady_clock::time_point first;
    std::unordered_map<uint64_t, Cell> families;
    std::map<std::string, Cell, std::less<>> verbs;
    Cell total;
    bool has_total = false;
    std::map<std::string, OtherRow, std::less<>> others;
  };
  struct Last {
    uint32_t ts = 0;
    double value = 0;
  };
  std::chrono::milliseconds settle_;
  std::mutex mu_;
  std::map<std::pair<uint64_t, uint32_t>, Open> open_;        // (host, second)
  std::map<std::pair<uint64_t, std::string>, Last> running_;  // (host, name)
};

// The running totals behind /metrics, from the batches the store is given.
// A family or verb quiet for an hour is forgotten (its counters start
// again from zero should it come back, which Prometheus reads as a reset).
//
// The exposition's cardinality is capped: the `max_families` busiest
// families of each host by time have series of their own, the rest are
// summed per verb into family="other". A family's series counts from the
// moment it got one, and "other" holds what families counted while they
// had none, so every counter only grows while the sum over a host's series
// stays its whole count.
class Live {
 public:
  static constexpr size_t kDefaultMaxFamilies = 500;

  void Apply(const Batch& b);
  void SetDigest(uint64_t id, const std::string& digest);
  void set_max_families(size_t n);
  // The Prometheus text exposition: families and verbs seen in the last
  // `window` seconds before `now`, and the collector's own counts. Each
  // call ranks the families anew.
  std::string Render(uint32_t now, uint32_t window, const Complaints& complaints, const StoreStats& store,
                     uint32_t started);

 private:
  struct Totals {
    double count = 0, time_us = 0, p99_us = 0;
    uint32_t last = 0;
    std::map<std::string, double, std::less<>> errors;  // error replies by code
  };
  struct Family {
    Totals t;
    // What the counters were when the family got or lost its own series:
    // its series (or its share of "other") shows what came since.
    double base_count = 0, base_time_us = 0;
    bool own = false;
    // Lost its series at the last ranking: that series is shown once more
    // with what it had counted, so a scraper reads its last increase.
    bool leaving = false;
    double left_count = 0, left_time_us = 0;
    std::map<std::string, double, std::less<>> base_errors, left_errors;
  };
  // The family, made (with a series of its own while its host has room)
  // when new.
  Family& FamilyOf(uint64_t host, uint64_t id);
  // Moves what a family counted under its current standing into "other"
  // (when it had no series of its own) and starts it again from there.
  void Settle(uint64_t host, uint64_t id, Family& f);
  std::string VerbOf(uint64_t id) const;

  std::mutex mu_;
  size_t max_families_ = kDefaultMaxFamilies;
  std::map<std::pair<uint64_t, uint64_t>, Family> families_;  // (host, id)
  std::map<uint64_t, size_t> owned_;                          // host -> families with their own series
  // (host, verb) -> what families without a series of their own counted
  // before they got one or were forgotten.
  std::map<std::pair<uint64_t, std::string>, Totals> other_;
  std::map<std::pair<uint64_t, std::string>, Totals> verbs_;  // (host, verb)
  std::unordered_map<uint64_t, std::string> digests_;
  uint32_t newest_ = 0;   // the latest second applied
  uint64_t applies_ = 0;  // quiet entries are forgotten every 600th batch
};

}  // namespace bm::collector
