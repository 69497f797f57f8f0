/*
 * Collects decoded observations by host and second, turns finished seconds into batches of rows,
 * and keeps the running totals that are printed as Prometheus text. Add fills the open seconds,
 * TakeReady closes them and converts running totals to increases, Apply adds a batch to the live
 * totals, and Render ranks the families and writes the page. SeedRunning belongs before the first
 * TakeReady, since it supplies the values that increases are measured from. Accumulator and Live
 * each guard their state with a mutex of their own, and the private helpers of Live expect its
 * mutex to be held already.
 */
#include "collector/live.h"

#include <algorithm>

#include "collector/names.h"
#include "log/log.h"
#include "text/strconv.h"

namespace bm::collector {

namespace {
constexpr size_t kDigestLabelBytes = 96;
// Once this many digests are held, new ids are turned away while known ones can still be updated.
// A family without a digest is printed with an empty digest label and grouped under the verb "".
constexpr size_t kMaxDigests = 1'000'000;

// Counts and times add up, but percentiles cannot be added, so the largest is kept: p99 values of
// 300 and 500 in the same cell give 500.
void Put(Cell& c, Field f, double v) {
  switch (f) {
    case Field::kCount:
      c.count += v;
      break;
    case Field::kTimeUs:
      c.time_us += v;
      break;
    case Field::kP99Us:
      c.p99_us = std::max(c.p99_us, v);
      break;
  }
}

std::string Num(double v) { return FormatFloat(v); }
}  // namespace

// These names appear in log lines and as the input label of the collector's own metrics, so
// changing one starts a new series.
const char* InputName(Input in) {
  switch (in) {
    case Input::kUdp:
      return "aggregator-udp";
    case Input::kUnix:
      return "aggregator-unix";
    case Input::kLink:
      return "metrics-link";
    case Input::kHttp:
      return "http";
    case Input::kApi:
      return "api";
    default:
      return "?";
  }
}

void Complaints::Malformed(Input in, const std::string& why, uint64_t n) {
  const size_t i = static_cast<size_t>(in);
  // The count rises on each call, including those whose log line is held back.
  counts_[i] += n;
  Log(i, std::string("malformed ") + InputName(in) + " input dropped: " + why);
}

void Complaints::Dropped(Input in, const std::string& why, uint64_t n) {
  const size_t i = static_cast<size_t>(in);
  dropped_[i] += n;
  // Lost input uses the slots after the malformed ones, so a flood of one kind does not silence
  // the other for the same input.
  Log(static_cast<size_t>(Input::kCount) + i, std::string(InputName(in)) + " input lost: " + why);
}

void Complaints::Log(size_t slot, const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - last_[slot] < std::chrono::seconds(1)) {
    ++quiet_[slot];
    return;
  }
  last_[slot] = now;
  if (quiet_[slot] > 0) {
    log::Warnf("%s (and %d more since the last such line)", line, quiet_[slot]);
  } else {
    log::Warnf("%s", line);
  }
  quiet_[slot] = 0;
}

void Accumulator::Add(const std::vector<aggregator::Decoded>& obs, uint32_t arrival) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  Open* cur = nullptr;
  std::pair<uint64_t, uint32_t> cur_key{0, 0};
  for (const aggregator::Decoded& d : obs) {
    const telemetry::Observation& o = d.obs;
    const uint32_t ts = d.has_timestamp ? o.Timestamp.seconds() : arrival;
    const std::pair<uint64_t, uint32_t> key{o.Host, ts};
    // Neighbouring observations often share host and second, so the entry found last is reused.
    // The null test is needed because host 0 at second 0 equals the initial key.
    if (cur == nullptr || key != cur_key) {
      auto [it, fresh] = open_.try_emplace(key);
      // The settling time runs from the first observation of the second; later ones do not extend
      // it, so a steady stream cannot keep a second open.
      if (fresh) it->second.first = now;
      cur = &it->second;
      cur_key = key;
    }
    const MetricName m = ClassifyMetric(o.Name);
    switch (m.series) {
      case Series::kFamily:
        Put(cur->families[m.id], m.field, o.Value);
        break;
      case Series::kVerb: {
        auto it = cur->verbs.find(m.verb);
        // The string for the key is built only when the verb is new to this second.
        if (it == cur->verbs.end()) it = cur->verbs.emplace(std::string(m.verb), Cell{}).first;
        Put(it->second, m.field, o.Value);
        break;
      }
      case Series::kTotal:
        Put(cur->total, m.field, o.Value);
        // Marks that a total was reported, so TakeReady can tell a second without one from a total
        // of zero. The observation is then also kept as a row under its own name.
        cur->has_total = true;
        [[fallthrough]];
      case Series::kOther: {
        const uint8_t type = StoredType(KindOfMetric(o.Name, o.Type));
        auto it = cur->others.find(o.Name);
        if (it == cur->others.end()) {
          it = cur->others.emplace(o.Name, OtherRow{ts, o.Host, o.Name, type, 0}).first;
        }
        // A running total holds its latest value here; its increase is
        // taken when the second is handed on.
        if (type == 'c')
          it->second.value += o.Value;
        else
          it->second.value = o.Value;
        // The latest type wins, and it decides whether TakeReady treats the value as a running
        // total.
        it->second.type = type;
        break;
      }
      case Series::kIgnored:
        break;
    }
  }
}

