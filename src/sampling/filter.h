// The sample filters: a chain of small decisions that say, for one query
// event, whether a full-text sample of this execution is taken and with
// which marks.
//
//   auto setup = PrepareSampling(options);      // start-up: patterns, ids
//   FilterChain chain = BuildFilterChain(*setup);
//   Result r = chain.Check(now, event);           // e.g. [SAMPLE|IMPORTANT]
//
// Each filter adds marks to the result so far; the chain stops at the first
// DROP. Filters keep their state (last-seen sketches, counters) for the life
// of the chain, which belongs to one task: nothing here locks. Times are
// wall-clock times; the filters work in whole Unix seconds (32 bits), and a
// last-seen time later than now (the clock stepped back) counts as long ago.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "query/query_event.h"
#include "stats/sketch.h"

namespace re2 {
class RE2;
}

namespace bm::sampling {

// The marks of a filter result.
enum Mark : uint8_t {
  kDrop = 0x01,         // no sample; the chain stops
  kSample = 0x02,       // take a sample
  kImportant = 0x04,    // longer text limit, own rate limit
  kAudit = 0x08,        // asked for by an audit rule
  kRateLimited = 0x10,  // a sample was refused by a rate limit
  kUnimportant = 0x20,  // the execution is of little interest
};

// A set of marks.
class Result {
 public:
  constexpr Result() = default;
  constexpr Result(uint8_t bits) : bits_(bits) {}  // NOLINT(google-explicit-constructor)

  constexpr uint8_t bits() const { return bits_; }
  // True when every mark of `marks` is set.
  constexpr bool Has(uint8_t marks) const { return (bits_ & marks) == marks; }
  constexpr Result With(uint8_t marks) const { return Result(static_cast<uint8_t>(bits_ | marks)); }
  constexpr Result Without(uint8_t marks) const { return Result(static_cast<uint8_t>(bits_ & ~marks)); }

  // "[PASSTHROUGH]" for no marks, else the names in bit order joined by "|":
  // "[SAMPLE|IMPORTANT|AUDIT]". AUDIT is written only with IMPORTANT,
  // UNIMPORTANT only without it.
  std::string String() const;

  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

using TimePoint = query::TimePoint;

// Whole Unix seconds of t, as the filters count them.
inline uint32_t UnixSeconds(TimePoint t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

class Filter {
 public:
  virtual ~Filter() = default;
  // t is the current wall-clock time; r the result of the filters before.
  virtual Result Check(TimePoint t, const query::QueryEvent& e, Result r) = 0;
};

// A uniform random number in [0, 1).
using RandomSource = std::function<double()>;
// A pseudo-random source seeded from the system's entropy.
RandomSource DefaultRandomSource();

// DROP unless the action is "query" or "execute" and the event is no cursor
// operation; UNIMPORTANT for an empty text; DROP for the tag
// bmopts=sampleexplain.
class EligibleFilter final : public Filter {
 public:
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;
};

// SAMPLE|IMPORTANT above the threshold (seconds); UNIMPORTANT for the
// durations that stand for "not timed" (0 and exactly 1 µs).
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;

 private:
  double threshold_;
};

// Samples each query with a probability that grows with the time since it
// was last considered (certain after `interval` seconds, and for a query
// never seen), at most five per second.
class ProbabilityFilter final : public Filter {
 public:
  static constexpr uint32_t kPerSecond = 5;

  ProbabilityFilter(double interval_seconds, uint32_t slots, RandomSource random);
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;

 private:
  // The ids whose sketch time is known to be the current second (the
  // second of the last check), so that most events of a busy second skip the
  // sketch: within one second every update writes that second, so a key
  // that looked up or was updated to it keeps it. A new second empties the
  // table (a new generation).
  struct SeenNow {
    uint64_t id = 0;
    uint64_t generation = 0;
  };
  static constexpr size_t kSeenNowSlots = 256;

  double sampleInterval_;
  stats::LastSeen32Sketch sketch_;
  std::array<SeenNow, kSeenNowSlots> seenNow_{};
  uint32_t seenNowSecond_ = 0;
  uint64_t seenNowGeneration_ = 0;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  RandomSource random_;
};

// SAMPLE|IMPORTANT for an error or warnings; the "malformed query" id is
// dropped without text and sampled with it.
class ErrorFilter final : public Filter {
 public:
  ErrorFilter();
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;

 private:
  uint64_t malformed_;
};

// At most `max` important samples a minute, at most one a minute per query,
// and, separately, at most `max` audit samples a minute. A refused sample
// loses SAMPLE and gets RATELIMITED.
class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t max);
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;

 private:
  stats::LastSeen32Sketch sampled_;  // minute numbers
  uint32_t last_ = 0;                // current minute number
  uint32_t remaining_ = 0;
  uint32_t auditedRemaining_ = 0;
  uint32_t max_;
};

// Samples queries whose text matches the audit pattern, at most one a
// second per query (later ones are marked rate-limited). A query id that
// matched once is remembered and needs no further match.
class AuditFilter final : public Filter {
 public:
  static constexpr uint32_t kSketchSize = 128;

  explicit AuditFilter(std::shared_ptr<const re2::RE2> pattern);
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;

 private:
  stats::LastSeen32Sketch sampled_;
  std::unordered_set<uint64_t> audited_;
  std::shared_ptr<const re2::RE2> pattern_;
};

