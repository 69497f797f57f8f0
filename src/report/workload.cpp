/*
 * Sums query events into a grand total, one row per digest and one entry per verb, and turns them
 * into a sorted summary with 99th percentiles. The Add overloads take mu_ and pass each event to
 * addLocked, which finds its row and verb, adds count and time, and hands a timed duration to the
 * row's DurationSamples. That is a hash table of counts per distinct duration, which gives up
 * resolution when it outgrows its capacity. Snapshot copies the counters and works out the
 * percentiles under the same lock, so it sees a consistent state but holds up the adding threads
 * meanwhile.
 */
#include "report/workload.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "query/record.h"

namespace bm::report {

void DurationSamples::Add(uint64_t ns) {
  // Durations are kept in 32 bits; anything from about 4.29 s up is stored as 4294967295 ns.
  const uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(ns, std::numeric_limits<uint32_t>::max()));
  ++seen_;
  Insert(v >> shift_, 1);
  // Past the capacity the resolution halves until the distinct durations
  // fit again.
  while (used_ > capacity_) {
    // Keys 2m and 2m+1 merge into m and their counts add up. Since (v >> s) >> 1 equals v >> (s +
    // 1), the old cells match the keys of later durations. The shift never goes back down.
    ++shift_;
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(old.size(), Cell{});
    used_ = 0;
    for (const Cell& c : old) {
      if (c.count != 0) Insert(c.key >> 1, c.count);
    }
  }
}

void DurationSamples::Insert(uint32_t key, uint64_t count) {
  // Keeps at least a quarter of the cells free, so the probing below always meets a free cell and
  // ends. With 16 cells, 12 keys fit and the next call grows the table to 32. Doubling keeps the
  // size a power of two, which the mask needs.
  if (4 * (used_ + 1) > 3 * cells_.size()) Rehash(cells_.empty() ? 16 : 2 * cells_.size());
  const std::size_t mask = cells_.size() - 1;
  std::size_t at = static_cast<std::size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  while (cells_[at].count != 0 && cells_[at].key != key) at = (at + 1) & mask;
  if (cells_[at].count == 0) {
    cells_[at].key = key;
    ++used_;
  }
  cells_[at].count += count;
}

void DurationSamples::Rehash(std::size_t cells) {
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(cells, Cell{});
  // Insert counts the keys afresh, so used_ has to start from zero.
  used_ = 0;
  for (const Cell& c : old) {
    if (c.count != 0) Insert(c.key, c.count);
  }
}

uint64_t DurationSamples::P99() const {
  if (seen_ == 0) return 0;
  // Nearest rank: the ceil(0.99 n)-th smallest. It is selected digit by
  // digit from the top (11, 11 and 10 bits of the kept key), counting the
  // durations that share the digits chosen so far, so that nothing is
  // copied or sorted.
  uint64_t k = (seen_ * 99 + 99) / 100 - 1;  // 0-based, among the durations that match
  uint32_t prefix = 0;
  uint32_t mask = 0;
  std::array<uint64_t, 2048> count;
  for (const auto& [shift, bits] : {std::pair{21, 11}, std::pair{10, 11}, std::pair{0, 10}}) {
    // One pass over the cells per digit; a cell takes part only if its higher digits equal those
    // chosen so far.
    const uint32_t digitMask = (uint32_t{1} << bits) - 1;
    count.fill(0);
    for (const Cell& c : cells_) {
      if (c.count != 0 && (c.key & mask) == prefix) count[(c.key >> shift) & digitMask] += c.count;
    }
    // Skips whole digits while k lies beyond their counts, leaving k as the rank within the chosen
    // digit. k stays below the sum of the counts, so the loop ends inside the array. For 99
    // durations of 5 and two of 800 and 900, k is 99: the last pass subtracts the 99 at digit 5
    // and stops at 800 with k = 0.
    uint32_t d = 0;
    while (k >= count[d]) k -= count[d++];
    prefix |= d << shift;
    mask |= digitMask << shift;
  }
  if (shift_ == 0) return prefix;
  // A coarse key stands for the middle of the durations it holds.
  const uint64_t low = uint64_t{prefix} << shift_;
  return std::min<uint64_t>(low + ((uint64_t{1} << shift_) >> 1), std::numeric_limits<uint32_t>::max());
}

