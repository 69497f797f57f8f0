/*
 * Turns query events into one telemetry sample per second tick. SampleMetrics runs the loop: event
 * batches go to QueryMetrics::Add, which adds each accepted record to as many as four accumulators
 * (all queries, its query id, its caller, its verb), a second tick calls Second to write and reset
 * them, and a minute tick calls Minute to drop idle ones. Several lookup caches hold raw
 * FamilyStats pointers, so code that destroys families must empty those caches too. QueryMetrics
 * takes no lock and relies on being used from one thread at a time, while CheckPoint guards its
 * time with a mutex.
 */
#include "metrics/query_metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "log/log.h"
#include "metrics/fanout.h"
#include "telemetry/names.h"
#include "text/text.h"

namespace bm::metrics {

using telemetry::MetricType;
using telemetry::Sample;

namespace {

// Quantile error for the per-query, caller and verb streams; the all-queries stream gets a ten
// times smaller one. A reset must pass the same value the family was built with.
constexpr double kFamilyEpsilon = 0.01;
constexpr double kAllQueriesEpsilon = 0.001;

}  // namespace

uint64_t ScalingFactor(const MetricsOptions& opts, std::string_view origin) {
  if (!opts.subsample_scaling || opts.subsample_exponent == 0) return 1;
  // An IPv6 endpoint is recognised solely by its leading bracket.
  if (!origin.empty() && origin.front() == '[') return 1;
  return uint64_t{1} << std::min<uint32_t>(opts.subsample_exponent, 8);
}

std::string ScrubOriginTag(std::string_view origin) {
  std::string_view s = TrimSpace(origin);
  while (s.size() >= 2 && s.front() == s.back() &&
         (s.front() == '"' || s.front() == '\'' || s.front() == '`')) {
    s = TrimSpace(s.substr(1, s.size() - 2));
  }
  if (s.empty()) return std::string(s);
  // Brackets are handled before the port, since a search for the first colon would stop inside an
  // IPv6 address. In "[::1]:6379" the bracket closes at index 4, which leaves "::1"; with no
  // closing bracket the text stays uncut.
  if (s.front() == '[') {
    const size_t close = s.find(']', 1);
    if (close != std::string_view::npos) s = s.substr(1, close - 1);
  } else {
    const size_t colon = s.find(':');
    if (colon != std::string_view::npos) s = s.substr(0, colon);
  }
  return telemetry::ScrubMetricNameComponent(s);
}

void FamilyStats::reset(double epsilon) {
  Count = Duration = LockTime = Warnings = 0;
  AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = 0;
  Errors.clear();
  // The stream is replaced, not emptied, which is why the caller has to supply epsilon again.
  Quantiles = stats::QuantileStream::NewTargeted({0.99}, epsilon);
}

namespace {

// Upper bounds in seconds, in ascending order because Add takes the first one that fits. The last
// is larger than any duration and so acts as infinity.
constexpr std::array<double, LatencyHistogram::kBands> kBandBounds = {
    0.0001, 0.0005, 0.001, 0.005, 0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1.0, 1e308};
// One label more than there are bands: band i is named after labels i and i + 1, so label i + 1
// must match bound i.
constexpr std::array<std::string_view, LatencyHistogram::kBands + 1> kBandLabels = {
    "0000000us", "0000100us", "0000500us", "0001000us", "0005000us", "0010000us", "0020000us",
    "0040000us", "0080000us", "0160000us", "0320000us", "0640000us", "1000000us", "inf"};

}  // namespace

void LatencyHistogram::Add(std::chrono::nanoseconds d) {
  const double secs = std::chrono::duration<double>(d).count();
  // Durations of 1 µs or less, zero and negative ones included, are left out of the histogram.
  if (secs <= 0.000001) return;
  for (size_t i = 0; i < kBands; ++i) {
    // Bounds are inclusive: exactly 1 ms falls in band 2 (500 to 1000 µs), while 1.5 ms falls in
    // band 3 (1000 to 5000 µs).
    if (kBandBounds[i] >= secs) {
      ++counts_[i];
      return;
    }
  }
  ++counts_[kBands - 1];
}

void LatencyHistogram::AddSpecimens(Sample& s) {
  for (size_t i = 0; i < kBands; ++i) {
    std::string name = "host.totals.queries.latency.band_";
    name.append(kBandLabels[i]).append("_").append(kBandLabels[i + 1]).append(".count");
    // Empty bands are written as zero, so each sample carries the same thirteen names.
    s.Set(std::move(name), static_cast<double>(counts_[i]), MetricType::kCount);
    counts_[i] = 0;
  }
}

void CheckPoint::Set() { SetAt(std::chrono::steady_clock::now()); }

void CheckPoint::SetAt(std::chrono::steady_clock::time_point t) {
  std::lock_guard<std::mutex> lock(mu_);
  last_ = t;
}

bool CheckPoint::IsAlive() const { return IsAliveAt(std::chrono::steady_clock::now()); }

bool CheckPoint::IsAliveAt(std::chrono::steady_clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Before the first Set there is no time to compare, and the answer is false.
  return last_ && std::chrono::duration<double>(now - *last_).count() < 15.0;
}

// The prefix is built from opts_, not from the moved-from parameter. This depends on opts_ being
// declared before agent_prefix_, as members are initialised in declaration order.
QueryMetrics::QueryMetrics(MetricsOptions opts)
    : opts_(std::move(opts)),
      agent_prefix_("agents." + telemetry::ScrubMetricNameComponent(opts_.agent_name)),
      all_(kAllQueriesEpsilon) {}

// Looks at the first character only. The result indexes queries_, and -1 tells Add to ignore the
// event.
int QueryMetrics::ActionIndex(std::string_view action) {
  if (action.empty()) return -1;
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (action.front() == kActions[i]) return static_cast<int>(i);
  }
  return -1;
}

