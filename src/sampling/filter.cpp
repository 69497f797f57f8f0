/*
 * Decides for each query event whether it becomes a sample, through a chain of filters that each
 * take the marks set so far and return them changed. PrepareSampling validates the options and
 * compiles the patterns, and BuildFilterChain turns that setup into filters in a fixed order. The
 * order carries meaning, since later filters read, remove or restore marks of earlier ones.
 * Several filters keep state between events, such as last-seen times and remaining quotas, and
 * change it in Check without a lock, so one chain must not be used by two threads at once.
 */
#include "sampling/filter.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <random>

#include "base/strings.h"
#include "digest/query_id.h"
#include "log/log.h"
#include "text/text.h"

namespace bm::sampling {

namespace {

// The largest nominal size a last-seen sketch can be built with.
constexpr int64_t kMaxSketchSize = 1048588;

// Result::String walks this table from the top, so its order is the order of the names in the
// output.
constexpr std::array<std::pair<uint8_t, std::string_view>, 6> kMarkNames{{
    {kDrop, "DROP"},
    {kSample, "SAMPLE"},
    {kImportant, "IMPORTANT"},
    {kAudit, "AUDIT"},
    {kRateLimited, "RATELIMITED"},
    {kUnimportant, "UNIMPORTANT"},
}};

// Finds the pattern anywhere in the text; a pattern that must cover the whole text needs its own
// anchors.
bool Matches(std::string_view text, const re2::RE2& re) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The hexadecimal reading of a debug-queries piece: the id, or the text of
// why the piece is not one.
::bm::Result<uint64_t> ParseHexId(std::string_view piece) {
  uint64_t v = 0;
  // On overflow from_chars still moves end past all the digits, so a piece of 17 hexadecimal
  // digits passes the syntax test and is reported as out of range instead. A 0x prefix is a syntax
  // error, since from_chars does not accept one.
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 16);
  if (piece.empty() || end != piece.data() + piece.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Err(Sprintf("strconv.ParseUint: parsing %q: invalid syntax", piece));
  }
  if (ec == std::errc::result_out_of_range) {
    return Err(Sprintf("strconv.ParseUint: parsing %q: value out of range", piece));
  }
  if (piece.size() != 16 || v == 0) {
    return Err(
        Sprintf("query id %q: want a non-zero decimal number or exactly 16 hexadecimal digits", piece));
  }
  return v;
}

}  // namespace

// Hides marks that the others override: sample, important and unimportant together print as
// [SAMPLE|IMPORTANT], and the audit mark shows only beside the important one.
std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  bool first = true;
  for (const auto& [bit, name] : kMarkNames) {
    if ((bits_ & bit) == 0) continue;
    if (bit == kAudit && !Has(kImportant)) continue;
    if (bit == kUnimportant && Has(kImportant)) continue;
    if (!first) out += '|';
    out += name;
    first = false;
  }
  out += ']';
  return out;
}