Workload::Workload() {
  // Set to zero up front so that the summary lists these states even when no such event came.
  for (const char* name : {"open.syn", "open.nosyn", "close.fin", "close.rst", "close.lru", "encrypted"}) {
    connections_[name] = 0;
  }
}

void Workload::addLocked(const query::QueryEvent& ev) {
  addLocked(ev.QueryID(), ev.Verb(), ev.Digest(), ev.GetDuration(), ev.DurationOutsideWindow(), ev.Error());
}

namespace {

// Counts an error reply's code on t.
void AddCode(Totals& t, std::string_view code, bool redirect) {
  (redirect ? t.redirects : t.errors) += 1;
  ++t.codes[std::string(code)];
}

}  // namespace

void Workload::addLocked(uint64_t id, std::string_view verbName, std::string_view digest,
                         std::chrono::nanoseconds duration, bool untimed, std::string_view code) {
  const int64_t d = duration.count();
  // A negative duration counts as 0 ns. It is still a sample unless the event is marked untimed.
  const uint64_t ns = untimed || d <= 0 ? 0 : static_cast<uint64_t>(d);
  ++total_.count;
  total_.timeNs += ns;
  total_.untimed += untimed;

  Row* row = nullptr;
  Totals* verb = nullptr;
  // haveLast_ is needed because lastId_ starts as 0, which could also be an event's id.
  if (haveLast_ && id == lastId_) {
    row = &rows_[lastRow_];
    verb = row->verbTotals;
  } else if (auto it = byId_.find(id); it != byId_.end()) {
    row = &rows_[it->second];
    verb = row->verbTotals;
    remember(id, it->second);
  } else {
    // Looked up before the cap is checked, so verb totals include digests without a row of their
    // own. The pointer may be kept in the row because std::map does not move its entries on
    // insertion.
    verb = &verbs_[std::string(verbName)];
    if (rows_.size() < kMaxDigests) {
      // The large capacity goes to the first digests seen, not to the busiest ones.
      const std::size_t capacity = rows_.size() < kSampledDigests ? kExactSamples : kFewSamples;
      // byId_ and the remembered row hold indexes, not pointers, because growing rows_ can move
      // the rows.
      byId_.emplace(id, rows_.size());
      remember(id, rows_.size());
      rows_.push_back(
          Row{id, std::string(verbName), std::string(digest), {}, DurationSamples(capacity), verb});
      row = &rows_.back();
    } else {
      if (otherRow_ == SIZE_MAX) {
        otherRow_ = rows_.size();
        // This row mixes verbs, so it has no verb entry. It is neither put in byId_ nor
        // remembered, so the null pointer is not picked up above.
        rows_.push_back(Row{0, "", "", {}, DurationSamples(kFewSamples), nullptr});
      }
      row = &rows_[otherRow_];
    }
  }
  ++row->totals.count;
  row->totals.timeNs += ns;
  row->totals.untimed += untimed;
  if (!untimed) row->samples.Add(ns);
  ++verb->count;
  verb->timeNs += ns;
  verb->untimed += untimed;
  if (!code.empty()) {
    const bool redirect = query::IsRedirectCode(code);
    AddCode(total_, code, redirect);
    AddCode(row->totals, code, redirect);
    AddCode(*verb, code, redirect);
  }
}