// The smallest power of two, from 64 up, that holds 2n + 2 slots: 31 families fit in 64, 32 need
// 128. The power of two lets probing wrap with a mask, and the spare slots guarantee that each
// probe ends.
size_t QueryMetrics::ByQuery::capacityFor(size_t n) {
  size_t c = 64;
  while (c < 2 * n + 2) c *= 2;
  return c;
}

// The id must not be in the table yet and a slot must be free; neither is checked. The returned
// reference is to the slot and goes stale when the table is rebuilt, though the family itself
// stays where it is.
std::unique_ptr<FamilyStats>& QueryMetrics::ByQuery::insert(uint64_t id,
                                                            std::unique_ptr<FamilyStats> family) {
  const size_t mask = slots_.size() - 1;
  size_t at = home(id);
  while (slots_[at].family) at = (at + 1) & mask;
  slots_[at].id = id;
  slots_[at].family = std::move(family);
  ++used_;
  return slots_[at].family;
}

FamilyStats& QueryMetrics::ByQuery::FindOrAdd(uint64_t id, double epsilon) {
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    // A free slot proves the id absent. That holds because single slots are never freed: eraseIf
    // rebuilds the whole table instead.
    for (size_t at = home(id); slots_[at].family; at = (at + 1) & mask) {
      if (slots_[at].id == id) return *slots_[at].family;
    }
  }
  // Checked only after a failed lookup, so finding a known id never grows the table. With 64 slots
  // the 31st family still fits (2 * 31 + 2 = 64) and the 32nd forces 128; an empty table gets its
  // first 64 here.
  if (2 * (used_ + 1) + 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.clear();
    slots_.resize(capacityFor(used_ + 1));
    used_ = 0;
    for (Slot& s : old) {
      // Only the owning pointers move, so family addresses held elsewhere, such as last_family_,
      // survive growth. insert counts the entries again, hence the zeroed used_.
      if (s.family) insert(s.id, std::move(s.family));
    }
  }
  return *insert(id, std::make_unique<FamilyStats>(epsilon));
}

size_t QueryMetrics::families() const {
  // The all-queries accumulator is not included.
  size_t n = callers_.size() + verbs_.size();
  for (const auto& q : queries_) n += q.size();
  return n;
}

size_t QueryMetrics::RecentNames::Slot(std::string_view name) {
  uint64_t h = name.size();
  if (name.size() >= 8) {
    // The first and the last eight bytes: an address and a port.
    uint64_t head = 0;
    uint64_t tail = 0;
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + name.size() - 8, 8);
    // The multiplication keeps the two halves from cancelling when they are equal, as in an
    // eight-byte name where both reads cover the same bytes. Names that differ only in the middle
    // share a slot; Find's full comparison tells them apart.
    h ^= head ^ (tail * 0xC2B2AE3D27D4EB4Full);
  } else {
    for (char c : name) h = h * 31 + static_cast<unsigned char>(c);
  }
  // Keeps the top 7 bits, which gives a slot from 0 to 127.
  return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kRecentBits));
}