// Restores the last known value of each running total. Without it the first value seen after a
// start has nothing to be compared with and is stored as an increase of 0.
void Accumulator::SeedRunning(const std::vector<RunningRow>& last) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const RunningRow& r : last) {
    if (running_.size() >= kMaxRunningTotals) break;
    running_[{r.host, r.name}] = {r.ts, r.value};
  }
}

// Closes the seconds whose first observation is at least settle_ old, or all of them when asked,
// as is needed to hand on what is still open. An observation that arrives after its second was
// taken opens that second again, so the same host and second can appear in more than one batch.
Batch Accumulator::TakeReady(std::chrono::steady_clock::time_point now, bool all) {
  Batch b;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    if (!all && now - it->second.first < settle_) {
      ++it;
      continue;
    }
    const auto [host, ts] = it->first;
    Open& o = it->second;
    for (const auto& [id, c] : o.families) b.families.push_back({ts, host, id, c});
    for (const auto& [verb, c] : o.verbs) b.verbs.push_back({ts, host, verb, c});
    if (o.has_total) b.totals.push_back({ts, host, o.total});
    for (auto& [name, row] : o.others) {
      if (row.type == 'd') {
        const double value = row.value;
        // An increase of 0 stands unless a case below finds a better one. It remains for a total
        // seen for the first time and for a second older than the last one taken. Values 100, 130
        // and 20 in successive seconds give 0, 30 and 20.
        row.value = 0;
        auto last = running_.find({host, name});
        if (last == running_.end()) {
          // At the cap a new total is not remembered, so its later values are again treated as
          // first ones and give 0.
          if (running_.size() < kMaxRunningTotals) running_.emplace(std::pair(host, name), Last{ts, value});
          b.running.push_back({host, name, ts, value});
        } else if (ts >= last->second.ts) {
          const double before = last->second.value;
          if (value >= before)
            row.value = value - before;
          else if (ts > last->second.ts)
            row.value = value;  // started again from zero
          last->second = {ts, value};
          // The raw value is handed on beside the increase, in the form SeedRunning takes back.
          b.running.push_back({host, name, ts, value});
        }
      }
      // Moving the row out is fine because its whole second is erased just below.
      b.others.push_back(std::move(row));
    }
    it = open_.erase(it);
  }
  return b;
}

// Adds a batch to the totals. Counts and times are summed whatever the order of the seconds, while
// the p99 follows the newest second only, so a late batch does not bring back an old latency.
void Live::Apply(const Batch& b) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const FamilyRow& r : b.families) {
    Totals& t = FamilyOf(r.host, r.id).t;
    t.count += r.cell.count;
    t.time_us += r.cell.time_us;
    // Equality counts as newer, so a second handed on in two parts shows the p99 of the later
    // part.
    if (r.ts >= t.last) {
      t.p99_us = r.cell.p99_us;
      t.last = r.ts;
    }
  }
  for (const VerbRow& r : b.verbs) {
    Totals& t = verbs_[{r.host, r.verb}];
    t.count += r.cell.count;
    t.time_us += r.cell.time_us;
    if (r.ts >= t.last) {
      t.p99_us = r.cell.p99_us;
      t.last = r.ts;
    }
  }
  for (const OtherRow& r : b.others) {
    ErrorMetric e;
    // The substring test spares most names the full parse.
    if (r.name.find(".errors.") == std::string::npos || !ParseErrorMetric(r.name, &e)) continue;
    // An error may be the first thing heard of a family or verb, in which case this creates its
    // entry.
    Totals& t = e.family ? FamilyOf(r.host, e.id).t : verbs_[{r.host, std::string(e.verb)}];
    auto it = t.errors.find(e.code);
    if (it == t.errors.end()) it = t.errors.emplace(std::string(e.code), 0.0).first;
    it->second += r.value;
    t.last = std::max(t.last, r.ts);
  }
  for (const DigestRow& d : b.digests) {
    if (digests_.size() < kMaxDigests || digests_.count(d.id)) digests_[d.id] = d.digest;
  }
  for (const FamilyRow& r : b.families) newest_ = std::max(newest_, r.ts);
  // Every 600th call drops what has been idle for an hour. Age is measured against the newest
  // family row, not the clock, so nothing expires while no family rows arrive. The test against
  // 3600 keeps the unsigned subtraction from wrapping.
  if (++applies_ % 600 == 0 && newest_ > 3600) {
    const uint32_t horizon = newest_ - 3600;
    for (auto it = families_.begin(); it != families_.end();) {
      if (it->second.t.last >= horizon) {
        ++it;
        continue;
      }
      // What the family had added to "other" must be settled before it is erased, or that counter
      // would go down. Its slot is then freed for another family of the host.
      Settle(it->first.first, it->first.second, it->second);
      if (it->second.own) --owned_[it->first.first];
      it = families_.erase(it);
    }
    // Verbs have no such remainder; one that returns later starts from zero.
    std::erase_if(verbs_, [&](const auto& kv) { return kv.second.last < horizon; });
  }
}