void Workload::AddUnknownCommand(std::string_view word) {
  // Lower case, at most 32 bytes, anything unusual as "?": the word comes
  // from the wire.
  std::string w;
  for (char c : word.substr(0, 32)) {
    const unsigned char u = static_cast<unsigned char>(c);
    w += u >= 'A' && u <= 'Z' ? static_cast<char>(u + 32) : (u > 32 && u < 127 ? c : '?');
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++notCounted_.unknownTotal;
  auto it = notCounted_.unknownCommands.find(w);
  // The cap applies to new words only; known ones keep counting. "other" is added on top of the
  // kMaxUnknownWords entries.
  if (it == notCounted_.unknownCommands.end() && notCounted_.unknownCommands.size() >= kMaxUnknownWords) {
    it = notCounted_.unknownCommands.find("other");
    if (it == notCounted_.unknownCommands.end()) it = notCounted_.unknownCommands.emplace("other", 0).first;
  } else if (it == notCounted_.unknownCommands.end()) {
    it = notCounted_.unknownCommands.emplace(std::move(w), 0).first;
  }
  ++it->second;
}

void Workload::SetDecoderCounts(uint64_t corrupt, uint64_t dropped, uint64_t longRequests,
                                uint64_t timedByTurn) {
  std::lock_guard<std::mutex> lock(mu_);
  // These are set, not added: a later call replaces the earlier counts.
  notCounted_.timedByTurn = timedByTurn;
  notCounted_.corruptRequests = corrupt;
  notCounted_.droppedRequests = dropped;
  notCounted_.longRequests = longRequests;
}

void Workload::Add(const query::QueryEvent& ev) {
  std::lock_guard<std::mutex> lock(mu_);
  addLocked(ev);
}

void Workload::Add(std::span<const query::QueryEventPtr> events) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const query::QueryEventPtr& ev : events) addLocked(*ev);
}

void Workload::Add(std::span<const query::EventBatchPtr> batches) {
  // One lock for the whole span, so a snapshot sees all of its events or none.
  std::lock_guard<std::mutex> lock(mu_);
  for (const query::EventBatchPtr& b : batches) {
    for (const query::EventRecord& r : b->records()) {
      addLocked(r.query_id, r.verb, b->digest(r), r.duration, r.outside_window,
                query::ErrorCodeText(r.error_code));
    }
  }
}

void Workload::AddConnectionEvent(tcp::ConnectionState s) {
  const std::string_view name = tcp::ConnectionStateName(s);
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  ++connections_[std::string(name)];
}

void Workload::AddCapture(std::string source, const capture::Stat& s, std::chrono::nanoseconds first,
                          std::chrono::nanoseconds last) {
  std::lock_guard<std::mutex> lock(mu_);
  sources_.push_back(std::move(source));
  packets_.captured += s.Captured;
  packets_.dropped += s.Dropped;
  packets_.ifDropped += s.IfDropped;
  for (const auto& [name, n] : s.DecodeErr) packets_.decodeErrors[name] += n;
  // Zero stands for "no packet", so an empty source changes neither end. Sources of 10 to 20 s and
  // 5 to 8 s give 5 to 20 s.
  if (first.count() != 0 && (first_.count() == 0 || first < first_)) first_ = first;
  if (last.count() != 0 && last > last_) last_ = last;
}

std::map<std::string, uint64_t> Workload::VerbCounts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, uint64_t> out;
  for (const auto& [verb, t] : verbs_) out[verb] = t.count;
  return out;
}

Summary Workload::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  Summary s;
  s.total = total_;
  s.queries.reserve(rows_.size());
  for (const Row& r : rows_) {
    s.queries.push_back(QueryRow{r.id, r.verb, r.digest, r.totals, r.samples.P99(), r.samples.exact()});
  }
  // Longest total time first. keyStatsOn and keyStats are not filled in here and keep their
  // defaults.
  std::sort(s.queries.begin(), s.queries.end(), [](const QueryRow& a, const QueryRow& b) {
    if (a.totals.timeNs != b.totals.timeNs) return a.totals.timeNs > b.totals.timeNs;
    if (a.totals.count != b.totals.count) return a.totals.count > b.totals.count;
    return a.digest < b.digest;
  });
  s.verbs = verbs_;
  s.connections = connections_;
  s.packets = packets_;
  s.firstPacket = first_;
  s.lastPacket = last_;
  s.sources = sources_;
  s.notCounted = notCounted_;
  return s;
}

}  // namespace bm::report