RandomSource DefaultRandomSource() {
  // Held by shared_ptr because a std::function must be copyable; copies of the source draw from
  // the same generator. Values lie in [0, 1).
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

// ---- The filters -------------------------------------------------------------

Result EligibleFilter::Check(TimePoint, const query::QueryEvent& e, Result r) {
  const std::string_view action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r.With(kDrop);
  // Marked, not dropped, so that a later filter can still sample the event, for example for an
  // error.
  if (e.TextIsEmpty()) r = r.With(kUnimportant);
  for (const query::Tag& tag : e.Tags()) {
    if (tag.name == "bmopts" && tag.value == "sampleexplain") return r.With(kDrop);
  }
  return r;
}

Result LongRunningFilter::Check(TimePoint, const query::QueryEvent& e, Result r) {
  const query::Duration d = e.GetDuration();
  // The threshold is in seconds and must be exceeded: with a threshold of 1, an event of exactly
  // one second is not marked.
  if (std::chrono::duration<double>(d).count() > threshold_) return r.With(kSample | kImportant);
  if (d == query::Duration::zero() || d == std::chrono::microseconds(1)) return r.With(kUnimportant);
  return r;
}

ProbabilityFilter::ProbabilityFilter(double interval_seconds, uint32_t slots, RandomSource random)
    : sampleInterval_(interval_seconds),
      sketch_(slots),
      random_(random ? std::move(random) : DefaultRandomSource()) {}

// Samples an id with a probability that grows with the time since it was last recorded, and at
// most kPerSecond events per second over all ids. seenNow_ is a small cache in front of the sketch
// that answers repeats of an id within the same second.
Result ProbabilityFilter::Check(TimePoint t, const query::QueryEvent& e, Result r) {
  const uint32_t now = UnixSeconds(t);
  const uint64_t id = e.QueryID();
  // A new generation invalidates every slot of seenNow_ at once, without clearing them. The test
  // for 0 makes the first call start a generation even if its second equals the starting value of
  // seenNowSecond_.
  if (now != seenNowSecond_ || seenNowGeneration_ == 0) {
    seenNowSecond_ = now;
    ++seenNowGeneration_;
  }
  // The multiplication spreads the id over the top 8 bits, which give a slot from 0 to 255. Two
  // ids sharing a slot overwrite each other, which costs only another sketch look-up.
  SeenNow& seen = seenNow_[(id * 0x9E3779B97F4A7C15ull) >> 56];
  if (seen.generation == seenNowGeneration_ && seen.id == id) return r;
  const uint32_t last = sketch_.Lookup(id);
  if (last == now) {
    seen = SeenNow{id, seenNowGeneration_};
    return r;
  }
  // A time ahead of now (the clock stepped back) is as good as long ago.
  const bool stale = last > now;
  const double elapsed = stale ? sampleInterval_ : static_cast<double>(now - last);
  // Returns without updating the sketch, so the elapsed time of an unimportant query keeps growing
  // until it reaches the whole interval.
  if (r.Has(kUnimportant) && !r.Has(kImportant) && elapsed < sampleInterval_) return r;

  const double ratio = elapsed / sampleInterval_;
  // random_ is below 1, so the chance equals the ratio: with an interval of 10 and 4 seconds
  // elapsed, the ratio is 0.4 and a draw of 0.6 or more samples.
  if (ratio >= 1 || ratio >= 1 - random_()) {
    if (rateLimitTime_ != now) {
      rateLimitTime_ = now;
      rateLimitRemaining_ = kPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.With(kSample);
    }
  }
  // Recorded whether or not the event was sampled, so the next elapsed time counts from this
  // decision and not from the last sample.
  sketch_.Update(id, now);
  seen = SeenNow{id, seenNowGeneration_};
  return r;
}

ErrorFilter::ErrorFilter() : malformed_(digest::QueryId("malformed query")) {}

Result ErrorFilter::Check(TimePoint, const query::QueryEvent& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(kSample | kImportant);
  // Events whose text could not be parsed share this one id; without a text there is nothing to
  // show, so they are dropped.
  if (e.QueryID() == malformed_) return e.TextIsEmpty() ? r.With(kDrop) : r.With(kSample | kImportant);
  return r;
}

// The sketch needs no more than max entries, since each id recorded in a minute also uses up one
// unit of that minute's quota.
LimitFilter::LimitFilter(uint32_t max) : sampled_(max), max_(max) {}

Result LimitFilter::Check(TimePoint t, const query::QueryEvent& e, Result r) {
  if (!r.Has(kSample | kImportant)) return r;
  const bool audit = r.Has(kAudit);
  uint32_t& counter = audit ? auditedRemaining_ : remaining_;
  // Minutes are fixed windows, not sliding ones: a query sampled in the last second of a minute
  // can be sampled again in the next second.
  const uint32_t minute = UnixSeconds(t) / 60;
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return r.Without(kSample).With(kRateLimited);
  }
  if (!audit) {
    const uint64_t id = e.QueryID();
    // An id gets one sample per minute. The repeat returns before the counter is lowered, so it
    // takes no quota from other queries.
    if (sampled_.Lookup(id) == last_) return r.Without(kSample).With(kRateLimited);
    sampled_.Update(id, last_);
  }
  --counter;
  return r;
}

AuditFilter::AuditFilter(std::shared_ptr<const re2::RE2> pattern)
    : sampled_(kSketchSize), pattern_(std::move(pattern)) {}

// Once one text of an id has matched, later events of that id are audited without matching,
// whatever their text. Ids that have not matched are tried on every event, since texts with the
// same id can differ.
Result AuditFilter::Check(TimePoint t, const query::QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  if (!audited_.contains(id)) {
    if (!Matches(e.Text(), *pattern_)) return r;
    audited_.insert(id);
  }
  const uint32_t now = UnixSeconds(t);
  // Only a sample taken in this very second counts; a later time means the
  // clock stepped back.
  if (sampled_.Lookup(id) == now) return r.With(kImportant | kAudit | kRateLimited);
  sampled_.Update(id, now);
  return r.With(kSample | kImportant | kAudit);
}

uint64_t AuditFirst::Key(uint64_t query_id, std::string_view user) {
  std::string bytes(8, '\0');
  // Writes the id as eight bytes, highest first, so 0x0102 ends in the bytes 01 02. The fixed
  // width separates the id from the user without a delimiter.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(query_id >> (56 - 8 * i));
  bytes.append(user);
  return digest::QueryId(bytes);
}

