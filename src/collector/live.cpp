#include "collector/live.h"

#include <algorithm>

#include "text/strconv.h"
#include "collector/names.h"
#include "log/log.h"

namespace bm::collector {

namespace {
constexpr size_t kDigestLabelBytes = 96;
constexpr size_t kMaxDigests = 1'000'000;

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
  counts_[i] += n;
  Log(i, std::string("malformed ") + InputName(in) + " input dropped: " + why);
}

void Complaints::Dropped(Input in, const std::string& why, uint64_t n) {
  const size_t i = static_cast<size_t>(in);
  dropped_[i] += n;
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
    if (cur == nullptr || key != cur_key) {
      auto [it, fresh] = open_.try_emplace(key);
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
        if (it == cur->verbs.end()) it = cur->verbs.emplace(std::string(m.verb), Cell{}).first;
        Put(it->second, m.field, o.Value);
        break;
      }
      case Series::kTotal:
        Put(cur->total, m.field, o.Value);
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
        it->second.type = type;
        break;
      }
      case Series::kIgnored:
        break;
    }
  }
}

void Accumulator::SeedRunning(const std::vector<RunningRow>& last) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const RunningRow& r : last) {
    if (running_.size() >= kMaxRunningTotals) break;
    running_[{r.host, r.name}] = {r.ts, r.value};
  }
}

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
        row.value = 0;
        auto last = running_.find({host, name});
        if (last == running_.end()) {
          if (running_.size() < kMaxRunningTotals) running_.emplace(std::pair(host, name), Last{ts, value});
          b.running.push_back({host, name, ts, value});
        } else if (ts >= last->second.ts) {
          const double before = last->second.value;
          if (value >= before)
            row.value = value - before;
          else if (ts > last->second.ts)
            row.value = value;  // started again from zero
          last->second = {ts, value};
          b.running.push_back({host, name, ts, value});
        }
      }
      b.others.push_back(std::move(row));
    }
    it = open_.erase(it);
  }
  return b;
}

void Live::Apply(const Batch& b) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const FamilyRow& r : b.families) {
    Totals& t = families_[{r.host, r.id}];
    t.count += r.cell.count;
    t.time_us += r.cell.time_us;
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
  for (const DigestRow& d : b.digests) {
    if (digests_.size() < kMaxDigests || digests_.count(d.id)) digests_[d.id] = d.digest;
  }
  for (const FamilyRow& r : b.families) newest_ = std::max(newest_, r.ts);
  if (++applies_ % 600 == 0 && newest_ > 3600) {
    const uint32_t horizon = newest_ - 3600;
    std::erase_if(families_, [&](const auto& kv) { return kv.second.last < horizon; });
    std::erase_if(verbs_, [&](const auto& kv) { return kv.second.last < horizon; });
  }
}

void Live::SetDigest(uint64_t id, const std::string& digest) {
  std::lock_guard<std::mutex> lock(mu_);
  if (digests_.size() < kMaxDigests || digests_.count(id)) digests_[id] = digest;
}

std::string Live::Render(uint32_t now, uint32_t window, const Complaints& complaints, const StoreStats& store,
                         uint32_t started) const {
  std::string out;
  out.reserve(1 << 16);
  auto head = [&](const char* name, const char* type, const char* help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  };
  const uint32_t since = now > window ? now - window : 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    struct Line {
      std::string labels;
      const Totals* t;
    };
    std::vector<Line> fam, verb;
    for (const auto& [key, t] : families_) {
      if (t.last < since) continue;
      const auto d = digests_.find(key.second);
      const std::string digest = d == digests_.end() ? "" : d->second;
      std::string l = "{host=\"" + std::to_string(key.first) + "\",family=\"" + HexId(key.second) +
                      "\",verb=\"" + PromLabelValue(VerbOfDigest(digest), 64) + "\",digest=\"" +
                      PromLabelValue(digest, kDigestLabelBytes) + "\"}";
      fam.push_back({std::move(l), &t});
    }
    for (const auto& [key, t] : verbs_) {
      if (t.last < since) continue;
      verb.push_back(
          {"{host=\"" + std::to_string(key.first) + "\",verb=\"" + PromLabelValue(key.second, 64) + "\"}",
           &t});
    }
    auto block = [&](const char* prefix, const std::vector<Line>& lines, const char* what) {
      const std::string q = std::string(prefix) + "_queries_total";
      const std::string tm = std::string(prefix) + "_time_microseconds_total";
      const std::string p = std::string(prefix) + "_p99_latency_microseconds";
      head(q.c_str(), "counter",
           (std::string("Commands per ") + what + " since the collector started.").c_str());
      for (const Line& l : lines)
        out.append(q).append(l.labels).append(" ").append(Num(l.t->count)).append("\n");
      head(tm.c_str(), "counter",
           (std::string("Time spent in the commands per ") + what + ", microseconds.").c_str());
      for (const Line& l : lines)
        out.append(tm).append(l.labels).append(" ").append(Num(l.t->time_us)).append("\n");
      head(p.c_str(), "gauge",
           (std::string("p99 latency per ") + what + " in its last second, microseconds.").c_str());
      for (const Line& l : lines)
        out.append(p).append(l.labels).append(" ").append(Num(l.t->p99_us)).append("\n");
    };
    block("bm_family", fam, "query family");
    block("bm_verb", verb, "verb");
  }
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
  head("bm_collector_start_time_seconds", "gauge", "When the collector started, unix seconds.");
  out.append("bm_collector_start_time_seconds ").append(std::to_string(started)).append("\n");
  return out;
}

}  // namespace bm::collector
