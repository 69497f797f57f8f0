// The page's queries on the SQLite engine, answered as typed rows (the
// JSON is made at the HTTP edge, page_json.h).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>

#include "collector/names.h"
#include "collector/sqlite_store.h"

namespace bm::collector {
namespace {

using sqlite::AsInt;
using sqlite::AsUint;
using sqlite::Stmt;

// Integer division drops the remainder, so 125 becomes 120. It rounds toward zero, which makes it
// a floor for t >= 0 only.
int64_t FloorMinute(int64_t t) { return t / 60 * 60; }

// Which rows answer a range: minute rows in [m_lo, m_hi), second rows in
// [from, m_lo) and [m_hi, to]. Where the seconds of a partial first or last
// minute are gone, the whole minute answers.
struct Plan {
  // from and to are both inclusive. m_lo and m_hi normally fall on minute starts, except where
  // PlanRange moves them to to + 1 for a range inside one minute.
  int64_t from, to, m_lo, m_hi;
};

// With all seconds kept and rolled_up_to at 1000, the range 70 to 250 gives m_lo 120 and m_hi 240:
// seconds 70 to 119, the minutes 120 and 180, then seconds 240 to 250. With seconds_from at 600
// the same range gives m_lo 60 and m_hi 300, so whole minutes answer and both second intervals are
// empty.
Plan PlanRange(Range r, int64_t rolled_up_to, int64_t seconds_from) {
  Plan p{r.from, r.to, 0, 0};
  // A start whose seconds are kept is rounded up, leaving the partial first minute to the second
  // rows. A start whose seconds are gone is rounded down, so the minute that contains it still
  // counts.
  p.m_lo = p.from < seconds_from ? FloorMinute(p.from) : (p.from + 59) / 60 * 60;
  // A partial last minute whose seconds are gone is answered by its minute.
  const int64_t end =
      FloorMinute(p.to + 1) < seconds_from ? (p.to + 1 + 59) / 60 * 60 : FloorMinute(p.to + 1);
  // A minute that is only partly rolled up must not be read from the minute tables, as its
  // remaining seconds would be missing. With rolled_up_to at 985 the minute rows stop before 960,
  // and the seconds from 960 on are read instead.
  p.m_hi = std::min<int64_t>(end, FloorMinute(rolled_up_to));
  // A range inside one minute is answered by its seconds alone, never by
  // the seconds after its end.
  if (p.m_lo > p.to + 1 && p.from >= seconds_from) p.m_lo = p.to + 1;
  // Keeps the minute interval empty rather than reversed. For 70 to 80 the step above sets m_lo to
  // 81 while m_hi is 60. Raising m_hi to 81 leaves seconds 70 to 80 to the first interval;
  // otherwise the second one would start at 60 and count them again.
  if (p.m_hi < p.m_lo) p.m_hi = p.m_lo;
  return p;
}

// The range queries share one numbering: ?1 and ?2 are the inclusive range, ?3 and ?4 are m_lo and
// m_hi of the Plan, and ?5 is the host, where NULL means all hosts. Families are ordered by summed
// time, with the id breaking ties so that the order is stable. The p99 is the largest stored one,
// not a percentile computed anew over the range.
constexpr char kTopSql[] =
    "SELECT id, sum(count), sum(time_us), max(p99_us) FROM ("
    " SELECT id, count, time_us, p99_us FROM fam_min WHERE ts >= ?3 AND ts < ?4 AND (?5 IS NULL OR host = ?5)"
    " UNION ALL SELECT id, count, time_us, p99_us FROM fam_sec WHERE ts >= ?1 AND ts < ?3 AND (?5 IS NULL OR "
    "host = ?5)"
    " UNION ALL SELECT id, count, time_us, p99_us FROM fam_sec WHERE ts >= ?4 AND ts <= ?2 AND (?5 IS NULL "
    "OR host = ?5)"
    ") GROUP BY id ORDER BY 3 DESC, 1 LIMIT ?6";
// Without GROUP BY an aggregate query yields one row even if nothing matches. Its columns are then
// NULL, which SQLite reads back as 0.
constexpr char kTotalSql[] =
    "SELECT sum(count), sum(time_us), max(p99_us) FROM ("
    " SELECT count, time_us, p99_us FROM total_min WHERE ts >= ?3 AND ts < ?4 AND (?5 IS NULL OR host = ?5)"
    " UNION ALL SELECT count, time_us, p99_us FROM total_sec WHERE ts >= ?1 AND ts < ?3 AND (?5 IS NULL OR "
    "host = ?5)"
    " UNION ALL SELECT count, time_us, p99_us FROM total_sec WHERE ts >= ?4 AND ts <= ?2 AND (?5 IS NULL OR "
    "host = ?5))";
// Error counts per family and code (stored as other metrics, by name).
constexpr char kTopErrorsSql[] =
    "SELECT name, sum(value) FROM ("
    " SELECT name, value FROM other_min WHERE ts >= ?3 AND ts < ?4 AND (?5 IS NULL OR host = ?5)"
    " AND name LIKE 'host.queries.%.errors.%'"
    " UNION ALL SELECT name, value FROM other_sec WHERE ts >= ?1 AND ts < ?3 AND (?5 IS NULL OR host = ?5)"
    " AND name LIKE 'host.queries.%.errors.%'"
    " UNION ALL SELECT name, value FROM other_sec WHERE ts >= ?4 AND ts <= ?2 AND (?5 IS NULL OR host = ?5)"
    " AND name LIKE 'host.queries.%.errors.%'"
    ") GROUP BY name";
// Seconds already in their minutes are not counted twice.
constexpr char kFamilyErrorsSql[] =
    "SELECT name, sum(value) FROM ("
    " SELECT name, value FROM other_min WHERE name LIKE ?1"
    " UNION ALL SELECT name, value FROM other_sec WHERE ts >= ?2 AND name LIKE ?1"
    ") GROUP BY name ORDER BY 2 DESC";
constexpr char kFamilySql[] = "SELECT verb, digest FROM families WHERE id = ?1";
// Several samples can share a second, so n, which grows with each insert, orders them within it.
constexpr char kSamplesSql[] =
    "SELECT ts, host, duration_us, text FROM samples WHERE id = ?1 ORDER BY ts DESC, n DESC LIMIT 20";
// Seconds not rolled up yet are the only ones scanned.
constexpr char kFamilySeenSql[] =
    "SELECT 1 FROM fam_min WHERE id = ?1 UNION ALL SELECT 1 FROM fam_sec WHERE ts >= ?2 AND id = ?1 LIMIT 1";
// The seconds of one family have no index of their own (it would cost more
// than the rows at ingest): each second of the range is looked up by the
// primary key, once per host.
constexpr char kSeriesFamSecSql[] =
    "WITH RECURSIVE t(ts) AS (SELECT ?2 UNION ALL SELECT ts + 1 FROM t WHERE ts < ?3)"
    " SELECT s.ts, sum(s.count), sum(s.time_us), max(s.p99_us) FROM t CROSS JOIN agents AS a CROSS JOIN "
    "fam_sec AS s"
    " WHERE (?4 IS NULL OR a.host = ?4) AND s.ts = t.ts AND s.host = a.host AND s.id = ?1 GROUP BY s.ts "
    "ORDER BY s.ts";
// ?1 is tested here only so that this query takes the same parameters as the family one, which
// lets Series bind either without a special case.
constexpr char kSeriesTotalSecSql[] =
    "SELECT ts, sum(count), sum(time_us), max(p99_us) FROM total_sec WHERE ts >= ?2 AND ts <= ?3"
    " AND (?4 IS NULL OR host = ?4) AND ?1 IS NULL GROUP BY ts ORDER BY ts";
// ?5 is rolled_up_to. Seconds before it come from fam_min, those from it on come from fam_sec, and
// the outer GROUP BY joins a minute that has parts in both. With ?5 at 985, the minute 960 gets
// seconds 960 to 984 from its minute row and 985 to 1019 from second rows.
constexpr char kSeriesFamMinSql[] =
    "SELECT m, sum(c), sum(t), max(p) FROM ("
    " SELECT ts AS m, count AS c, time_us AS t, p99_us AS p FROM fam_min WHERE id = ?1 AND ts >= ?2 AND ts < "
    "?5"
    " AND ts <= ?3 AND (?4 IS NULL OR host = ?4)"
    " UNION ALL SELECT ts / 60 * 60, count, time_us, p99_us FROM fam_sec WHERE id = ?1 AND ts >= max(?2, ?5)"
    " AND ts <= ?3 AND (?4 IS NULL OR host = ?4)) GROUP BY m ORDER BY m";
// Splits at rolled_up_to like the family query above, so a minute still being rolled up is
// complete and no second is counted twice.
constexpr char kSeriesTotalMinSql[] =
    "SELECT m, sum(c), sum(t), max(p) FROM ("
    " SELECT ts AS m, count AS c, time_us AS t, p99_us AS p FROM total_min WHERE ts >= ?2 AND ts < ?5"
    " AND ts <= ?3 AND (?4 IS NULL OR host = ?4) AND ?1 IS NULL"
    " UNION ALL SELECT ts / 60 * 60, count, time_us, p99_us FROM total_sec WHERE ts >= max(?2, ?5)"
    " AND ts <= ?3 AND (?4 IS NULL OR host = ?4)) GROUP BY m ORDER BY m";
// value stands beside a single max(ts), so SQLite takes it from the row with the latest ts. Each
// group thus offers both its sum and its last value, and Capture picks one by the metric's type.
constexpr char kCaptureSql[] =
    "SELECT host, name, type, sum(value), value, max(ts) FROM ("
    " SELECT ts, host, name, type, value FROM other_min WHERE ts >= ?3 AND ts < ?4 AND (?5 IS NULL OR host = "
    "?5)"
    " UNION ALL SELECT ts, host, name, type, value FROM other_sec WHERE ts >= ?1 AND ts < ?3"
    " AND (?5 IS NULL OR host = ?5)"
    " UNION ALL SELECT ts, host, name, type, value FROM other_sec WHERE ts >= ?4 AND ts <= ?2"
    " AND (?5 IS NULL OR host = ?5)"
    ") GROUP BY host, name ORDER BY name, host";
constexpr char kVerbsSql[] =
    "SELECT verb, sum(count), sum(time_us), max(p99_us) FROM ("
    " SELECT verb, count, time_us, p99_us FROM verb_min WHERE ts >= ?3 AND ts < ?4 AND (?5 IS NULL OR host = "
    "?5)"
    " UNION ALL SELECT verb, count, time_us, p99_us FROM verb_sec WHERE ts >= ?1 AND ts < ?3 AND (?5 IS NULL "
    "OR "
    "host = ?5)"
    " UNION ALL SELECT verb, count, time_us, p99_us FROM verb_sec WHERE ts >= ?4 AND ts <= ?2 AND (?5 IS "
    "NULL "
    "OR host = ?5)"
    ") GROUP BY verb ORDER BY 3 DESC, 1 LIMIT 1000";
// Per second: the rows of the range (the primary key starts with ts).
constexpr char kOtherSecSql[] =
    "SELECT name, type, ts, sum(value) FROM other_sec"
    " WHERE ts >= ?1 AND ts <= ?2 AND name GLOB ?3 AND (?4 IS NULL OR host = ?4)"
    " GROUP BY name, ts ORDER BY name, ts";
// Per minute: the minutes rolled up, then the seconds after them. A
// level's minute is its largest value summed over hosts: each host's
// largest first, then their sum.
constexpr char kOtherMinSql[] =
    "SELECT name, type, m, sum(v) FROM ("
    " SELECT name, type, m, host, CASE WHEN type = 103 THEN max(value) ELSE sum(value) END AS v FROM ("
    "  SELECT name, type, ts AS m, host, value FROM other_min WHERE ts >= ?1 AND ts < ?5 AND ts <= ?2"
    "   AND name GLOB ?3 AND (?4 IS NULL OR host = ?4)"
    "  UNION ALL SELECT name, type, ts / 60 * 60, host, value FROM other_sec WHERE ts >= max(?1, ?5)"
    "   AND ts <= ?2 AND name GLOB ?3 AND (?4 IS NULL OR host = ?4))"
    " GROUP BY name, m, host)"
    " GROUP BY name, m ORDER BY name, m";
constexpr char kAgentsSql[] =
    "SELECT host, version, first_seen, last_checkin, checkins FROM agents ORDER BY host";
constexpr char kKeyStatsSql[] =
    "SELECT ts, host, server, body FROM key_stats WHERE ts >= ?1 AND ts <= ?2 AND (?3 IS NULL OR host = ?3)"
    " ORDER BY ts, host, server";
constexpr char kDigestsSql[] = "SELECT id, digest, first_seen FROM families";
constexpr char kRunningSql[] = "SELECT host, name, ts, value FROM running";
constexpr char kMetaSql[] = "SELECT key, value FROM meta WHERE key IN ('rolled_up_to', 'seconds_from')";

// gethostname gets one byte less than the zeroed buffer holds, so the result is terminated even if
// the name was cut. A failure gives an empty name.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Prepares a query on first use and hands out the cached statement afterwards. The slot is filled
// only after Prepare succeeded, so a failed query is tried again on the next call. Callers hold
// read_mu_ while they use the statement, because the cache, its statements and the reading
// connection are shared by the queries.
Result<Stmt*> SqliteStore::ReadStmt(const char* sql) {
  auto& slot = read_cache_[sql];
  if (!slot) {
    auto fresh = std::make_unique<Stmt>();
    if (Status st = fresh->Prepare(rdb_, sql); !st) return st.error();
    slot = std::move(fresh);
  }
  return slot.get();
}

// Expands to three statements, one of which returns from the enclosing function. It therefore
// needs a braced scope, and a function whose Result can be made from an error.
#define BM_STMT(name, sql)                      \
  auto name##_slot = ReadStmt(sql);             \
  if (!name##_slot) return name##_slot.error(); \
  Stmt& name = **name##_slot  // NOLINT(bugprone-macro-parentheses): name is the declared variable

// Reads rolled_up_to and seconds_from through the reading connection, not through the writer's
// statements. A key that is not stored yet leaves the default of Bounds in place.
Result<SqliteStore::Bounds> SqliteStore::ReadBoundsForQuery() {
  BM_STMT(meta, kMetaSql);
  Bounds b;
  Status err;
  while (meta.Next(&err)) {
    // kMetaSql selects just these two keys, so the other branch can only be seconds_from. A third
    // key in that query would need a test of its own.
    if (meta.ColText(0) == "rolled_up_to")
      b.rolled_up_to = meta.ColInt(1);
    else
      b.seconds_from = meta.ColInt(1);
  }
  // Done comes before the error check, so the cached statement is reset on both paths. The other
  // queries keep the same order.
  meta.Done();
  if (!err) return err.error();
  return b;
}

// Answers in three passes: the totals of the range, the heaviest families with their verb and
// digest, then the error counts, which are matched to those families by id.
Result<TopAnswer> SqliteStore::Top(Range r, int limit, std::optional<uint64_t> host) {
  std::lock_guard<std::mutex> lock(read_mu_);
  // The marks and the rows must come from one state of the database. If a roll-up were committed
  // between the two reads, the plan would no longer fit the tables and seconds could be counted
  // twice or missed.
  ReadTxn txn(*this);
  if (Status st = txn.Begin(); !st) return st.error();
  auto bounds = ReadBoundsForQuery();
  if (!bounds) return bounds.error();
  const Plan p = PlanRange(r, bounds->rolled_up_to, bounds->seconds_from);
  BM_STMT(top, kTopSql);
  BM_STMT(total, kTotalSql);
  BM_STMT(family, kFamilySql);
  TopAnswer out;
  out.range = r;
  Status err;
  total.Int(1, p.from).Int(2, p.to).Int(3, p.m_lo).Int(4, p.m_hi).OptInt(5, host);
  if (total.Next(&err)) out.total = {total.ColReal(0), total.ColReal(1), total.ColReal(2)};
  total.Done();
  if (!err) return err.error();
  top.Int(1, p.from).Int(2, p.to).Int(3, p.m_lo).Int(4, p.m_hi).OptInt(5, host).Int(6, limit);
  while (top.Next(&err)) {
    TopFamily f;
    f.id = AsUint(top.ColInt(0));
    f.cell = {top.ColReal(1), top.ColReal(2), top.ColReal(3)};
    // The lookup runs while top is in mid-scan, so it has its own Status and is reset for each
    // family. A family without a row in families keeps its empty verb and digest.
    Status ferr;
    family.Int(1, AsInt(f.id));
    if (family.Next(&ferr)) {
      f.verb = family.ColText(0);
      f.digest = family.ColText(1);
    }
    family.Done();
    if (!ferr) {
      // Leaving the loop early skips the Done below it, so top is reset here. Otherwise the cached
      // statement would stay in the middle of its scan.
      top.Done();
      return ferr.error();
    }
    out.families.push_back(std::move(f));
  }
  top.Done();
  if (!err) return err.error();
  // Errors are only added to families already in the answer, so without families their scan is
  // skipped.
  if (out.families.empty()) return out;
  BM_STMT(errors, kTopErrorsSql);
  errors.Int(1, p.from).Int(2, p.to).Int(3, p.m_lo).Int(4, p.m_hi).OptInt(5, host);
  while (errors.Next(&err)) {
    const std::string name = errors.ColText(0);
    ErrorMetric e;
    // The LIKE pattern is looser than the real name format, so each name is parsed and those that
    // do not fit are passed over. Counts of families beyond the limit match no entry and are
    // dropped.
    if (!ParseErrorMetric(name, &e)) continue;
    for (TopFamily& f : out.families) {
      if (f.id != e.id) continue;
      (IsRedirectCode(e.code) ? f.redirects : f.errors) += errors.ColReal(1);
    }
  }
  errors.Done();
  if (!err) return err.error();
  return out;
}

// Returns one point per second or per minute that has rows; a stretch without rows gives no
// points. id and host narrow the series when set.
Result<SeriesAnswer> SqliteStore::Series(Range r, std::optional<uint64_t> id, std::optional<uint64_t> host) {
  std::lock_guard<std::mutex> lock(read_mu_);
  ReadTxn txn(*this);
  if (Status st = txn.Begin(); !st) return st.error();
  auto bounds = ReadBoundsForQuery();
  if (!bounds) return bounds.error();
  // The start of the range decides for the whole series: if its seconds are gone, each point is a
  // minute, even where later seconds are still kept.
  const bool seconds = r.from >= bounds->seconds_from;
  BM_STMT(fam_sec, kSeriesFamSecSql);
  BM_STMT(total_sec, kSeriesTotalSecSql);
  BM_STMT(fam_min, kSeriesFamMinSql);
  BM_STMT(total_min, kSeriesTotalMinSql);
  Stmt& q = seconds ? (id ? fam_sec : total_sec) : (id ? fam_min : total_min);
  // The minute queries compare minute rows by their start, so from is rounded down. A range from
  // 70 would otherwise leave out the row at 60, which contains it.
  q.OptInt(1, id).Int(2, seconds ? r.from : FloorMinute(r.from)).Int(3, r.to).OptInt(4, host);
  // The per-second queries have no fifth parameter, so the split point is bound for the minute
  // ones only.
  if (!seconds) q.Int(5, bounds->rolled_up_to);
  SeriesAnswer out;
  out.step = seconds ? 1 : 60;
  Status err;
  while (q.Next(&err)) out.points.push_back({q.ColInt(0), {q.ColReal(1), q.ColReal(2), q.ColReal(3)}});
  q.Done();
  if (!err) return err.error();
  return out;
}

// A family counts as known through its digest, a sample or a stored count. An unknown one gives an
// empty optional, which callers can tell from an error.
Result<std::optional<FamilyAnswer>> SqliteStore::Family(uint64_t id) {
  std::lock_guard<std::mutex> lock(read_mu_);
  BM_STMT(family, kFamilySql);
  BM_STMT(samples, kSamplesSql);
  BM_STMT(seen, kFamilySeenSql);
  Status err;
  bool known = false;
  FamilyAnswer out;
  out.id = id;
  family.Int(1, AsInt(id));
  if (family.Next(&err)) {
    known = true;
    out.verb = family.ColText(0);
    out.digest = family.ColText(1);
  }
  family.Done();
  if (!err) return err.error();
  samples.Int(1, AsInt(id));
  while (samples.Next(&err)) {
    out.samples.push_back(
        {samples.ColInt(0), AsUint(samples.ColInt(1)), samples.ColReal(2), samples.ColText(3)});
  }
  samples.Done();
  if (!err) return err.error();
  // Looks into the count tables only when the two cheaper lookups found nothing. A family found
  // this way is returned with an empty verb and digest.
  if (!known && out.samples.empty()) {
    auto bounds = ReadBoundsForQuery();
    if (!bounds) return bounds.error();
    seen.Int(1, AsInt(id)).Int(2, bounds->rolled_up_to);
    known = seen.Next(&err);
    seen.Done();
    if (!err) return err.error();
    if (!known) return std::optional<FamilyAnswer>();
  }
  auto bounds = ReadBoundsForQuery();
  if (!bounds) return bounds.error();
  BM_STMT(errors, kFamilyErrorsSql);
  errors.Text(1, "host.queries.%." + HexId(id) + ".errors.%").Int(2, bounds->rolled_up_to);
  while (errors.Next(&err)) {
    ErrorMetric e;
    const std::string name = errors.ColText(0);
    // In LIKE a % also spans dots, so the pattern can match names of another shape. The parsed id
    // settles whether the count belongs to this family.
    if (ParseErrorMetric(name, &e) && e.id == id)
      out.errors.emplace_back(std::string(e.code), errors.ColReal(1));
  }
  errors.Done();
  if (!err) return err.error();
  return std::optional<FamilyAnswer>(std::move(out));
}

Result<CaptureAnswer> SqliteStore::Capture(Range r, std::optional<uint64_t> host) {
  std::lock_guard<std::mutex> lock(read_mu_);
  ReadTxn txn(*this);
  if (Status st = txn.Begin(); !st) return st.error();
  auto bounds = ReadBoundsForQuery();
  if (!bounds) return bounds.error();
  const Plan p = PlanRange(r, bounds->rolled_up_to, bounds->seconds_from);
  BM_STMT(q, kCaptureSql);
  q.Int(1, p.from).Int(2, p.to).Int(3, p.m_lo).Int(4, p.m_hi).OptInt(5, host);
  CaptureAnswer out;
  Status err;
  while (q.Next(&err)) {
    const auto type = static_cast<uint8_t>(q.ColInt(2));
    // A 'g' metric is a level, for which a sum over time means nothing, so its latest value is
    // taken. The other types give their sum over the range.
    out.metrics.push_back(
        {AsUint(q.ColInt(0)), q.ColText(1), type, type == 'g' ? q.ColReal(4) : q.ColReal(3)});
  }
  q.Done();
  if (!err) return err.error();
  return out;
}

Result<VerbsAnswer> SqliteStore::Verbs(Range r, std::optional<uint64_t> host) {
  std::lock_guard<std::mutex> lock(read_mu_);
  ReadTxn txn(*this);
  if (Status st = txn.Begin(); !st) return st.error();
  auto bounds = ReadBoundsForQuery();
  if (!bounds) return bounds.error();
  const Plan p = PlanRange(r, bounds->rolled_up_to, bounds->seconds_from);
  BM_STMT(verbs, kVerbsSql);
  BM_STMT(total, kTotalSql);
  VerbsAnswer out;
  out.range = r;
  Status err;
  // The total comes from the total tables and not from adding up the verbs, so the row limit of
  // the verbs query does not affect it.
  total.Int(1, p.from).Int(2, p.to).Int(3, p.m_lo).Int(4, p.m_hi).OptInt(5, host);
  if (total.Next(&err)) out.total = {total.ColReal(0), total.ColReal(1), total.ColReal(2)};
  total.Done();
  if (!err) return err.error();
  verbs.Int(1, p.from).Int(2, p.to).Int(3, p.m_lo).Int(4, p.m_hi).OptInt(5, host);
  while (verbs.Next(&err)) {
    out.verbs.push_back({verbs.ColText(0), {verbs.ColReal(1), verbs.ColReal(2), verbs.ColReal(3)}});
  }
  verbs.Done();
  if (!err) return err.error();
  return out;
}

// pattern is a GLOB: case matters and * matches any run of characters. Series are returned per
// name, summed over the hosts that match.
Result<MetricSeriesAnswer> SqliteStore::OtherSeries(Range r, const std::string& pattern,
                                                    std::optional<uint64_t> host) {
  std::lock_guard<std::mutex> lock(read_mu_);
  ReadTxn txn(*this);
  if (Status st = txn.Begin(); !st) return st.error();
  auto bounds = ReadBoundsForQuery();
  if (!bounds) return bounds.error();
  const bool seconds = r.from >= bounds->seconds_from;
  BM_STMT(sec, kOtherSecSql);
  BM_STMT(min, kOtherMinSql);
  Stmt& q = seconds ? sec : min;
  q.Int(1, seconds ? r.from : FloorMinute(r.from)).Int(2, r.to).Text(3, pattern).OptInt(4, host);
  if (!seconds) q.Int(5, bounds->rolled_up_to);
  MetricSeriesAnswer out;
  out.step = seconds ? 1 : 60;
  Status err;
  while (q.Next(&err)) {
    std::string name = q.ColText(0);
    // Rows come ordered by name, then time, so a changed name starts the next series. Without that
    // order one metric would be split into several series.
    if (out.series.empty() || out.series.back().name != name) {
      out.series.push_back({std::move(name), static_cast<uint8_t>(q.ColInt(1)), {}});
    }
    out.series.back().points.push_back({q.ColInt(2), q.ColReal(3)});
  }
  q.Done();
  if (!err) return err.error();
  return out;
}

Result<AgentsAnswer> SqliteStore::Agents() {
  std::lock_guard<std::mutex> lock(read_mu_);
  BM_STMT(q, kAgentsSql);
  static const std::string hostname = HostName();
  AgentsAnswer out;
  Status err;
  while (q.Next(&err)) {
    out.agents.push_back(
        {AsUint(q.ColInt(0)), hostname, q.ColText(1), q.ColInt(2), q.ColInt(3), q.ColInt(4)});
  }
  q.Done();
  if (!err) return err.error();
  return out;
}

// Two posts of one minute stay two rows here; adding them together is left to the caller.
Result<std::vector<KeyStatsRow>> SqliteStore::KeyStats(Range r, std::optional<uint64_t> host) {
  std::lock_guard<std::mutex> lock(read_mu_);
  BM_STMT(q, kKeyStatsSql);
  q.Int(1, r.from).Int(2, r.to).OptInt(3, host);
  std::vector<KeyStatsRow> out;
  Status err;
  while (q.Next(&err)) {
    out.push_back({static_cast<uint32_t>(q.ColInt(0)), AsUint(q.ColInt(1)), q.ColText(2), q.ColText(3)});
  }
  q.Done();
  if (!err) return err.error();
  return out;
}

Result<std::vector<DigestRow>> SqliteStore::Digests() {
  std::lock_guard<std::mutex> lock(read_mu_);
  BM_STMT(q, kDigestsSql);
  std::vector<DigestRow> out;
  Status err;
  while (q.Next(&err)) out.push_back({AsUint(q.ColInt(0)), q.ColText(1), static_cast<uint32_t>(q.ColInt(2))});
  q.Done();
  if (!err) return err.error();
  return out;
}

Result<std::vector<RunningRow>> SqliteStore::RunningTotals() {
  std::lock_guard<std::mutex> lock(read_mu_);
  BM_STMT(q, kRunningSql);
  std::vector<RunningRow> out;
  Status err;
  while (q.Next(&err)) {
    out.push_back({AsUint(q.ColInt(0)), q.ColText(1), static_cast<uint32_t>(q.ColInt(2)), q.ColReal(3)});
  }
  q.Done();
  if (!err) return err.error();
  return out;
}

#undef BM_STMT

}  // namespace bm::collector