Result AuditFirst::Check(TimePoint t, const query::QueryEvent& e, Result r) {
  const uint32_t now = UnixSeconds(t);
  const uint64_t key = Key(e.QueryID(), e.User());
  // The oldest of the key's slots; every slot then holds now.
  const uint32_t oldest = sketch_.Lookup(key);
  // Updated on every event, so the window slides: a query and user pair seen again within
  // kWindowSeconds each time is not marked again until it pauses.
  sketch_.Update(key, now);
  // The first comparison guards the unsigned subtraction, which would wrap for a time ahead of
  // now; such a key is marked as if it were new.
  if (oldest <= now && now - oldest < kWindowSeconds) return r;
  return r.With(kSample | kImportant | kAudit);
}

Result DebugQueriesFilter::Check(TimePoint, const query::QueryEvent& e, Result r) {
  return ids_.contains(e.QueryID()) ? r.With(kSample | kImportant) : r;
}

Result DropUnsampledFilter::Check(TimePoint, const query::QueryEvent&, Result r) {
  // The important mark alone does not save an event: one that LimitFilter stripped of kSample ends
  // here unless a filter in between restored it.
  return r.Has(kSample) ? r : r.With(kDrop);
}

Result DropBrindleMossQueriesFilter::Check(TimePoint, const query::QueryEvent& e, Result r) {
  // Looks at the raw text, unlike EligibleFilter, which tests a tag, so any query that merely
  // contains the word is dropped too.
  return e.Text().find("sampleexplain") != std::string_view::npos ? r.With(kDrop) : r;
}

Result PatternFilter::Check(TimePoint, const query::QueryEvent& e, Result r) {
  const std::string_view text = e.Text();
  // The blacklist wins over the whitelist when both match. A null pattern sets no condition.
  if (blacklist_ && Matches(text, *blacklist_)) return r.With(kDrop);
  if (whitelist_ && !Matches(text, *whitelist_)) return r.With(kDrop);
  return r;
}

// ---- Construction ------------------------------------------------------------