FamilyStats** QueryMetrics::RecentNames::Find(std::string_view name) {
  Entry& e = entries_[Slot(name)];
  return e.used && e.name == name ? &e.family : nullptr;
}

void QueryMetrics::RecentNames::Put(std::string_view name, FamilyStats* family) {
  // Whatever name held this slot before is evicted; the maps behind the table still know it.
  Entry& e = entries_[Slot(name)];
  e.name.assign(name);
  e.family = family;
  e.used = true;
}

void QueryMetrics::RecentNames::Clear() {
  // The names keep their storage for reuse. The old family pointers remain too, and only the
  // cleared flag stops them from being followed.
  for (Entry& e : entries_) e.used = false;
}

FamilyStats* QueryMetrics::Caller(std::string_view origin) {
  if (FamilyStats** hit = recent_callers_.Find(origin)) return *hit;
  FamilyStats* f = CallerOf(origin);
  recent_callers_.Put(origin, f);
  return f;
}

FamilyStats* QueryMetrics::CallerOf(std::string_view origin) {
  if (auto it = caller_by_origin_.find(origin); it != caller_by_origin_.end()) return it->second;
  const std::string name = ScrubOriginTag(origin);
  FamilyStats* f = nullptr;
  if (!name.empty()) {
    auto& slot = callers_[name];
    if (!slot) slot = std::make_unique<FamilyStats>(kFamilyEpsilon);
    f = slot.get();
  }
  // A null result is stored as well, so an origin that yields no name is not scrubbed again until
  // the next Minute.
  caller_by_origin_.emplace(std::string(origin), f);
  return f;
}

FamilyStats* QueryMetrics::Verb(std::string_view verb) {
  if (FamilyStats** hit = recent_verbs_.Find(verb)) return *hit;
  FamilyStats* f = VerbOf(verb);
  recent_verbs_.Put(verb, f);
  return f;
}

FamilyStats* QueryMetrics::VerbOf(std::string_view verb) {
  if (verb.empty()) return nullptr;
  // verbs_ holds cleaned names, so this finds verbs that need no cleaning without building a
  // string. Others are cleaned below and looked up again.
  if (auto it = verbs_.find(verb); it != verbs_.end()) return it->second.get();
  std::string clean = telemetry::ScrubMetricNameComponent(verb);
  if (clean.empty()) return nullptr;
  auto& slot = verbs_[clean];
  if (!slot) slot = std::make_unique<FamilyStats>(kFamilyEpsilon);
  return slot.get();
}

void QueryMetrics::Add(const query::QueryEvent& e, std::chrono::steady_clock::time_point now) {
  if (e.IsBlacklisted()) return;
  const int action = ActionIndex(e.Action());
  if (action < 0) return;
  FamilyStats& fam = queries_[static_cast<size_t>(action)].FindOrAdd(e.QueryID(), kFamilyEpsilon);

  std::array<FamilyStats*, 4> targets = {&all_, &fam, nullptr, nullptr};
  size_t n = 2;
  // Cursor operations count only under action 'c'. Under other actions they still add rows,
  // warnings, flags and errors, but no count, time, histogram entry or quantile value.
  const bool counted = kActions[static_cast<size_t>(action)] == 'c' || !e.IsCursorOp();
  const std::string_view origin = e.Origin();
  if (opts_.caller_metrics) {
    if (FamilyStats* c = Caller(origin)) targets[n++] = c;
  }
  if (FamilyStats* v = Verb(e.Verb())) targets[n++] = v;

  const uint64_t s = ScalingFactor(opts_, origin);
  const auto d = e.GetDuration();
  // A negative duration becomes 0, since converting it to unsigned would give a huge value.
  const uint64_t dur = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  const auto lt = e.LockTime();
  const uint64_t lock = lt.count() > 0 ? static_cast<uint64_t>(lt.count()) : 0;

  bool feeds_quantiles = false;
  if (counted) {
    // One decision serves all the event's targets, and the spacing is shared by all families. At
    // the default, events at 0, 200,000 and 400,000 ns are fed, skipped and fed.
    if (!last_quantile_ || now - *last_quantile_ >= opts_.quantile_spacing) {
      feeds_quantiles = true;
      last_quantile_ = now;
    }
    // The histogram counts events as seen, without the scaling factor.
    histogram_.Add(d);
  }

  std::string code;
  // An error text that cleans to nothing leaves code empty and is then not counted at all, not
  // even in TotalErrors.
  if (!e.Error().empty()) code = telemetry::ScrubMetricNameComponent(e.Error());

  // Each of the event's figures is read once, not once per target.
  const uint64_t affected = e.AffectedRows() * s;
  const uint64_t examined = e.ExaminedRows() * s;
  const uint64_t sent = e.SentRows() * s;
  const uint64_t warnings = uint64_t{e.Warnings()} * s;
  const uint64_t no_index = e.NoIndexFlag() ? s : 0;
  const uint64_t bad_index = e.BadIndexFlag() ? s : 0;
  const uint64_t slow = e.SlowQueryFlag() ? s : 0;
  for (size_t i = 0; i < n; ++i) {
    FamilyStats& f = *targets[i];
    if (counted) {
      f.Count += s;
      f.Duration += dur * s;
      f.LockTime += lock * s;
    }
    f.AffectedRows += affected;
    f.ExaminedRows += examined;
    f.SentRows += sent;
    f.Warnings += warnings;
    f.NoIndexFlag += no_index;
    f.NoGoodIndexFlag += bad_index;
    f.SlowFlag += slow;
    if (!code.empty()) AddError(f, code, s);
    // The raw duration goes in with no scaling, since multiplying it would shift the percentile.
    if (feeds_quantiles) f.Quantiles.insert(static_cast<double>(dur), 1, 0);
  }
  ++processed_;
  if (e.DigestIsTruncated()) ++truncated_;
}