// Samples the first execution of each query by each user per hour.
class AuditFirst final : public Filter {
 public:
  static constexpr uint32_t kWindowSeconds = 3600;

  explicit AuditFirst(uint32_t slots) : sketch_(slots) {}
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;

  // The sketch key: the query id (8 bytes big-endian) and the user, hashed.
  static uint64_t Key(uint64_t query_id, std::string_view user);

 private:
  stats::LastSeen32Sketch sketch_;
};

// SAMPLE|IMPORTANT for the query ids named in debug-queries.
class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;

 private:
  std::unordered_set<uint64_t> ids_;
};

// DROP unless SAMPLE.
class DropUnsampledFilter final : public Filter {
 public:
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;
};

// DROP for the texts of the agent's own explain requests ("sampleexplain").
class DropBrindleMossQueriesFilter final : public Filter {
 public:
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;
};

// DROP unless the text escapes the blacklist and (when there is one)
// matches the whitelist. Either pattern may be absent.
class PatternFilter final : public Filter {
 public:
  PatternFilter(std::shared_ptr<const re2::RE2> whitelist, std::shared_ptr<const re2::RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  Result Check(TimePoint t, const query::QueryEvent& e, Result r) override;

 private:
  std::shared_ptr<const re2::RE2> whitelist_;
  std::shared_ptr<const re2::RE2> blacklist_;
};

// ---- Construction ----------------------------------------------------------

// Patterns longer than this are refused: they come from options, and the
// texts they search come from clients.
inline constexpr size_t kMaxPatternLength = 4096;

// Compiles a pattern (unanchored search, Perl-like syntax). The error is
// "<prefix>" followed by the parser's message, e.g. "Invalid audit pattern:
// missing ): (".
::bm::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern,
                                                             std::string_view prefix);

// An audit filter; "Invalid audit pattern: ..." for a bad pattern.
::bm::Result<std::unique_ptr<Filter>> NewAuditFilter(std::string_view pattern);
// A pattern filter; an empty text means no such list. "Invalid whitelist
// pattern: ..." or "Invalid blacklist pattern: ..." for a bad pattern.
::bm::Result<std::unique_ptr<Filter>> NewPatternFilter(std::string_view whitelist,
                                                       std::string_view blacklist);
// A limit filter; null (no filter) for max ≤ 0.
std::unique_ptr<Filter> NewLimitFilter(int64_t max);

// The ids of debug-queries: pieces split at single spaces, each a non-zero
// decimal number or exactly 16 hexadecimal digits. A piece that is neither
// is skipped with the warning "debugQueries(%s) parsing error for [%s]: %v".
std::unordered_set<uint64_t> ParseDebugQueries(std::string_view text);

// The sampling options, with their defaults.
struct SamplingOptions {
  double sample_min_family_time = 1.0;  // seconds; 0 or less: no long-running filter
  double sample_interval = 360;         // seconds; below 1: no probability filter
  int64_t max_sample_slots = 7500;      // 0 or less: no probability filter
  int64_t sample_rate_limit = 120;      // important samples a minute; 0 or less: no limit
  std::string query_audit_pattern;
  bool enable_audit_first_filter = false;
  std::string debug_queries;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  // Sizes of the digest queue the sampling task feeds.
  int64_t digest_queue_size = 500;
  int64_t max_query_slots = 20000;
};

// The longest sample text either length option may ask for.
inline constexpr int64_t kMaxSampleLength = 63488;

// A sample length outside 1..63488 becomes 63488; the important length is
// raised to the normal one when below it.
void ClampSampleLengths(SamplingOptions& o);

// What start-up prepares once: the checked options, the compiled patterns
// and the debug ids. Shared read-only by every chain built from it.
struct SamplingSetup {
  SamplingOptions options;
  std::shared_ptr<const re2::RE2> audit;
  std::shared_ptr<const re2::RE2> whitelist;
  std::shared_ptr<const re2::RE2> blacklist;
  std::unordered_set<uint64_t> debug_ids;
};

// Start-up checks: digest-queue-size and max-query-slots at least 1,
// sketch sizes within what a sketch can hold, patterns that compile. Clamps
// the sample lengths and logs the debug-queries warnings. Every error here
// is meant to stop the process.
::bm::Result<SamplingSetup> PrepareSampling(SamplingOptions options);

class FilterChain {
 public:
  FilterChain() = default;
  explicit FilterChain(std::vector<std::unique_ptr<Filter>> filters) : filters_(std::move(filters)) {}

  // Applies the filters in order from the empty result; stops at DROP.
  Result Check(TimePoint t, const query::QueryEvent& e) {
    Result r;
    for (const auto& f : filters_) {
      r = f->Check(t, e, r);
      if (r.Has(kDrop)) break;
    }
    return r;
  }
  size_t size() const { return filters_.size(); }

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

// A fresh chain, in the fixed order: eligible, long-running, probability,
// error, limit, audit, audit-first, debug-queries, drop-unsampled, the
// agent's own queries, patterns. Filters that would do nothing are left
// out. An empty random source means DefaultRandomSource().
FilterChain BuildFilterChain(const SamplingSetup& setup, RandomSource random = {});

}  // namespace bm::sampling
