// Per-query metrics: query events in, one Sample per second out.
//
// Running statistics per query family (keyed by query id), for all queries,
// per caller endpoint and per verb, a latency histogram of all queries and a
// sampled p99 latency per family. Each second they are written as specimens
// and reset; each minute idle families are forgotten, so memory is bounded
// by the distinct queries, callers and verbs seen within a minute.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/state.h"
#include "base/channel.h"
#include "query/query_event.h"
#include "stats/quantile.h"
#include "telemetry/sample.h"

namespace bm::metrics {

struct MetricsOptions {
  uint64_t host_id = 0;
  std::string agent_name = "bm-redis-query";
  bool caller_metrics = true;       // off with disable-caller-metrics or "origin" in the tag deny list
  uint32_t subsample_exponent = 0;  // connections kept 1 in 2^n
  bool subsample_scaling = false;   // multiply counts and times back up
  bool dry_run = false;
  std::string engine = "redis";
  // The least time between two events that feed the quantile streams (at
  // most about 3,000 insertions a second by default); 0 lets every counted
  // event feed them.
  std::chrono::nanoseconds quantile_spacing{333'333};
};

// The factor counts and times are multiplied by: 2^min(n, 8) when scaling is
// on, else 1. Connections from IPv6 clients are never subsampled, so their
// events always count 1.
uint64_t ScalingFactor(const MetricsOptions& opts, std::string_view origin);

// A client endpoint as a caller name: quotes and the port removed, the
// address scrubbed. "192.168.1.10:51000" -> "192_168_1_10", "[::1]:6379" -> "1".
std::string ScrubOriginTag(std::string_view origin);

struct FamilyStats {
  uint64_t Count = 0;
  uint64_t Duration = 0;  // nanoseconds
  uint64_t LockTime = 0;  // nanoseconds
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<std::pair<std::string, uint32_t>> Errors;
  stats::QuantileStream Quantiles;

  explicit FamilyStats(double epsilon) : Quantiles(stats::QuantileStream::NewTargeted({0.99}, epsilon)) {}
  void reset(double epsilon);
};

// Thirteen latency bands from 100 µs to +inf.
class LatencyHistogram {
 public:
  static constexpr size_t kBands = 13;
  // Counts a duration above 1 µs in the first band whose bound is at least it.
  void Add(std::chrono::nanoseconds d);
  // Writes "host.totals.queries.latency.band_<lo>_<hi>.count" per band and
  // zeroes the counts.
  void AddSpecimens(telemetry::Sample& s);
  uint64_t count(size_t band) const { return counts_[band]; }