::bm::Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view pattern,
                                                             std::string_view prefix) {
  // Checked before compiling, so RE2 never has to process an oversized pattern.
  if (pattern.size() > kMaxPatternLength) {
    return Err(
        Sprintf("%spattern too long (%d bytes, at most %d)", prefix, pattern.size(), kMaxPatternLength));
  }
  re2::RE2::Options opts;
  // RE2 would otherwise log the error itself; here the caller gets it, behind the prefix that
  // names the option.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Err(std::string(prefix) + re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

::bm::Result<std::unique_ptr<Filter>> NewAuditFilter(std::string_view pattern) {
  auto re = CompilePattern(pattern, "Invalid audit pattern: ");
  if (!re) return re.error();
  return std::unique_ptr<Filter>(std::make_unique<AuditFilter>(*re));
}

::bm::Result<std::unique_ptr<Filter>> NewPatternFilter(std::string_view whitelist,
                                                       std::string_view blacklist) {
  std::shared_ptr<const re2::RE2> white;
  std::shared_ptr<const re2::RE2> black;
  if (!whitelist.empty()) {
    auto re = CompilePattern(whitelist, "Invalid whitelist pattern: ");
    if (!re) return re.error();
    white = *re;
  }
  // An empty option must stay a null pattern: compiled, it would match every text and the
  // blacklist would drop every query.
  if (!blacklist.empty()) {
    auto re = CompilePattern(blacklist, "Invalid blacklist pattern: ");
    if (!re) return re.error();
    black = *re;
  }
  return std::unique_ptr<Filter>(std::make_unique<PatternFilter>(std::move(white), std::move(black)));
}

std::unique_ptr<Filter> NewLimitFilter(int64_t max) {
  // LimitFilter needs a max of at least 1, because the first event of a new minute lowers the
  // counter without testing it. Zero or less therefore means no limit at all.
  if (max <= 0) return nullptr;
  return std::make_unique<LimitFilter>(static_cast<uint32_t>(max));
}

// Reads ids separated by spaces, decimal first and hexadecimal only if that fails. So
// 0000000000000010 is the id 10, not 16. A piece that is neither is logged and skipped, and the
// rest still count.
std::unordered_set<uint64_t> ParseDebugQueries(std::string_view text) {
  std::unordered_set<uint64_t> ids;
  size_t start = 0;
  for (;;) {
    const size_t sp = text.find(' ', start);
    const std::string_view piece =
        TrimSpace(text.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (!piece.empty()) {
      uint64_t v = 0;
      const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
      if (ec == std::errc() && end == piece.data() + piece.size() && v != 0) {
        ids.insert(v);
      } else if (auto hex = ParseHexId(piece)) {
        ids.insert(*hex);
      } else {
        log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, piece, hex.error().message());
      }
    }
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return ids;
}

void ClampSampleLengths(SamplingOptions& o) {
  if (o.max_sample_length < 1 || o.max_sample_length > kMaxSampleLength)
    o.max_sample_length = kMaxSampleLength;
  if (o.max_important_sample_length < 1 || o.max_important_sample_length > kMaxSampleLength) {
    o.max_important_sample_length = kMaxSampleLength;
  }
  // Must follow both range checks: with lengths of 0 and 200, the first has just become
  // kMaxSampleLength and the second is now raised to it.
  if (o.max_important_sample_length < o.max_sample_length)
    o.max_important_sample_length = o.max_sample_length;
}

::bm::Result<SamplingSetup> PrepareSampling(SamplingOptions options) {
  if (options.digest_queue_size <= 0) {
    return Err(Sprintf("digest-queue-size must be at least 1, not %d", options.digest_queue_size));
  }
  if (options.max_query_slots <= 0 || options.max_query_slots > UINT32_MAX) {
    return Err(
        Sprintf("max-query-slots must be between 1 and %d, not %d", UINT32_MAX, options.max_query_slots));
  }
  // Zero and negative values pass, because BuildFilterChain then leaves out ProbabilityFilter. The
  // rate limit below has the same bound because LimitFilter sizes its sketch by it.
  if (options.max_sample_slots > kMaxSketchSize) {
    return Err(
        Sprintf("max-sample-slots must be at most %d, not %d", kMaxSketchSize, options.max_sample_slots));
  }
  if (options.sample_rate_limit > kMaxSketchSize) {
    return Err(
        Sprintf("sample-rate-limit must be at most %d, not %d", kMaxSketchSize, options.sample_rate_limit));
  }
  ClampSampleLengths(options);

  SamplingSetup setup;
  if (!options.query_audit_pattern.empty()) {
    auto re = CompilePattern(options.query_audit_pattern, "Invalid audit pattern: ");
    if (!re) return re.error();
    setup.audit = *re;
  }
  if (!options.query_whitelist_pattern.empty()) {
    auto re = CompilePattern(options.query_whitelist_pattern, "Invalid whitelist pattern: ");
    if (!re) return re.error();
    setup.whitelist = *re;
  }
  if (!options.query_blacklist_pattern.empty()) {
    auto re = CompilePattern(options.query_blacklist_pattern, "Invalid blacklist pattern: ");
    if (!re) return re.error();
    setup.blacklist = *re;
  }
  setup.debug_ids = ParseDebugQueries(options.debug_queries);
  // Moved last, since the patterns and the debug queries are read from options above. The setup
  // holds the clamped lengths.
  setup.options = std::move(options);
  return setup;
}

// EligibleFilter and LongRunningFilter come before ProbabilityFilter, which reads their marks.
// LimitFilter follows ErrorFilter so that samples of errors are limited too. The audit and debug
// filters come after the limit and can set kSample again on an event it refused.
// DropUnsampledFilter must stay behind the last filter that sets kSample, or it would drop events
// that were still to be chosen.
FilterChain BuildFilterChain(const SamplingSetup& setup, RandomSource random) {
  const SamplingOptions& o = setup.options;
  std::vector<std::unique_ptr<Filter>> chain;
  chain.push_back(std::make_unique<EligibleFilter>());
  if (o.sample_min_family_time > 0)
    chain.push_back(std::make_unique<LongRunningFilter>(o.sample_min_family_time));
  // An interval below 1 turns this filter off, which also keeps zero out of its division. Events
  // are then sampled only when another filter picks them.
  if (o.sample_interval >= 1 && o.max_sample_slots > 0) {
    chain.push_back(std::make_unique<ProbabilityFilter>(
        o.sample_interval, static_cast<uint32_t>(o.max_sample_slots), std::move(random)));
  }
  chain.push_back(std::make_unique<ErrorFilter>());
  if (auto limit = NewLimitFilter(o.sample_rate_limit)) chain.push_back(std::move(limit));
  if (setup.audit) chain.push_back(std::make_unique<AuditFilter>(setup.audit));
  if (o.enable_audit_first_filter) {
    // The lower bound of 0 keeps a negative slot count from becoming a huge unsigned one in the
    // cast.
    chain.push_back(
        std::make_unique<AuditFirst>(static_cast<uint32_t>(std::max<int64_t>(o.max_sample_slots, 0))));
  }
  if (!setup.debug_ids.empty()) chain.push_back(std::make_unique<DebugQueriesFilter>(setup.debug_ids));
  chain.push_back(std::make_unique<DropUnsampledFilter>());
  chain.push_back(std::make_unique<DropBrindleMossQueriesFilter>());
  if (setup.whitelist || setup.blacklist)
    chain.push_back(std::make_unique<PatternFilter>(setup.whitelist, setup.blacklist));
  return FilterChain(std::move(chain));
}

}  // namespace bm::sampling