void QueryMetrics::AddError(FamilyStats& f, const std::string& code, uint64_t s) {
  f.TotalErrors += s;
  auto it = std::find_if(f.Errors.begin(), f.Errors.end(), [&](const auto& p) { return p.first == code; });
  if (it == f.Errors.end()) {
    f.Errors.emplace_back(code, static_cast<uint32_t>(s));
  } else {
    it->second += static_cast<uint32_t>(s);
  }
}

// The reference lasts until a higher id resizes the table, so it must be used before the next
// call. The optional separates a code not yet cleaned from one that cleaned to an empty text.
const std::string& QueryMetrics::ErrorCode(uint16_t id) {
  // The cleaned text of each interned code, made once.
  if (id >= error_codes_.size()) error_codes_.resize(std::size_t{id} + 1);
  std::optional<std::string>& c = error_codes_[id];
  if (!c) c = telemetry::ScrubMetricNameComponent(query::ErrorCodeText(id));
  return *c;
}

FamilyStats* QueryMetrics::VerbFamily(std::string_view verb) {
  // The verbs are few and static texts: the slot is chosen by where the
  // text lies, the match is by its bytes.
  RecentVerb& e =
      recent_verb_slots_[(reinterpret_cast<uintptr_t>(verb.data()) >> 3) % recent_verb_slots_.size()];
  // The same verb at two addresses may fill two slots; both then hold the family that Verb
  // returned. A null family is cached like any other.
  if (e.used && e.name == verb) return e.family;
  e.name.assign(verb);
  e.family = Verb(verb);
  e.used = true;
  return e.family;
}

void QueryMetrics::Add(const query::EventBatch& b, std::chrono::steady_clock::time_point now) {
  if (b.empty()) return;
  // What is the batch's, once: its connection's caller and scaling factor.
  const std::string_view origin = b.origin();
  FamilyStats* caller = opts_.caller_metrics ? Caller(origin) : nullptr;
  const uint64_t s = ScalingFactor(opts_, origin);
  ByQuery& queries = queries_[0];  // records are queries ('q')
  for (const query::EventRecord& r : b.records()) {
    if (r.blacklisted) continue;
    // Ids 7, 7, 9 cost two lookups, and a run may continue into the next batch. The null test is
    // needed because last_id_ alone cannot tell "no family yet" from a query id of 0.
    if (last_family_ == nullptr || r.query_id != last_id_) {
      last_family_ = &queries.FindOrAdd(r.query_id, kFamilyEpsilon);
      last_id_ = r.query_id;
    }
    std::array<FamilyStats*, 4> targets = {&all_, last_family_, nullptr, nullptr};
    size_t n = 2;
    if (caller != nullptr) targets[n++] = caller;
    if (FamilyStats* v = VerbFamily(r.verb)) targets[n++] = v;

    const uint64_t dur = r.duration.count() > 0 ? static_cast<uint64_t>(r.duration.count()) : 0;
    bool feeds_quantiles = false;
    if (!last_quantile_ || now - *last_quantile_ >= opts_.quantile_spacing) {
      feeds_quantiles = true;
      last_quantile_ = now;
    }
    histogram_.Add(r.duration);
    const std::string* code = r.error_code != 0 ? &ErrorCode(r.error_code) : nullptr;
    if (code != nullptr && code->empty()) code = nullptr;
    // Records feed only counts, durations, errors and quantiles; the row, lock, warning and flag
    // totals are left alone on this path.
    for (size_t i = 0; i < n; ++i) {
      FamilyStats& f = *targets[i];
      f.Count += s;
      f.Duration += dur * s;
      if (code != nullptr) AddError(f, *code, s);
      if (feeds_quantiles) f.Quantiles.insert(static_cast<double>(dur), 1, 0);
    }
    ++processed_;
    if (r.truncated) ++truncated_;
  }
}