// Finds or creates a family. The caller holds the mutex and must keep owned_ equal to the number
// of the host's families with own set, since the cap is checked against it.
Live::Family& Live::FamilyOf(uint64_t host, uint64_t id) {
  auto [it, fresh] = families_.try_emplace({host, id});
  // A new family has a series of its own while its host has room; the
  // ranking at the next scrape may change that.
  if (fresh && owned_[host] < max_families_) {
    it->second.own = true;
    ++owned_[host];
  }
  return it->second;
}

void Live::set_max_families(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Takes effect for existing families at the next Render, which ranks them again.
  max_families_ = n;
}

std::string Live::VerbOf(uint64_t id) const {
  const auto d = digests_.find(id);
  return d == digests_.end() ? "" : VerbOfDigest(d->second);
}

namespace {
// What came since `base`, code by code.
std::map<std::string, double, std::less<>> Since(const std::map<std::string, double, std::less<>>& now,
                                                 const std::map<std::string, double, std::less<>>& base) {
  std::map<std::string, double, std::less<>> out;
  for (const auto& [code, n] : now) {
    const auto b = base.find(code);
    // A code missing from the base counts as 0 there, and unchanged codes are left out: 5 ERR and
    // 2 OOM against a base of 5 ERR give 2 OOM.
    const double d = n - (b == base.end() ? 0 : b->second);
    if (d != 0) out.emplace(code, d);
  }
  return out;
}
void AddTo(std::map<std::string, double, std::less<>>& to,
           const std::map<std::string, double, std::less<>>& add) {
  for (const auto& [code, n] : add) to[code] += n;
}
}  // namespace

// Closes the stretch since the base values and starts a new one. Without a series of its own, a
// family's stretch goes into "other": a count of 100 over a base of 40 adds 60, and the base
// becomes 100. With its own series the stretch was shown there and is not added again. Call it
// before changing own, which decides where the stretch goes.
void Live::Settle(uint64_t host, uint64_t id, Family& f) {
  if (!f.own) {
    Totals& o = other_[{host, VerbOf(id)}];
    o.count += f.t.count - f.base_count;
    o.time_us += f.t.time_us - f.base_time_us;
    AddTo(o.errors, Since(f.t.errors, f.base_errors));
  }
  f.base_count = f.t.count;
  f.base_time_us = f.t.time_us;
  f.base_errors = f.t.errors;
}

void Live::SetDigest(uint64_t id, const std::string& digest) {
  std::lock_guard<std::mutex> lock(mu_);
  if (digests_.size() < kMaxDigests || digests_.count(id)) digests_[id] = digest;
}