 private:
  std::array<uint64_t, kBands> counts_{};
};

// Records when the metrics task last produced a sample; IsAlive tells
// whether that was less than 15 s ago (on a monotonic clock).
class CheckPoint {
 public:
  void Set();
  bool IsAlive() const;
  void SetAt(std::chrono::steady_clock::time_point t);
  bool IsAliveAt(std::chrono::steady_clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

class QueryMetrics {
 public:
  explicit QueryMetrics(MetricsOptions opts);

  // Adds one event; `now` is the monotonic time used for the p99 sampling
  // rule (at most one quantile insertion per 333,333 ns).
  void Add(const query::QueryEvent& e, std::chrono::steady_clock::time_point now);
  void Add(const query::QueryEvent& e) { Add(e, std::chrono::steady_clock::now()); }
  // Adds the records of a batch, as Add does each event they show
  // (RecordView): the caller is resolved once for the batch, the family once
  // for a run of one query id, the verb through a small table of recent
  // verbs.
  void Add(const query::EventBatch& b, std::chrono::steady_clock::time_point now);

  // The sample of the second t, or nullopt when there are no query families.
  // Resets every family.
  std::optional<telemetry::Sample> Second(telemetry::Ts t);

  // Forgets every family that counted nothing since the last second.
  void Minute();

  uint64_t processed() const { return processed_; }
  size_t families() const;
  const LatencyHistogram& histogram() const { return histogram_; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ByName = std::unordered_map<std::string, std::unique_ptr<FamilyStats>, StringHash, std::equal_to<>>;
  // Families by query id: open addressing with linear probing over
  // (id, family) slots, at most half full. One slot read finds a family,
  // where a node map reads its bucket, its node and then the family.
  class ByQuery {
   public:
    // The family of id, made with the quantile error epsilon when new.
    FamilyStats& FindOrAdd(uint64_t id, double epsilon);
    size_t size() const { return used_; }
    bool empty() const { return used_ == 0; }
    template <class F>
    void forEach(F&& f) {
      for (Slot& s : slots_) {
        if (s.family) f(s.id, *s.family);
      }
    }
    // Removes the families for which drop(family) holds.
    template <class P>
    void eraseIf(P&& drop) {
      std::vector<Slot> old = std::move(slots_);
      slots_.clear();
      used_ = 0;
      size_t keep = 0;
      for (const Slot& s : old) keep += s.family && !drop(*s.family) ? 1 : 0;
      if (keep == 0) return;
      slots_.resize(capacityFor(keep));
      for (Slot& s : old) {
        if (s.family && !drop(*s.family)) insert(s.id, std::move(s.family));
      }
    }

   private:
    struct Slot {
      uint64_t id = 0;
      std::unique_ptr<FamilyStats> family;  // null: free
    };
    static size_t capacityFor(size_t n);
    size_t home(uint64_t id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift()); }
    unsigned shift() const { return 64u - static_cast<unsigned>(__builtin_ctzll(slots_.size())); }
    std::unique_ptr<FamilyStats>& insert(uint64_t id, std::unique_ptr<FamilyStats> family);

    std::vector<Slot> slots_;  // a power of two in size, or empty
    size_t used_ = 0;
  };

  static constexpr std::array<char, 5> kActions = {'q', 'f', 'e', 'p', 'c'};
  static int ActionIndex(std::string_view action);

  // The families of a caller's origin and of a verb (null: none), through
  // the recent names.
  FamilyStats* Caller(std::string_view origin);
  FamilyStats* Verb(std::string_view verb);
  FamilyStats* CallerOf(std::string_view origin);
  FamilyStats* VerbOf(std::string_view verb);

  // The families of the names seen last, found again without hashing the
  // whole name: a small direct-mapped table in front of the maps, emptied
  // whenever families are forgotten.
  static constexpr unsigned kRecentBits = 7;
  class RecentNames {
   public:
    // The cached family of name (which may be null), or null when name is
    // not cached.
    FamilyStats** Find(std::string_view name);
    void Put(std::string_view name, FamilyStats* family);
    void Clear();

   private:
    static size_t Slot(std::string_view name);
    struct Entry {
      std::string name;
      FamilyStats* family = nullptr;
      bool used = false;
    };
    std::array<Entry, size_t{1} << kRecentBits> entries_;
  };
  void AddSpecimens(const std::string& prefix, bool engine, FamilyStats& f, telemetry::Sample& s);
  FamilyStats* VerbFamily(std::string_view verb);
  static void AddError(FamilyStats& f, const std::string& code, uint64_t s);
  const std::string& ErrorCode(uint16_t id);
  struct RecentVerb {
    std::string name;
    FamilyStats* family = nullptr;
    bool used = false;
  };

  MetricsOptions opts_;
  std::string agent_prefix_;
  std::array<ByQuery, kActions.size()> queries_;
  FamilyStats all_;
  ByName callers_;
  std::unordered_map<std::string, FamilyStats*, StringHash, std::equal_to<>> caller_by_origin_;
  ByName verbs_;
  RecentNames recent_callers_;
  RecentNames recent_verbs_;
  LatencyHistogram histogram_;
  uint64_t processed_ = 0;
  uint64_t truncated_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_quantile_;
  std::array<RecentVerb, 16> recent_verb_slots_;
  // The family of the last record's query id; null after families were
  // forgotten.
  FamilyStats* last_family_ = nullptr;
  uint64_t last_id_ = 0;
  std::vector<std::optional<std::string>> error_codes_;  // cleaned error codes by number
};

using StatsQueue = Channel<telemetry::Sample>;
using TickQueue = Channel<std::chrono::system_clock::time_point>;

class Forwarder;

// The metrics task: serves events, one-second ticks and minute ticks as they
// come. When the event queue closes it writes a last sample and returns.
// `checkin` (optional) is the task's check-in state: it reports OK after
// each sample was handed over; the caller started it and marks it exited.
// `forward` (optional) gets every batch of events before it is counted, and
// is closed once `events` has closed and drained.
void SampleMetrics(query::QueryEventQueue& events, StatsQueue& stats, TickQueue& seconds, TickQueue& minutes,
                   const MetricsOptions& opts, CheckPoint* checkpoint, api::State* checkin = nullptr,
                   Forwarder* forward = nullptr);

}  // namespace bm::metrics