// Writes the family's non-zero figures under the prefix and then resets it, so a family can be
// written only once per sample.
void QueryMetrics::AddSpecimens(const std::string& p, bool engine_flag, FamilyStats& f, Sample& s) {
  const bool engine = engine_flag && !opts_.engine.empty();
  auto put = [&](const std::string& suffix, uint64_t v) {
    s.Set(p + suffix, static_cast<double>(v), MetricType::kCount);
  };
  if (f.Count > 0) {
    put(".tput", f.Count);
    // Integer division drops the fraction: 1,999 ns is written as 1 µs. The p99 below is divided
    // as a double and keeps its fraction.
    if (f.LockTime > 0) put(".lock_time_us", f.LockTime / 1000);
    put(".time_us", f.Duration / 1000);
    const double p99 = f.Quantiles.Query(0.99);
    if (p99 != 0) s.Set(p + ".p99_latency_us", p99 / 1000, MetricType::kCount);
  }
  if (f.Warnings > 0) put(".warnings.tput", f.Warnings);
  if (f.AffectedRows > 0) put(".affected_rows.tput", f.AffectedRows);
  if (f.ExaminedRows > 0) put(".rows_examined.tput", f.ExaminedRows);
  if (f.SentRows > 0) put(".rows_sent.tput", f.SentRows);
  if (f.NoIndexFlag > 0) put(".no_index.tput", f.NoIndexFlag);
  if (f.NoGoodIndexFlag > 0) put(".no_good_index.tput", f.NoGoodIndexFlag);
  if (f.SlowFlag > 0) put(".slow.tput", f.SlowFlag);
  if (f.TotalErrors > 0) {
    put(".errors.tput", f.TotalErrors);
    if (engine) put(".errors." + opts_.engine + ".tput", f.TotalErrors);
  }
  for (const auto& [code, count] : f.Errors) {
    put(".errors." + code + ".tput", count);
    // With engine "redis", a code ERR appears as both ".errors.ERR.tput" and
    // ".errors.redis.ERR.tput".
    if (engine) put(".errors." + opts_.engine + "." + code + ".tput", count);
  }
  // The all-queries family is recognised by its address, so f must be the member itself and not a
  // copy.
  f.reset(&f == &all_ ? kAllQueriesEpsilon : kFamilyEpsilon);
}

std::optional<Sample> QueryMetrics::Second(telemetry::Ts t) {
  const bool any = std::any_of(queries_.begin(), queries_.end(), [](const ByQuery& q) { return !q.empty(); });
  // The test is whether families exist, not whether they counted anything, so samples continue
  // through quiet seconds until Minute forgets the last family. A dry run skips the test.
  if (!any && !opts_.dry_run) return std::nullopt;
  Sample s;
  s.Host = opts_.host_id;
  s.Timestamp = t;
  // Sixteen hex digits and the terminating zero; query id 255 becomes "00000000000000ff".
  char id[17];
  for (size_t a = 0; a < kActions.size(); ++a) {
    queries_[a].forEach([&](uint64_t qid, FamilyStats& f) {
      std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(qid));
      AddSpecimens(std::string("host.queries.") + kActions[a] + "." + id, true, f, s);
    });
  }
  if (all_.Count > 0) AddSpecimens("host.totals.queries", true, all_, s);
  for (auto& [name, f] : callers_) AddSpecimens("host.callers." + name, false, *f, s);
  for (auto& [name, f] : verbs_) AddSpecimens("host.verbs." + name, false, *f, s);
  histogram_.AddSpecimens(s);
  if (s.GetNumMetrics() == 0) return std::nullopt;
  // Set after the emptiness test so that these two cannot make a sample by themselves. Both are
  // running totals that are never reset, hence kDelta, whereas the figures above cover the time
  // since the last sample.
  s.Set(agent_prefix_ + ".queries.tput", static_cast<double>(processed_), MetricType::kDelta);
  s.Set("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), MetricType::kDelta);
  return s;
}