std::string Live::Render(uint32_t now, uint32_t window, const Complaints& complaints, const StoreStats& store,
                         uint32_t started) {
  std::string out;
  out.reserve(1 << 16);
  auto head = [&](const std::string& name, const char* type, const std::string& help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  };
  // Early times are held at 0 rather than wrapping around.
  const uint32_t since = now > window ? now - window : 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The ranking: per host, the families seen in the window by time;
    // the first max_families keep (or get) a series of their own. Families
    // outside the window keep their standing until they come back.
    std::map<uint64_t, std::vector<std::pair<double, decltype(families_)::iterator>>> ranked;
    for (auto it = families_.begin(); it != families_.end(); ++it) {
      // Cleared on each scrape, so a family that lost its series gets one closing line and no
      // more.
      it->second.leaving = false;
      // The rank uses all the time summed since the family was created, not just the time within
      // the window.
      if (it->second.t.last >= since) ranked[it->first.first].push_back({it->second.t.time_us, it});
    }
    for (auto& [host, list] : ranked) {
      // Equal times are ordered by id, so ties do not swap series from one scrape to the next.
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second->first.second < b.second->first.second;
      });
      // Losers first, so the winners find the room they free.
      for (size_t i = max_families_; i < list.size(); ++i) {
        Family& f = list[i].second->second;
        if (!f.own) continue;
        // The closing values are saved first, because Settle moves the base up to the present.
        // With a base of 100 and a count of 150, the last line reads 50, and "other" takes over
        // from 150 without counting those 50 twice.
        f.leaving = true;
        f.left_count = f.t.count - f.base_count;
        f.left_time_us = f.t.time_us - f.base_time_us;
        f.left_errors = Since(f.t.errors, f.base_errors);
        Settle(host, list[i].second->first.second, f);
        f.own = false;
        --owned_[host];
      }
      for (size_t i = 0; i < std::min(max_families_, list.size()); ++i) {
        Family& f = list[i].second->second;
        if (f.own) continue;
        // What the family counted so far stays in "other", and its new series starts from 0.
        Settle(host, list[i].second->first.second, f);
        f.own = true;
        ++owned_[host];
      }
    }

    struct Line {
      std::string labels;
      double count, time_us, p99_us;
      std::map<std::string, double, std::less<>> errors;  // by code
    };
    std::vector<Line> fam, verb;
    // (host, verb) -> the families without a series of their own, summed.
    std::map<std::pair<uint64_t, std::string>, Totals> other = other_;
    std::map<std::pair<uint64_t, std::string>, bool> other_seen;
    auto labels = [&](uint64_t host, uint64_t id) {
      const auto d = digests_.find(id);
      const std::string digest = d == digests_.end() ? "" : d->second;
      return "{host=\"" + std::to_string(host) + "\",family=\"" + HexId(id) + "\",verb=\"" +
             PromLabelValue(VerbOfDigest(digest), 64) + "\",digest=\"" +
             PromLabelValue(digest, kDigestLabelBytes) + "\"}";
    };
    for (const auto& [key, f] : families_) {
      if (f.leaving) {
        fam.push_back(
            {labels(key.first, key.second), f.left_count, f.left_time_us, f.t.p99_us, f.left_errors});
      }
      if (!f.own) {
        const std::pair<uint64_t, std::string> ok{key.first, VerbOf(key.second)};
        // This works on a copy of the settled sums. The unsettled part is added for this page
        // only, so the next scrape can work it out again without doubling it.
        Totals& o = other[ok];
        o.count += f.t.count - f.base_count;
        o.time_us += f.t.time_us - f.base_time_us;
        AddTo(o.errors, Since(f.t.errors, f.base_errors));
        if (f.t.last >= since) {
          other_seen[ok] = true;
          // The p99 of "other" is the largest among its families in their newest second; older
          // seconds do not take part.
          if (f.t.last > o.last)
            o.last = f.t.last, o.p99_us = f.t.p99_us;
          else if (f.t.last == o.last)
            o.p99_us = std::max(o.p99_us, f.t.p99_us);
        }
        continue;
      }
      // An idle family prints nothing but keeps its base, so its counter continues where it was
      // when it returns.
      if (f.t.last < since) continue;
      fam.push_back({labels(key.first, key.second), f.t.count - f.base_count, f.t.time_us - f.base_time_us,
                     f.t.p99_us, Since(f.t.errors, f.base_errors)});
    }
    // "other" stays once it has counted anything: a counter that went away
    // and came back would read as a reset.
    for (const auto& [key, o] : other) {
      // Entries that have counted nothing and have no family in the window are left out. Those
      // kept without such a family show a p99 of 0.
      if (o.count == 0 && o.time_us == 0 && !other_seen.count(key)) continue;
      fam.push_back({"{host=\"" + std::to_string(key.first) + "\",family=\"other\",verb=\"" +
                         PromLabelValue(key.second, 64) + "\",digest=\"\"}",
                     o.count, o.time_us, other_seen.count(key) ? o.p99_us : 0, o.errors});
    }
    for (const auto& [key, t] : verbs_) {
      if (t.last < since) continue;
      verb.push_back(
          {"{host=\"" + std::to_string(key.first) + "\",verb=\"" + PromLabelValue(key.second, 64) + "\"}",
           t.count, t.time_us, t.p99_us, t.errors});
    }
    const std::string cap = " Past the " + std::to_string(max_families_) +
                            " busiest families of a host by time, the rest are summed per verb into "
                            "family=\"other\" (digest \"\").";
    // Prometheus wants the samples of a metric together under its HELP and TYPE lines, so the
    // lines are walked once per metric instead of once per family.
    auto block = [&](const std::string& prefix, const std::vector<Line>& lines, const std::string& what,
                     const std::string& more) {
      const std::string q = prefix + "_queries_total";
      const std::string tm = prefix + "_time_microseconds_total";
      const std::string p = prefix + "_p99_latency_microseconds";
      head(q, "counter", "Commands per " + what + " since the collector started." + more);
      for (const Line& l : lines)
        out.append(q).append(l.labels).append(" ").append(Num(l.count)).append("\n");
      head(tm, "counter", "Time spent in the commands per " + what + ", microseconds." + more);
      for (const Line& l : lines)
        out.append(tm).append(l.labels).append(" ").append(Num(l.time_us)).append("\n");
      head(p, "gauge", "p99 latency per " + what + " in its last second, microseconds." + more);
      for (const Line& l : lines)
        out.append(p).append(l.labels).append(" ").append(Num(l.p99_us)).append("\n");
      const std::string e = prefix + "_errors_total";
      head(e, "counter",
           "Error replies per " + what +
               " and code; kind=\"redirect\" for cluster redirections (MOVED, ASK), which are not failures." +
               more);
      for (const Line& l : lines) {
        for (const auto& [code, n] : l.errors) {
          // The labels of the line with the code and kind added before its closing brace.
          out.append(e)
              .append(std::string_view(l.labels).substr(0, l.labels.size() - 1))
              .append(",code=\"")
              .append(PromLabelValue(code, 64))
              .append("\",kind=\"")
              .append(IsRedirectCode(code) ? "redirect" : "failure")
              .append("\"} ")
              .append(Num(n))
              .append("\n");
        }
      }
    };
    block("bm_family", fam, "query family", cap);
    block("bm_verb", verb, "verb", "");
  }
  // From here on the values come from the arguments, and the mutex is already released.
  head("bm_collector_malformed_total", "counter", "Malformed input dropped, per input.");
  for (size_t i = 0; i < static_cast<size_t>(Input::kCount); ++i) {
    const auto in = static_cast<Input>(i);
    out.append("bm_collector_malformed_total{input=\"")
        .append(InputName(in))
        .append("\"} ")
        .append(std::to_string(complaints.count(in)))
        .append("\n");
  }
  head("bm_collector_dropped_total", "counter",
       "Input lost before it could be decoded (no room in a receive buffer or queue), per input.");
  for (Input in : {Input::kUdp}) {
    out.append("bm_collector_dropped_total{input=\"")
        .append(InputName(in))
        .append("\"} ")
        .append(std::to_string(complaints.dropped(in)))
        .append("\n");
  }
  head("bm_collector_store_rows_total", "counter", "Rows written to the database.");
  out.append("bm_collector_store_rows_total ").append(std::to_string(store.rows)).append("\n");
  head("bm_collector_store_errors_total", "counter",
       "Batches the database refused (full disk, locked, ...).");
  out.append("bm_collector_store_errors_total ").append(std::to_string(store.write_errors)).append("\n");
  head("bm_collector_store_rows_refused_total", "counter",
       "Rows the database refused on their own (the other rows of their batch were written).");
  out.append("bm_collector_store_rows_refused_total ")
      .append(std::to_string(store.refused_rows))
      .append("\n");
  head("bm_collector_store_dropped_total", "counter", "Batches dropped because the writer was behind.");
  out.append("bm_collector_store_dropped_total ").append(std::to_string(store.dropped_batches)).append("\n");
  // Without a fleet database these metrics are absent rather than shown as zero.
  if (store.fleet) {
    head("bm_collector_spool_rows", "gauge", "Rows waiting in the on-disk buffer for the fleet database.");
    out.append("bm_collector_spool_rows ").append(std::to_string(store.spooled_rows)).append("\n");
    head("bm_collector_spool_overflow_rows_total", "counter",
         "Rows lost because the on-disk buffer for the fleet database was full.");
    out.append("bm_collector_spool_overflow_rows_total ")
        .append(std::to_string(store.overflow_rows))
        .append("\n");
    head("bm_collector_ship_errors_total", "counter",
         "Inserts into the fleet database that failed (tried again).");
    out.append("bm_collector_ship_errors_total ").append(std::to_string(store.ship_errors)).append("\n");
  }
  head("bm_collector_start_time_seconds", "gauge", "When the collector started, unix seconds.");
  out.append("bm_collector_start_time_seconds ").append(std::to_string(started)).append("\n");
  return out;
}

}  // namespace bm::collector