void QueryMetrics::Minute() {
  // Second zeroes Count, so a family busy twenty seconds ago but not since the last sample is
  // dropped here, and its next event creates it anew.
  auto idle = [](const auto& kv) { return kv.second->Count == 0; };
  for (auto& q : queries_) q.eraseIf([](const FamilyStats& f) { return f.Count == 0; });
  std::erase_if(callers_, idle);
  std::erase_if(verbs_, idle);
  // From here on, each cache that may point to an erased family is emptied before the next Add can
  // follow it. A new cache of family pointers has to be cleared here too.
  caller_by_origin_.clear();
  recent_callers_.Clear();
  recent_verbs_.Clear();
  for (RecentVerb& v : recent_verb_slots_) v.used = false;
  last_family_ = nullptr;
}

void SampleMetrics(query::QueryEventQueue& events, StatsQueue& stats, TickQueue& seconds, TickQueue& minutes,
                   const MetricsOptions& opts, CheckPoint* checkpoint, api::State* checkin,
                   Forwarder* forward) {
  QueryMetrics m(opts);
  auto emit = [&](std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    auto s = m.Second(telemetry::Ts(static_cast<uint32_t>(secs)));
    // Without a sample neither the checkpoint nor the check-in is touched, so 15 seconds without
    // one make IsAlive false.
    if (!s) return;
    stats.Put(std::move(*s));
    if (checkpoint != nullptr) checkpoint->Set();
    if (checkin != nullptr) checkin->Ok();
  };
  bool events_open = true;
  bool ticks_open = true;
  bool minutes_open = true;
  // Events are served in batches: one lock and one producer wake-up per
  // batch, one clock reading per batch, and the next records prefetched.
  std::vector<query::EventBatchPtr> batch;
  batch.reserve(1024);
  auto serve_batch = [&] {
    if (forward != nullptr) forward->Pass(batch);
    // All records of the batch share this reading, so with a non-zero quantile spacing at most one
    // of them feeds the quantile streams.
    const auto now = std::chrono::steady_clock::now();
    for (const query::EventBatchPtr& b : batch) {
      if (b) m.Add(*b, now);
    }
    batch.clear();
  };
  auto on_event = [&](std::optional<query::EventBatchPtr> e) {
    if (!e) {
      events_open = false;
      return;
    }
    batch.push_back(std::move(*e));
    // With the one just received this makes at most 1,024 batches, the capacity reserved above.
    events.TakeBatch(batch, 1023);
    serve_batch();
  };
  std::optional<std::chrono::system_clock::time_point> last_tick;
  auto on_second = [&](std::optional<std::chrono::system_clock::time_point> t) {
    if (!t) {
      ticks_open = false;
      return;
    }
    last_tick = *t;
    emit(*t);
  };
  auto on_minute = [&](std::optional<std::chrono::system_clock::time_point> t) {
    if (!t) {
      minutes_open = false;
      return;
    }
    log::Debugf("minute ticker %v", t->time_since_epoch().count());
    m.Minute();
  };
  // The loop ends when either the events or the second ticks close; a closed minute ticker only
  // changes what is waited for.
  while (events_open && ticks_open) {
    // A closed minute ticker leaves the wait so it cannot fire forever.
    Select sel;
    sel.RecvBatch(events, kEventBatch, kEventLinger, on_event).Recv(seconds, on_second);
    if (minutes_open) sel.Recv(minutes, on_minute);
    // The same Select serves until the minute ticker closes; the changed flag then leaves the
    // inner loop, and a new Select is built without it.
    const bool had_minutes = minutes_open;
    while (events_open && ticks_open && minutes_open == had_minutes) sel.Wait();
  }
  // Events still queued are counted, and whatever was counted since the
  // last tick still goes out, never stamped before the last tick (the
  // ticker's clock may run ahead of the system clock).
  while (events.TakeBatch(batch, 1024) > 0) serve_batch();
  // If the loop ended because the ticks closed while the event queue is still open, the forwarder
  // is not closed here.
  if (forward != nullptr && events.closed() && events.size() == 0) forward->Close();
  auto last = std::chrono::system_clock::now();
  if (last_tick) last = std::max(last, *last_tick);
  // The last sample passes the same test as any tick, so outside a dry run nothing is sent when no
  // query family exists.
  emit(last);
}

}  // namespace bm::metrics
