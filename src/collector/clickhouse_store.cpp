/*
 * Keeps collector rows in ClickHouse by way of a local SQLite spool, so that receiving goes on
 * while the server is away. Offer queues a batch; the spool task encodes a hand-over of batches
 * into RowBinary blocks, one per table, and commits them to SQLite. The ship task then sends the
 * blocks table by table with one INSERT each and deletes them once ClickHouse has answered. A
 * block is known by its collector id and sequence number, which is how a block whose answer got
 * lost is found again instead of being sent twice. The two tasks share the SQLite connection under
 * spool_mu_ and a few atomic counters. The queries go straight to ClickHouse and join minute
 * roll-ups with rows of single seconds; RunningTotals reads the spool.
 */
#include "collector/clickhouse_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "base/channel.h"
#include "base/task.h"
#include "collector/names.h"
#include "collector/rowbinary.h"
#include "collector/sqlite.h"
#include "log/log.h"
#include "net/transport.h"

namespace bm::collector {
namespace {

using sqlite::Stmt;

// ---- Tables ----------------------------------------------------------------

enum Table : int {
  // These values index kTables and the arrays of Shipment, and they are stored in the spool's tbl
  // column. Reordering them would send blocks left by an earlier run to another table, so a new
  // table belongs at the end, before kTableCount.
  kFamSec,
  kVerbSec,
  kTotalSec,
  kOtherSec,
  kFamilies,
  kSamples,
  kEvents,
  kCheckins,
  kFeatures,
  kConfigs,
  kAgentsSeen,
  kTableCount
};

// How a table is cut by time. ApplyRetention needs it to turn a partition's number back into
// seconds, so it must agree with the PARTITION BY text of the same table; kNone tables are not
// dropped by age.
enum class Partition { kNone, kHour, kDay };

// One table that receives spooled blocks. EnsureSchema builds its CREATE TABLE from the texts
// here, and ShipTable looks at the start of the engine text to tell plain tables from those that
// replace rows by key.
struct TableDef {
  const char* name;
  const char* columns;  // in RowBinary order; ts first, collector and seq last
  const char* engine;
  Partition partition;
};

// Added to the columns of every table in kTables. SpoolBatches writes the same two values after
// each row, and ShipTable counts rows by them to learn which blocks have arrived.
constexpr const char* kTail = ", collector UInt64, seq UInt64";

// The entries stand in the order of enum Table. RowBinary carries no column names, so the columns
// must match the writes of the Encode overload for that row type, in order and width. An hourly
// partition is ts / 3600: partition 500000 holds the seconds 1800000000 to 1800003599.
const TableDef kTables[kTableCount] = {
    {"fam_sec", "ts UInt32, host UInt64, id UInt64, count Float64, time_us Float64, p99_us Float64",
     "MergeTree PARTITION BY intDiv(ts, 3600) ORDER BY (ts, host, id)", Partition::kHour},
    {"verb_sec", "ts UInt32, host UInt64, verb String, count Float64, time_us Float64, p99_us Float64",
     "MergeTree PARTITION BY intDiv(ts, 3600) ORDER BY (ts, host, verb)", Partition::kHour},
    {"total_sec", "ts UInt32, host UInt64, count Float64, time_us Float64, p99_us Float64",
     "MergeTree PARTITION BY intDiv(ts, 3600) ORDER BY (ts, host)", Partition::kHour},
    {"other_sec", "ts UInt32, host UInt64, name String, type UInt8, value Float64",
     "MergeTree PARTITION BY intDiv(ts, 3600) ORDER BY (ts, host, name)", Partition::kHour},
    {"families", "ts UInt32, id UInt64, verb String, digest String", "ReplacingMergeTree ORDER BY id",
     Partition::kNone},
    {"samples", "ts UInt32, host UInt64, id UInt64, duration_us Float64, text String",
     "MergeTree PARTITION BY intDiv(ts, 86400) ORDER BY (id, ts)", Partition::kDay},
    {"events", "ts UInt32, host UInt64, type String, level String, message String, body String",
     "MergeTree PARTITION BY intDiv(ts, 86400) ORDER BY ts", Partition::kDay},
    {"checkins", "ts UInt32, host UInt64, version String, body String",
     "MergeTree PARTITION BY intDiv(ts, 86400) ORDER BY (host, ts)", Partition::kDay},
    {"features", "ts UInt32, host UInt64, name String, state String, body String",
     "ReplacingMergeTree(ts) ORDER BY (host, name)", Partition::kNone},
    {"config_reports", "ts UInt32, host UInt64, body String", "ReplacingMergeTree(ts) ORDER BY host",
     Partition::kNone},
    {"agents_seen", "ts UInt32, host UInt64, hostname String",
     "MergeTree PARTITION BY intDiv(ts, 86400) ORDER BY (host, ts)", Partition::kDay},
};

// Minute roll-ups: each table with the view that fills it from its seconds.
struct MinuteDef {
  // EnsureSchema creates a table of this name and a view of the same name with _mv added.
  const char* name;
  const char* columns;
  // Starts with a comma because it is pasted right after the minute column in the view's SELECT.
  const char* keys;  // the key columns the view copies (minute aside)
  const char* order;
  // The text up to the first space is the source table, the rest its GROUP BY. EnsureSchema splits
  // it there to put the database before the table name.
  const char* select;  // of the view, from {db}.<seconds table>
};

// Partial aggregates, not finished numbers: one minute may be filled by many INSERTs and several
// collectors, and their states are combined when read. Queries therefore need sumMerge and
// maxMerge on these columns, where the seconds tables take sum and max.
constexpr const char* kCellStates =
    ", count AggregateFunction(sum, Float64), time_us AggregateFunction(sum, Float64),"
    " p99_us AggregateFunction(max, Float64)";
// The aliases must equal the column names in kCellStates, since a view with a target table fills
// it by column name.
constexpr const char* kCellSelect =
    ", sumState(count) AS count, sumState(time_us) AS time_us, maxState(p99_us) AS p99_us";

// fam_fleet_min leaves out the host, so a fleet-wide question reads one key per family and minute
// rather than one per host. The tables that keep the host sort by it first, which suits queries
// for a single host.
const MinuteDef kMinutes[] = {
    {"fam_min", "minute UInt32, host UInt64, id UInt64", ", host, id", "(host, minute, id)",
     "fam_sec GROUP BY minute, host, id"},
    {"fam_fleet_min", "minute UInt32, id UInt64", ", id", "(minute, id)", "fam_sec GROUP BY minute, id"},
    {"verb_min", "minute UInt32, host UInt64, verb String", ", host, verb", "(host, minute, verb)",
     "verb_sec GROUP BY minute, host, verb"},
    {"total_min", "minute UInt32, host UInt64", ", host", "(host, minute)",
     "total_sec GROUP BY minute, host"},
};

// Start of the minute that holds t, for t of zero or more: 125 gives 120, and 120 stays 120.
constexpr int64_t FloorMinute(int64_t t) { return t / 60 * 60; }

// The name is pasted unescaped between backticks in T and between single quotes in ApplyRetention,
// so a character that could end either must not get through. Empty names and names over 64
// characters are refused.
bool ValidDatabaseName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Percent-encodes every byte outside the URL's unreserved set, so that SQL can travel in the query
// string: a space becomes %20 and a backtick %60.
std::string UrlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a signed byte above 127 would be negative and index outside the hex table.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string N(int64_t v) { return std::to_string(v); }
std::string U(uint64_t v) { return std::to_string(v); }

// Returns an empty string when the name cannot be read. One byte of the zeroed buffer is held back
// so that a name cut short still ends in a zero.
std::string LocalHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// ---- One encoder per row type ------------------------------------------------

void Cells(RowBinaryWriter& w, const Cell& c) {
  // The order count, time_us, p99_us is that of the columns in kTables, and the read side fills
  // its cells in the same order.
  w.F64(c.count);
  w.F64(c.time_us);
  w.F64(c.p99_us);
}
// The Encode overloads write one row's columns as kTables lists them, without collector and seq;
// SpoolBatches adds those two. A changed overload needs the same change in kTables, and blocks
// already in a spool keep the old layout.
void Encode(RowBinaryWriter& w, const FamilyRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  w.U64(r.id);
  Cells(w, r.cell);
}
void Encode(RowBinaryWriter& w, const VerbRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  w.Str(r.verb);
  Cells(w, r.cell);
}
void Encode(RowBinaryWriter& w, const TotalRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  Cells(w, r.cell);
}
void Encode(RowBinaryWriter& w, const OtherRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  w.Str(r.name);
  w.U8(r.type);
  w.F64(r.value);
}
// A digest row has no host, which also keeps it out of the hosts gathered in SpoolBatches.
void Encode(RowBinaryWriter& w, const DigestRow& r) {
  w.U32(r.ts);
  w.U64(r.id);
  // The verb is worked out from the digest here, so that queries can return it without parsing the
  // digest.
  w.Str(VerbOfDigest(r.digest));
  w.Str(r.digest);
}
void Encode(RowBinaryWriter& w, const SampleRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  w.U64(r.id);
  w.F64(r.duration_us);
  w.Str(r.text);
}
void Encode(RowBinaryWriter& w, const EventRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  w.Str(r.type);
  w.Str(r.level);
  w.Str(r.message);
  w.Str(r.body);
}
void Encode(RowBinaryWriter& w, const CheckinRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  w.Str(r.version);
  w.Str(r.body);
}
void Encode(RowBinaryWriter& w, const FeatureRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  w.Str(r.name);
  w.Str(r.state);
  w.Str(r.body);
}
void Encode(RowBinaryWriter& w, const ConfigReportRow& r) {
  w.U32(r.ts);
  w.U64(r.host);
  w.Str(r.body);
}

// The blocks of one hand-over, one per table.
struct Shipment {
  // These arrays are indexed by Table; a table with zero rows gets no block.
  RowBinaryWriter w[kTableCount];
  uint64_t rows[kTableCount] = {};
  uint32_t min_ts[kTableCount] = {};
  uint32_t max_ts[kTableCount] = {};
  // Rows handed over by the batches. The agents_seen rows that SpoolBatches adds by itself are not
  // counted here.
  uint64_t total_rows = 0;
  // Encoded size over all tables, agents_seen included; it is what the spool's cap is checked
  // against.
  size_t bytes() const {
    size_t n = 0;
    for (const auto& x : w) n += x.size();
    return n;
  }
};

// A block of the spool as the shipper reads it.
struct Spooled {
  int64_t seq = 0;
  uint32_t min_ts = 0, max_ts = 0;
  int64_t rows = 0;
  // Set in the spool before the block's INSERT goes out. True means the block may or may not be in
  // ClickHouse, so ShipTable asks before sending it again.
  bool tried = false;
  std::string data;
};

// ---- The engine ------------------------------------------------------------

class ClickHouseStore final : public Store {
 public:
  // Members are initialised in the order they are declared, so options_ already holds the moved
  // options when queue_ reads its capacity from it.
  ClickHouseStore(StoreOptions options, ClickHouseTarget target, ClickHouseCredentials creds,
                  std::shared_ptr<net::Transport> transport)
      : options_(std::move(options)),
        target_(std::move(target)),
        creds_(std::move(creds)),
        transport_(std::move(transport)),
        queue_(options_.queue_batches),
        hostname_(LocalHostName()) {}
  // Close joins both tasks first, since they use the statements and the connection. The statements
  // then go before the connection they were prepared on.
  ~ClickHouseStore() override {
    Close();
    stmts_.reset();
    sqlite3_close_v2(spool_);
  }

  // Must succeed before StartTasks: it sets the collector id, the next sequence number and stmts_,
  // which both tasks use without checking.
  Status OpenSpool();
  void StartTasks() {
    writer_ = Task::Go("collector.spool", [this] { SpoolLoop(); });
    shipper_ = Task::Go("collector.ship", [this] { ShipLoop(); });
  }

  // Hands the batch to the spool task. When the queue does not take it, the batch is dropped and
  // counted, and its done callback runs here, so that whoever waits on it is released; for an
  // accepted batch SpoolLoop runs it.
  bool Offer(Batch b) override {
    // The row count and the callback are taken first because the batch is moved into the queue
    // below.
    const size_t n = b.rows();
    auto done = b.done;
    if (queue_.Offer(std::move(b)) == OfferResult::kOk) return true;
    ++dropped_;
    // Logs the first dropped batch and then every hundredth (1, 100, 200, ...), so that a long
    // overload does not flood the log.
    if (dropped_.load() == 1 || dropped_.load() % 100 == 0) {
      log::Warnf(
          "store: the spool writer is behind; a batch of %d rows was dropped (%d batches dropped so far)", n,
          dropped_.load());
    }
    if (done) done();
    return false;
  }

  // The order matters: the queue is closed and the writer joined before the shipper is told to
  // stop, so the shipper's last pass sees what the writer spooled last. A second call returns at
  // once, which lets the destructor call it after an explicit Close.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    queue_.Close();
    if (writer_.joinable()) writer_.Join();
    {
      // Set under the mutex the shipper waits with; otherwise the shipper could test the flag,
      // miss the notification and sleep on until its next deadline.
      std::lock_guard<std::mutex> lock(ship_mu_);
      stopping_ = true;
    }
    ship_cv_.notify_all();
    if (shipper_.joinable()) shipper_.Join();
  }

  // Reads the counters one by one, so the numbers may be from slightly different moments.
  StoreStats stats() const override {
    StoreStats s;
    s.batches = batches_.load();
    s.rows = rows_.load();
    s.write_errors = write_errors_.load();
    s.dropped_batches = dropped_.load();
    s.spooled_rows = spooled_rows_.load();
    s.overflow_rows = overflow_rows_.load();
    s.ship_errors = ship_errors_.load();
    s.fleet = true;
    return s;
  }
  uint32_t Now() const override { return StoreNow(options_); }

  Result<TopAnswer> Top(Range r, int limit, std::optional<uint64_t> host) override;
  Result<SeriesAnswer> Series(Range r, std::optional<uint64_t> id, std::optional<uint64_t> host) override;
  Result<std::optional<FamilyAnswer>> Family(uint64_t id) override;
  Result<CaptureAnswer> Capture(Range r, std::optional<uint64_t> host) override;
  Result<VerbsAnswer> Verbs(Range r, std::optional<uint64_t> host) override;
  Result<MetricSeriesAnswer> OtherSeries(Range r, const std::string& pattern,
                                         std::optional<uint64_t> host) override;
  Result<AgentsAnswer> Agents() override;
  Result<std::vector<DigestRow>> Digests() override;
  Result<std::vector<RunningRow>> RunningTotals() override;

 private:
  // The spool's prepared statements, reused by both tasks and by RunningTotals; use them with
  // spool_mu_ held.
  struct Statements {
    Stmt begin, commit, rollback, put_block, put_running, set_meta, read_blocks, mark_tried, del_upto,
        del_one;
    Stmt running_all;
  };

  // One request to ClickHouse: sql in the URL and body as data for an
  // INSERT, or sql as the body for a query.
  Result<std::string> Send(const std::string& sql, const std::string* data);
  // Asks for RowBinary, so the caller must read the columns in exactly the order and width of its
  // SELECT. Counts come back as UInt64 unless the SQL casts them.
  Result<std::string> Select(const std::string& sql) { return Send(sql + " FORMAT RowBinary", nullptr); }
  // The whole server's (or fleet's) cell over a planned range.
  Result<Cell> Total(const struct Plan& p, std::optional<uint64_t> host);
  // Table name with its database, as requests carry no default database.
  std::string T(const char* table) const { return "`" + target_.database + "`." + table; }
  Status EnsureSchema();

  void SpoolLoop();
  void SpoolBatches(std::vector<Batch>& pending);
  void ShipLoop();
  // Ships what the spool holds, table by table; false when ClickHouse refused.
  bool ShipOnce();
  Status ShipTable(int t);
  Status ApplyRetention();
  void LogShipError(const Status& why);

  // Must stay declared before queue_, whose constructor argument comes from it.
  StoreOptions options_;
  ClickHouseTarget target_;
  ClickHouseCredentials creds_;
  std::shared_ptr<net::Transport> transport_;
  Channel<Batch> queue_;
  std::string hostname_;
  // Random, chosen when the spool is new and kept in it. It tells this collector's blocks from
  // those of others in the same tables, as each numbers its own from 1. Zero means not chosen yet.
  uint64_t collector_id_ = 0;
  // Number of the next hand-over, shared by the blocks of all its tables. It starts at 1 because
  // ShipTable takes 0 for "no block". After OpenSpool the spool task alone touches it.
  int64_t next_seq_ = 1;

  sqlite3* spool_ = nullptr;
  std::mutex spool_mu_;  // the spool's connection and statements
  std::unique_ptr<Statements> stmts_;
  // Sum of the block data in the spool, not the size of the database file. The spool task adds to
  // it and the ship task takes away.
  std::atomic<uint64_t> spool_bytes_{0};

  Task writer_, shipper_;
  std::mutex ship_mu_;
  std::condition_variable ship_cv_;
  // Guarded by ship_mu_.
  bool stopping_ = false;
  bool schema_ready_ = false;  // shipper only
  std::chrono::steady_clock::time_point last_retention_{};
  std::chrono::steady_clock::time_point last_ship_log_{};
  std::chrono::steady_clock::time_point last_overflow_log_{};

  // Atomic because the two tasks and the callers of Offer change them while stats() reads them
  // from other threads.
  std::atomic<uint64_t> batches_{0}, rows_{0}, write_errors_{0}, dropped_{0}, spooled_rows_{0},
      overflow_rows_{0}, ship_errors_{0};
  bool closed_ = false;
};

// Returns the answer's body, or an error when the request fails or the status is not 200. Sending
// the INSERT text in the URL leaves the body free for raw RowBinary rows.
Result<std::string> ClickHouseStore::Send(const std::string& sql, const std::string* data) {
  net::HttpRequest req;
  // ClickHouse treats GET requests as read-only, so everything goes by POST.
  req.method = "POST";
  // Every table is named with its database, which may not exist yet.
  req.url = target_.base_url;
  if (data) {
    req.url += "?query=" + UrlEncode(sql);
    req.body = *data;
    req.url += "&max_insert_block_size=16777216";  // one INSERT, one block
    req.fresh_connection = true;                   // an INSERT is sent once, never again by a retry
  } else {
    req.body = sql;
  }
  // Without a user the headers are left out, and the server applies its default user.
  if (!creds_.user.empty()) {
    req.headers.push_back({"X-ClickHouse-User", creds_.user});
    req.headers.push_back({"X-ClickHouse-Key", creds_.password});
  }
  req.timeout = std::chrono::seconds(10);
  req.dial_limit = std::chrono::seconds(2);
  req.max_body = 256u << 20;
  auto res = transport_->Perform(req);
  if (!res) return res.error();
  if (res->status != 200) {
    // ClickHouse explains a refusal in the body; the first 300 bytes are enough for the log line.
    std::string why = res->body.substr(0, 300);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Err("ClickHouse answered " + res->status_text + ": " + why);
  }
  return std::move(res->body);
}

// Creates the database, the tables and the views, and stops at the first error. IF NOT EXISTS lets
// a later pass repeat it from the start, but it also means that an edited definition does not
// change a table that already exists. It has to finish before the first INSERT, since a
// materialized view sees only rows inserted after it was made.
Status ClickHouseStore::EnsureSchema() {
  if (auto r = Send("CREATE DATABASE IF NOT EXISTS `" + target_.database + "`", nullptr); !r)
    return r.error();
  for (const TableDef& t : kTables) {
    const std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + T(t.name) + " (" + t.columns +
                            kTail + ") ENGINE = " + t.engine;
    if (auto r = Send(sql, nullptr); !r) return r.error();
  }
  // For each roll-up the target table comes first and the view second, because the view names both
  // the target and the seconds table.
  for (const MinuteDef& m : kMinutes) {
    const std::string sql =
        std::string("CREATE TABLE IF NOT EXISTS ") + T(m.name) + " (" + m.columns + kCellStates +
        ") ENGINE = AggregatingMergeTree PARTITION BY intDiv(minute, 86400) ORDER BY " + m.order;
    if (auto r = Send(sql, nullptr); !r) return r.error();
    std::string select = m.select;
    // "fam_sec GROUP BY minute, id" splits into "fam_sec" and "GROUP BY minute, id".
    const std::string from_table = select.substr(0, select.find(' '));
    const std::string group = select.substr(select.find(' ') + 1);
    const std::string cols = m.keys;
    // ts 125 lands in minute 120. The multiplication widens the type in ClickHouse, so toUInt32
    // brings it back to that of the minute column.
    const std::string view = std::string("CREATE MATERIALIZED VIEW IF NOT EXISTS ") +
                             T((std::string(m.name) + "_mv").c_str()) + " TO " + T(m.name) +
                             " AS SELECT toUInt32(intDiv(ts, 60) * 60) AS minute" + cols + kCellSelect +
                             " FROM " + T(from_table.c_str()) + " " + group;
    if (auto r = Send(view, nullptr); !r) return r.error();
  }
  // Keeps three aggregates because the reading depends on the metric's type: Capture takes the
  // last value of a 'g' metric and the sum of others, while OtherSeries takes a minute's maximum
  // for 'g'.
  const std::string other_min =
      std::string("CREATE TABLE IF NOT EXISTS ") + T("other_min") +
      " (minute UInt32, host UInt64, name String, type UInt8, sum AggregateFunction(sum, Float64),"
      " last AggregateFunction(argMax, Float64, UInt32), max AggregateFunction(max, Float64))"
      " ENGINE = AggregatingMergeTree"
      " PARTITION BY intDiv(minute, 86400) ORDER BY (host, minute, name, type)";
  if (auto r = Send(other_min, nullptr); !r) return r.error();
  // argMaxState keeps the value together with its second, so the latest value still wins when
  // states from different INSERTs are merged, in whatever order they arrived.
  const std::string other_view =
      std::string("CREATE MATERIALIZED VIEW IF NOT EXISTS ") + T("other_min_mv") + " TO " + T("other_min") +
      " AS SELECT toUInt32(intDiv(ts, 60) * 60) AS minute, host, name, type,"
      " sumState(value) AS sum, argMaxState(value, ts) AS last, maxState(value) AS max"
      " FROM " +
      T("other_sec") + " GROUP BY minute, host, name, type";
  if (auto r = Send(other_view, nullptr); !r) return r.error();
  return {};
}

// ---- The spool ---------------------------------------------------------------

Status ClickHouseStore::OpenSpool() {
  // Opens or creates the spool, recovers what an earlier run left in it, and prepares the
  // statements. After an error the object is fit only for destruction.
  const std::string& path = options_.path;
  // NOMUTEX turns off SQLite's own locking of the connection, so spool_mu_ is what keeps the tasks
  // and RunningTotals apart.
  if (sqlite3_open_v2(path.c_str(), &spool_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and the message is read from it; the
    // destructor closes it.
    return Err("spool " + path + ": " + (spool_ ? sqlite3_errmsg(spool_) : "cannot open"));
  }
  sqlite3_busy_timeout(spool_, 2000);
  // The spool's key is table and sequence number, as one hand-over writes up to one block per
  // table under the same number. With WAL, synchronous=NORMAL avoids a disk sync per commit; a
  // power cut may cost the last commits but does not corrupt the file.
  for (const char* sql : {
           "PRAGMA journal_mode=WAL",
           "PRAGMA synchronous=NORMAL",
           "CREATE TABLE IF NOT EXISTS spool(seq INTEGER NOT NULL, tbl INTEGER NOT NULL, min_ts INTEGER NOT "
           "NULL,"
           " max_ts INTEGER NOT NULL, rows INTEGER NOT NULL, tried INTEGER NOT NULL, data BLOB NOT NULL,"
           " PRIMARY KEY(tbl, seq))",
           "CREATE TABLE IF NOT EXISTS spool_meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
           "CREATE TABLE IF NOT EXISTS running(host INTEGER NOT NULL, name TEXT NOT NULL, ts INTEGER NOT "
           "NULL,"
           " value REAL NOT NULL, PRIMARY KEY(host, name)) WITHOUT ROWID",
       }) {
    if (Status st = sqlite::Exec(spool_, sql); !st) return Err("spool " + path + ": " + st.error().message());
  }
  // Next reports a failed step through err, so a loop that ends must be followed by a check that
  // it ended for want of rows.
  Status err;
  {
    Stmt meta;
    if (Status st = meta.Prepare(spool_, "SELECT key, value FROM spool_meta"); !st) return st;
    while (meta.Next(&err)) {
      if (meta.ColText(0) == "collector") collector_id_ = sqlite::AsUint(meta.ColInt(1));
      // Kept apart from the blocks because shipped blocks are deleted. If blocks up to 41 were
      // shipped, the spool is empty and its highest number reads 0, yet the next number must be
      // 42: a reused number could be taken for a block ClickHouse already holds.
      if (meta.ColText(0) == "next_seq") next_seq_ = std::max(next_seq_, meta.ColInt(1));
    }
    if (!err) return err;
  }
  {
    // Restores the counters from the blocks left behind, so that the cap and the waiting rows
    // count them too.
    Stmt sums;
    if (Status st = sums.Prepare(spool_,
                                 "SELECT coalesce(sum(length(data)), 0),"
                                 " coalesce(sum(CASE WHEN tbl = ?1 THEN 0 ELSE rows END), 0),"
                                 " coalesce(max(seq), 0) FROM spool");
        !st)
      return st;
    // The agents_seen rows are left out of the sum, just as SpoolBatches does not add them and
    // ShipTable does not take them off.
    sums.Int(1, kAgentsSeen);
    if (sums.Next(&err)) {
      spool_bytes_ = static_cast<uint64_t>(sums.ColInt(0));
      spooled_rows_ = static_cast<uint64_t>(sums.ColInt(1));
      next_seq_ = std::max(next_seq_, sums.ColInt(2) + 1);
    }
    sums.Done();
    if (!err) return err;
  }
  // Runs for a new spool. The loop repeats in the rare case of a zero, which would read as "not
  // chosen" at the next start.
  if (collector_id_ == 0) {
    std::random_device rd;
    while (collector_id_ == 0) collector_id_ = (uint64_t{rd()} << 32) ^ rd();
    Stmt put;
    if (Status st = put.Prepare(spool_, "INSERT INTO spool_meta VALUES('collector', ?1)"); !st) return st;
    // SQLite integers are signed, so 64-bit ids are stored through AsInt and read back through
    // AsUint.
    if (Status st = put.Int(1, sqlite::AsInt(collector_id_)).Run(); !st) return st;
  }
  auto w = std::make_unique<Statements>();
  // The running totals keep the newest value per host and name: with ts 100 stored, a row of ts 99
  // changes nothing, and one of ts 100 or later replaces it. read_blocks returns ascending
  // sequence numbers, on which ShipTable relies.
  const std::pair<Stmt*, const char*> prep[] = {
      {&w->begin, "BEGIN IMMEDIATE"},
      {&w->commit, "COMMIT"},
      {&w->rollback, "ROLLBACK"},
      {&w->put_block, "INSERT INTO spool VALUES(?1, ?2, ?3, ?4, ?5, 0, ?6)"},
      {&w->put_running,
       "INSERT INTO running VALUES(?1, ?2, ?3, ?4) ON CONFLICT(host, name) DO UPDATE SET ts = excluded.ts,"
       " value = excluded.value WHERE excluded.ts >= ts"},
      {&w->set_meta,
       "INSERT INTO spool_meta VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
      {&w->read_blocks,
       "SELECT seq, min_ts, max_ts, rows, tried, data FROM spool WHERE tbl = ?1 ORDER BY seq"},
      {&w->mark_tried, "UPDATE spool SET tried = 1 WHERE tbl = ?1 AND seq <= ?2 AND tried = 0"},
      {&w->del_upto, "DELETE FROM spool WHERE tbl = ?1 AND seq <= ?2"},
      {&w->del_one, "DELETE FROM spool WHERE tbl = ?1 AND seq = ?2"},
      {&w->running_all, "SELECT host, name, ts, value FROM running"},
  };
  for (const auto& [stmt, sql] : prep) {
    if (Status st = stmt->Prepare(spool_, sql); !st)
      return Err("spool " + path + ": " + st.error().message());
  }
  // Handed over once all statements are prepared, so stmts_ is either null or complete.
  stmts_ = std::move(w);
  return {};
}

// Waits for one batch, then takes what else is queued, up to 256 in all, and writes them as one
// hand-over. Under load this makes fewer commits and larger blocks.
void ClickHouseStore::SpoolLoop() {
  std::vector<Batch> pending;
  for (;;) {
    Batch first;
    // The one-second limit just leads round the loop again when nothing came.
    const TakeStatus st = queue_.TakeFor(first, std::chrono::seconds(1));
    if (st == TakeStatus::kClosed) break;
    if (st != TakeStatus::kValue) continue;
    pending.push_back(std::move(first));
    Batch more;
    while (pending.size() < 256 && queue_.TryTake(more) == TakeStatus::kValue)
      pending.push_back(std::move(more));
    SpoolBatches(pending);
    // Callbacks run after the write attempt whether it succeeded or not: done means that the batch
    // has been dealt with, not that its rows are stored.
    for (Batch& b : pending) {
      if (b.done) b.done();
    }
    pending.clear();
  }
}

// Encodes the batches into one block per table and commits them with the running totals in one
// transaction. Encoding happens before the lock is taken, so the shipper is not held up by it.
void ClickHouseStore::SpoolBatches(std::vector<Batch>& pending) {
  Shipment s;
  // Shared by all blocks of this hand-over. next_seq_ moves on after a successful commit, so a
  // failed hand-over leaves the number to the next one, nothing having been stored under it.
  const int64_t seq = next_seq_;
  std::map<uint64_t, uint32_t> hosts;  // host -> first second heard in this hand-over
  // Appends rows to their table's block with the collector and seq columns, and tracks the block's
  // range of seconds, which ShipTable later uses to narrow its search.
  auto encode_all = [&]<class Row>(const std::vector<Row>& rows, Table t) {
    for (const Row& r : rows) {
      Encode(s.w[t], r);
      s.w[t].U64(collector_id_);
      s.w[t].U64(static_cast<uint64_t>(seq));
      // The minimum starts at zero, which would win every comparison, so the first row sets it
      // outright. Rows of ts 130 and 125 give 125 here and 130 as the maximum.
      s.min_ts[t] = s.rows[t] == 0 ? r.ts : std::min(s.min_ts[t], r.ts);
      s.max_ts[t] = std::max(s.max_ts[t], r.ts);
      ++s.rows[t];
      ++s.total_rows;
      // Checked at compile time: row types without a host, such as digests, skip this part.
      if constexpr (requires { r.host; }) {
        auto [it, fresh] = hosts.emplace(r.host, r.ts);
        if (!fresh) it->second = std::min(it->second, r.ts);
      }
    }
  };
  size_t running = 0;
  for (const Batch& b : pending) {
    encode_all(b.families, kFamSec);
    encode_all(b.verbs, kVerbSec);
    encode_all(b.totals, kTotalSec);
    encode_all(b.others, kOtherSec);
    encode_all(b.digests, kFamilies);
    encode_all(b.samples, kSamples);
    encode_all(b.events, kEvents);
    encode_all(b.checkins, kCheckins);
    encode_all(b.features, kFeatures);
    encode_all(b.configs, kConfigs);
    running += b.running.size();
  }
  // One agents_seen row per host and hand-over, at the earliest second heard from it. Agents takes
  // its first-seen time from these.
  for (const auto& [host, ts] : hosts) {
    RowBinaryWriter& w = s.w[kAgentsSeen];
    w.U32(ts);
    w.U64(host);
    // The name of the machine the collector runs on, as gethostname gives it.
    w.Str(hostname_);
    w.U64(collector_id_);
    w.U64(static_cast<uint64_t>(seq));
    s.min_ts[kAgentsSeen] = s.rows[kAgentsSeen] == 0 ? ts : std::min(s.min_ts[kAgentsSeen], ts);
    s.max_ts[kAgentsSeen] = std::max(s.max_ts[kAgentsSeen], ts);
    ++s.rows[kAgentsSeen];
  }
  const size_t bytes = s.bytes();
  // A hand-over that would pass the cap is refused whole, not in part. With 900 bytes held and a
  // cap of 1000, 100 more fit exactly and 150 do not. Bytes are given back as ShipTable deletes
  // blocks.
  const bool overflow = s.total_rows > 0 && spool_bytes_.load() + bytes > options_.max_bytes;
  if (overflow) {
    overflow_rows_ += s.total_rows;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_overflow_log_ > std::chrono::seconds(10)) {
      last_overflow_log_ = now;
      log::Warnf(
          "store: the spool %s is full (%d bytes, cap %d) while ClickHouse does not take rows: %d rows lost "
          "(%d so far)",
          options_.path, spool_bytes_.load(), options_.max_bytes, s.total_rows, overflow_rows_.load());
    }
  }
  // Running totals are written even on overflow: they replace rows by key rather than pile up, so
  // the cap does not apply to them.
  if (running == 0 && (s.total_rows == 0 || overflow)) return;
  // Held to the end of the function, past the counter updates. The shipper therefore cannot read
  // and subtract a block before it has been added to the counters.
  std::lock_guard<std::mutex> lock(spool_mu_);
  Statements& w = *stmts_;
  // Blocks, next sequence number and running totals commit together, so that after a crash they
  // all stem from the same hand-over.
  auto body = [&]() -> Status {
    if (Status st = w.begin.Run(); !st) return st;
    if (!overflow) {
      for (int t = 0; t < kTableCount; ++t) {
        if (s.rows[t] == 0) continue;
        if (Status st = w.put_block.Int(1, seq)
                            .Int(2, t)
                            .Int(3, s.min_ts[t])
                            .Int(4, s.max_ts[t])
                            .Int(5, static_cast<int64_t>(s.rows[t]))
                            .Blob(6, s.w[t].data())
                            .Run();
            !st)
          return st;
      }
      // Stored with the blocks it follows, so that a restart does not give out a number already
      // used.
      if (Status st = w.set_meta.Text(1, "next_seq").Int(2, seq + 1).Run(); !st) return st;
    }
    for (const Batch& b : pending) {
      for (const RunningRow& r : b.running) {
        if (Status st = w.put_running.Int(1, sqlite::AsInt(r.host))
                            .Text(2, r.name)
                            .Int(3, r.ts)
                            .Real(4, r.value)
                            .Run();
            !st)
          return st;
      }
    }
    return w.commit.Run();
  };
  // The rollback's own result is ignored: BEGIN may be what failed, and then there is no
  // transaction to undo.
  if (Status st = body(); !st) {
    (void)w.rollback.Run();
    // Counts batches, while the log line below gives rows.
    write_errors_ += pending.size();
    log::Warnf("store: cannot write %d rows to the spool %s: %s; these rows are lost, receiving goes on",
               s.total_rows, options_.path, st.error().message());
    return;
  }
  if (!overflow) {
    next_seq_ = seq + 1;
    spool_bytes_ += bytes;
    spooled_rows_ += s.total_rows;
    rows_ += s.total_rows;
  }
  batches_ += pending.size();
  ship_cv_.notify_all();
}

// ---- The shipper -------------------------------------------------------------

void ClickHouseStore::LogShipError(const Status& why) {
  ++ship_errors_;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ship_log_ > std::chrono::seconds(10)) {
    last_ship_log_ = now;
    log::Warnf("store: ClickHouse at %s does not take rows: %s; %d rows wait in the spool", target_.base_url,
               why.error().message(), spooled_rows_.load());
  }
}

// Runs a pass at once, then one per ship_every, and a last one after Close asks for the stop.
void ClickHouseStore::ShipLoop() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      // The lock covers just the wait. Holding it during a pass would block Close for as long as
      // ClickHouse takes to answer.
      std::unique_lock<std::mutex> lock(ship_mu_);
      // Only stopping_ ends the wait early; a plain notification does not, so rows gather until
      // the deadline and go out in larger INSERTs.
      ship_cv_.wait_until(lock, next, [&] { return stopping_; });
      if (stopping_) break;
    }
    // Measured from the start of the pass. A pass that lasts longer than ship_every is followed by
    // the next without a pause.
    next = std::chrono::steady_clock::now() + options_.ship_every;
    (void)ShipOnce();
  }
  // What was spooled last goes out once more, if ClickHouse takes it now;
  // the rest waits in the spool for the next start.
  (void)ShipOnce();
}

// The first table that fails ends the pass; its blocks and those of later tables stay in the spool
// for the next one.
bool ClickHouseStore::ShipOnce() {
  if (!schema_ready_) {
    // Done here rather than at opening, so that the collector starts and spools even while
    // ClickHouse cannot be reached. It is tried again on each pass until it succeeds once.
    if (Status st = EnsureSchema(); !st) {
      LogShipError(st);
      return false;
    }
    schema_ready_ = true;
  }
  for (int t = 0; t < kTableCount; ++t) {
    if (Status st = ShipTable(t); !st) {
      LogShipError(st);
      return false;
    }
  }
  if (std::chrono::steady_clock::now() - last_retention_ > std::chrono::seconds(60)) {
    // Set before the attempt, so that a failing retention is retried after a minute and not on
    // every pass. Its failure is logged but does not make the pass count as refused.
    last_retention_ = std::chrono::steady_clock::now();
    if (Status st = ApplyRetention(); !st)
      log::Warnf("store: retention in ClickHouse failed: %s", st.error().message());
  }
  return true;
}

// Sends a table's oldest blocks in up to one INSERT: read them, ask ClickHouse about those tried
// before, mark all as tried, send, delete. The lock is released around each request so that the
// spool task can go on writing.
Status ClickHouseStore::ShipTable(int t) {
  // One INSERT of at most this much, sent as one block.
  constexpr size_t kMaxInsert = 64u << 20;
  constexpr int64_t kMaxRows = 1'000'000;
  std::vector<Spooled> blocks;
  {
    std::lock_guard<std::mutex> lock(spool_mu_);
    Stmt& q = stmts_->read_blocks;
    q.Int(1, t);
    Status err;
    size_t bytes = 0;
    int64_t rows = 0;
    // The limits are tested before the next block is read, so the last one may pass them: three
    // blocks of 40 MiB give an INSERT of 80. This also lets a single block larger than the limit
    // go out.
    while (bytes < kMaxInsert && rows < kMaxRows && q.Next(&err)) {
      Spooled b;
      b.seq = q.ColInt(0);
      b.min_ts = static_cast<uint32_t>(q.ColInt(1));
      b.max_ts = static_cast<uint32_t>(q.ColInt(2));
      b.rows = q.ColInt(3);
      b.tried = q.ColInt(4) != 0;
      b.data = q.ColBlob(5);
      bytes += b.data.size();
      rows += b.rows;
      blocks.push_back(std::move(b));
    }
    q.Done();
    if (!err) return err;
  }
  if (blocks.empty()) return {};
  const char* table = kTables[t].name;
  // Blocks sent before without an answer: which of them the table holds
  // (sequence number -> rows found).
  std::map<int64_t, uint64_t> present;
  int64_t lo = 0, hi = 0;
  uint32_t ts_lo = UINT32_MAX, ts_hi = 0;
  for (const Spooled& b : blocks) {
    if (!b.tried) continue;
    // Blocks arrive in ascending order, so the first tried one sets the low end and the last one
    // the high end. Zero serves as "none" because numbers start at 1.
    if (lo == 0) lo = b.seq;
    hi = b.seq;
    ts_lo = std::min(ts_lo, b.min_ts);
    ts_hi = std::max(ts_hi, b.max_ts);
  }
  if (lo != 0) {
    // The bounds on ts spare ClickHouse from looking through partitions that cannot hold these
    // blocks. The collector id is needed because other collectors use the same sequence numbers.
    auto r = Select("SELECT seq, count() FROM " + T(table) + " WHERE ts >= " + N(ts_lo) +
                    " AND ts <= " + N(ts_hi) + " AND collector = " + U(collector_id_) +
                    " AND seq >= " + N(lo) + " AND seq <= " + N(hi) + " GROUP BY seq");
    if (!r) return r.error();
    RowBinaryReader rd(*r);
    while (!rd.done()) {
      const auto seq = static_cast<int64_t>(rd.U64());
      present[seq] = rd.U64();
    }
    if (!rd.ok())
      return Err("ClickHouse's answer on the sequence numbers of " + std::string(table) + " is malformed");
  }
  std::string body;
  int64_t rows = 0, present_rows = 0;
  size_t bytes = 0;
  for (const Spooled& b : blocks) {
    // Blocks already present count as well, since they are deleted from the spool with the rest.
    bytes += b.data.size();
    // A block found in the table is left out of the body but still falls under the delete below,
    // which finishes the attempt whose answer was lost.
    if (auto p = present.find(b.seq); p != present.end()) {
      // A block whose rows span two partitions is written as two parts:
      // one of them may be all that arrived. Its other rows are lost rather
      // than the block counted twice (tables that replace rows by their key
      // hold fewer rows once merged, and are whole).
      if (p->second < static_cast<uint64_t>(b.rows) &&
          std::string_view(kTables[t].engine).substr(0, 9) == "MergeTree") {
        log::Warnf(
            "store: ClickHouse holds %d of the %d rows of block %d of %s (the collector ended while it was "
            "written); the rest are lost",
            p->second, b.rows, b.seq, table);
      }
      present_rows += b.rows;
      continue;
    }
    body += b.data;
    rows += b.rows;
  }
  // Marking and deleting by "up to this number" is right because the blocks read are the lowest of
  // this table, and those the spool task adds meanwhile have higher numbers.
  const int64_t last = blocks.back().seq;
  {
    // Has to be committed before the INSERT leaves. If the process ended or the answer were lost
    // in between without the mark, the next pass would send the blocks again and their rows would
    // count twice.
    std::lock_guard<std::mutex> lock(spool_mu_);
    if (Status st = stmts_->mark_tried.Int(1, t).Int(2, last).Run(); !st) return st;
  }
  // Empty when every block turned out to be in the table already.
  if (!body.empty()) {
    auto r = Send(std::string("INSERT INTO ") + T(table) + " FORMAT RowBinary", &body);
    // The outcome is unknown after a timeout, so the blocks stay, now marked as tried, and the
    // next pass asks about them.
    if (!r) return r.error();
  }
  {
    // If this delete fails, nothing is counted twice: the blocks are marked, and the next pass
    // finds them in the table.
    std::lock_guard<std::mutex> lock(spool_mu_);
    if (Status st = stmts_->del_upto.Int(1, t).Int(2, last).Run(); !st) return st;
  }
  // The min keeps the unsigned counter from wrapping round below zero.
  spool_bytes_ -= std::min<uint64_t>(spool_bytes_.load(), bytes);
  // The hosts heard are bookkeeping of the spool, not rows handed over.
  if (t != kAgentsSeen) {
    spooled_rows_ -= std::min<uint64_t>(spooled_rows_.load(), static_cast<uint64_t>(rows + present_rows));
  }
  return {};
}

// Drops whole partitions whose every second is past its retention, which is far cheaper than
// deleting rows. Hourly partitions follow seconds_retention, daily ones, the roll-ups among them,
// follow retention.
Status ClickHouseStore::ApplyRetention() {
  auto r = Select("SELECT table, partition FROM system.parts WHERE database = '" + target_.database +
                  "' AND active GROUP BY table, partition");
  if (!r) return r.error();
  const int64_t now = Now();
  RowBinaryReader rd(*r);
  std::map<std::string, Partition> kinds;
  for (const TableDef& t : kTables) kinds[t.name] = t.partition;
  for (const MinuteDef& m : kMinutes) kinds[m.name] = Partition::kDay;
  kinds["other_min"] = Partition::kDay;
  while (!rd.done()) {
    const std::string table = rd.Str();
    const std::string partition = rd.Str();
    if (!rd.ok()) return Err("malformed answer on the partitions");
    auto kind = kinds.find(table);
    // Tables this code did not define and tables without time partitions are left alone.
    if (kind == kinds.end() || kind->second == Partition::kNone) continue;
    int64_t p = 0;
    // The partition comes as text; anything that is not a plain number is skipped before stoll,
    // which would throw on it.
    if (partition.empty() ||
        !std::all_of(partition.begin(), partition.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    p = std::stoll(partition);
    const bool hour = kind->second == Partition::kHour;
    // The first second after the partition. Hourly partition 500000 ends at 1800003600; with 7200
    // seconds to keep, it is dropped once now reaches 1800010800.
    const int64_t end = (p + 1) * (hour ? 3600 : 86400);
    const int64_t keep = hour ? options_.seconds_retention.count() : options_.retention.count();
    if (end > now - keep) continue;
    if (auto d = Send("ALTER TABLE " + T(table.c_str()) + " DROP PARTITION " + N(p), nullptr); !d)
      return d.error();
  }
  return {};
}

// ---- Reads -------------------------------------------------------------------

// Which rows answer a range: minute rows in [m_lo, m_hi), second rows in
// [from, m_lo) and [m_hi, to]; where seconds are past their retention, the
// whole minute answers. The minutes are filled as rows arrive.
struct Plan {
  // All in seconds, with from and to inclusive and m_hi exclusive. m_lo and m_hi may be equal, and
  // then no minute rows are read.
  int64_t from, to, m_lo, m_hi;
};

// Ranges longer than this are answered by whole minutes alone: at a fleet's
// size the seconds of a partial minute are a million rows each.
constexpr int64_t kLongestSecondsRange = 900;

// seconds_from is the oldest second still kept. With all seconds kept, 130 to 309 gives m_lo 180
// and m_hi 300: seconds 130 to 179 and 300 to 309, and the minutes 180 and 240 between them. No
// second is counted in both parts.
Plan PlanRange(Range r, int64_t seconds_from) {
  Plan p{r.from, r.to, 0, 0};
  // The range widens to whole minutes: 130 to 1200 becomes 120 to 1259, with m_lo 120 and m_hi
  // 1260, which leaves both second parts empty. The answer may thus cover up to 59 seconds more at
  // either end.
  if (p.to - p.from + 1 > kLongestSecondsRange) {
    p.m_lo = FloorMinute(p.from);
    p.m_hi = (p.to + 1 + 59) / 60 * 60;
    p.from = p.m_lo;
    p.to = p.m_hi - 1;
    return p;
  }
  // Past the seconds' retention the start rounds down, so that its whole minute answers; otherwise
  // it rounds up and single seconds fill the gap.
  p.m_lo = p.from < seconds_from ? FloorMinute(p.from) : (p.from + 59) / 60 * 60;
  // The same choice at the end. For to 309 and seconds_from 305, minute 300 is partly gone, so
  // m_hi becomes 360 and the minute row answers.
  p.m_hi = FloorMinute(p.to + 1) < seconds_from ? (p.to + 1 + 59) / 60 * 60 : FloorMinute(p.to + 1);
  // For a range inside one minute, such as 130 to 140, m_lo would be 180; it is pulled back to 141
  // and the next line raises m_hi to 141 as well. The first seconds part then covers the whole
  // range and the second is empty.
  if (p.m_lo > p.to + 1 && p.from >= seconds_from) p.m_lo = p.to + 1;
  if (p.m_hi < p.m_lo) p.m_hi = p.m_lo;
  return p;
}

// Whether a series of the range goes by seconds (else by minutes).
bool SecondsSeries(Range r, int64_t seconds_from) {
  // The whole series has one step, unlike the mixed plan above: 900 seconds still go by seconds,
  // 901 go by minutes, and so does a range that starts before the kept seconds.
  return r.from >= seconds_from && static_cast<int64_t>(r.to) - r.from + 1 <= kLongestSecondsRange;
}

// Starts with AND, so it must follow another condition; without a host it adds nothing and the
// query spans the fleet.
std::string HostIs(std::optional<uint64_t> host) { return host ? " AND host = " + U(*host) : ""; }

// The outer parentheses matter: callers append the host condition with AND, which would otherwise
// bind to the second part alone.
std::string SecondsIn(const Plan& p) {
  return " ((ts >= " + N(p.from) + " AND ts < " + N(p.m_lo) + ") OR (ts >= " + N(p.m_hi) +
         " AND ts <= " + N(p.to) + "))";
}
std::string MinutesIn(const Plan& p) { return " minute >= " + N(p.m_lo) + " AND minute < " + N(p.m_hi); }

}  // namespace

// Adds the minute states and the seconds at the edges of the plan: counts and times are summed,
// p99 is the largest seen. When nothing matches, the aggregate still answers one row, and the cell
// is zero.
Result<Cell> ClickHouseStore::Total(const Plan& p, std::optional<uint64_t> host) {
  const std::string hq = HostIs(host);
  auto res = Select(
      "SELECT sum(c), sum(t), max(q) FROM (SELECT sumMerge(count) AS c, sumMerge(time_us) AS t,"
      " maxMerge(p99_us) AS q FROM " +
      T("total_min") + " WHERE" + MinutesIn(p) + hq +
      " UNION ALL SELECT sum(count) AS c, sum(time_us) AS t, max(p99_us) AS q FROM " + T("total_sec") +
      " WHERE" + SecondsIn(p) + hq + ")");
  if (!res) return res.error();
  RowBinaryReader rd(*res);
  Cell c;
  // A braced list is evaluated from left to right, so the three reads follow the column order. The
  // same form is used for the other cells below.
  if (!rd.done()) c = {rd.F64(), rd.F64(), rd.F64()};
  if (!rd.ok()) return Err("malformed answer from ClickHouse");
  return c;
}

// Ranks families by their total time over the range, then fetches verb and digest for those on the
// list. out.total comes from the totals tables, so it also covers families beyond the limit.
Result<TopAnswer> ClickHouseStore::Top(Range r, int limit, std::optional<uint64_t> host) {
  const int64_t seconds_from = static_cast<int64_t>(Now()) - options_.seconds_retention.count();
  const Plan p = PlanRange(r, seconds_from);
  TopAnswer out;
  out.range = r;
  const std::string hq = HostIs(host);
  auto total = Total(p, host);
  if (!total) return total.error();
  out.total = *total;
  // Without a host the fleet roll-up serves, already combined over hosts; with one, the table that
  // keeps hosts is needed.
  const std::string minutes =
      host ? "SELECT id, sumMerge(count) AS c, sumMerge(time_us) AS t, maxMerge(p99_us) AS q FROM " +
                 T("fam_min") + " WHERE" + MinutesIn(p) + hq + " GROUP BY id"
           : "SELECT id, sumMerge(count) AS c, sumMerge(time_us) AS t, maxMerge(p99_us) AS q FROM " +
                 T("fam_fleet_min") + " WHERE" + MinutesIn(p) + " GROUP BY id";
  // Both parts are added up before ordering and limiting, as a family's rank is known only from
  // the sum. ts_ is the summed time, not a timestamp; equal times are ordered by id, so the list
  // is stable.
  auto res = Select("SELECT id, sum(c) AS cs, sum(t) AS ts_, max(q) AS qs FROM (" + minutes +
                    " UNION ALL SELECT id, sum(count) AS c, sum(time_us) AS t, max(p99_us) AS q FROM " +
                    T("fam_sec") + " WHERE" + SecondsIn(p) + hq +
                    " GROUP BY id) GROUP BY id ORDER BY ts_ DESC, id LIMIT " + N(limit));
  if (!res) return res.error();
  RowBinaryReader rd(*res);
  std::string ids;
  while (!rd.done()) {
    TopFamily f;
    f.id = rd.U64();
    f.cell = {rd.F64(), rd.F64(), rd.F64()};
    if (!rd.ok()) return Err("malformed answer from ClickHouse");
    ids += (ids.empty() ? "" : ", ") + U(f.id);
    out.families.push_back(std::move(f));
  }
  // Skipped for an empty list, since IN () would be an invalid query.
  if (!ids.empty()) {
    // Until ClickHouse merges the parts, families can hold several rows for an id; any() with
    // GROUP BY brings them down to one.
    auto names = Select("SELECT id, any(verb), any(digest) FROM " + T("families") + " WHERE id IN (" + ids +
                        ") GROUP BY id");
    if (!names) return names.error();
    std::map<uint64_t, std::pair<std::string, std::string>> by_id;
    RowBinaryReader nd(*names);
    while (!nd.done()) {
      const uint64_t id = nd.U64();
      std::string verb = nd.Str();
      std::string digest = nd.Str();
      by_id[id] = {std::move(verb), std::move(digest)};
    }
    if (!nd.ok()) return Err("malformed answer from ClickHouse");
    for (TopFamily& f : out.families) {
      // Filled in by id, which keeps the ranking. A family whose digest has not arrived stays
      // listed with empty verb and digest.
      if (auto it = by_id.find(f.id); it != by_id.end()) {
        f.verb = it->second.first;
        f.digest = it->second.second;
      }
    }
  }
  return out;
}

// One point per second or per minute, for one family or for the totals, added up over the hosts
// asked for. Steps without rows give no point; they are not filled with zeros.
Result<SeriesAnswer> ClickHouseStore::Series(Range r, std::optional<uint64_t> id,
                                             std::optional<uint64_t> host) {
  const int64_t seconds_from = static_cast<int64_t>(Now()) - options_.seconds_retention.count();
  const bool seconds = SecondsSeries(r, seconds_from);
  const std::string hq = HostIs(host);
  const std::string idq = id ? " AND id = " + U(*id) : "";
  std::string sql;
  if (seconds) {
    sql = "SELECT toInt64(ts) AS s, sum(count), sum(time_us), max(p99_us) FROM " +
          T(id ? "fam_sec" : "total_sec") + " WHERE ts >= " + N(r.from) + " AND ts <= " + N(r.to) + idq + hq +
          " GROUP BY s ORDER BY s";
  } else {
    // Three roll-ups cover the four cases: a family on one host, a family over the fleet, and the
    // totals with or without a host.
    const char* table = id ? (host ? "fam_min" : "fam_fleet_min") : "total_min";
    // The first minute is included whole: a range from 130 starts with the point at 120, which
    // also counts the seconds 120 to 129.
    sql = "SELECT toInt64(minute) AS s, sumMerge(count), sumMerge(time_us), maxMerge(p99_us) FROM " +
          T(table) + " WHERE minute >= " + N(FloorMinute(r.from)) + " AND minute <= " + N(r.to) + idq + hq +
          " GROUP BY s ORDER BY s";
  }
  auto res = Select(sql);
  if (!res) return res.error();
  SeriesAnswer out;
  out.step = seconds ? 1 : 60;
  RowBinaryReader rd(*res);
  while (!rd.done()) {
    SeriesPoint pt;
    pt.ts = rd.I64();
    pt.cell = {rd.F64(), rd.F64(), rd.F64()};
    out.points.push_back(pt);
  }
  if (!rd.ok()) return Err("malformed answer from ClickHouse");
  return out;
}

// Gathers the digest and up to 20 of the latest samples. An empty optional means that nothing is
// known of the id, as opposed to an error.
Result<std::optional<FamilyAnswer>> ClickHouseStore::Family(uint64_t id) {
  FamilyAnswer out;
  out.id = id;
  bool known = false;
  {
    auto res =
        Select("SELECT any(verb), any(digest), count() FROM " + T("families") + " WHERE id = " + U(id));
    if (!res) return res.error();
    RowBinaryReader rd(*res);
    if (!rd.done()) {
      out.verb = rd.Str();
      out.digest = rd.Str();
      // The aggregate answers a row even for an unknown id, with empty strings, so the count is
      // what tells.
      known = rd.U64() > 0;
    }
    if (!rd.ok()) return Err("malformed answer from ClickHouse");
  }
  {
    auto res = Select("SELECT toInt64(ts), host, duration_us, text FROM " + T("samples") +
                      " WHERE id = " + U(id) + " ORDER BY ts DESC LIMIT 20");
    if (!res) return res.error();
    RowBinaryReader rd(*res);
    while (!rd.done()) {
      FamilySample s;
      s.ts = rd.I64();
      s.host = rd.U64();
      s.duration_us = rd.F64();
      s.text = rd.Str();
      out.samples.push_back(std::move(s));
    }
    if (!rd.ok()) return Err("malformed answer from ClickHouse");
  }
  // Metrics may arrive without a digest or sample. Such a family still exists if the fleet roll-up
  // has a row for it, and LIMIT 1 lets the search end at the first one found.
  if (!known && out.samples.empty()) {
    auto res = Select("SELECT count() FROM (SELECT 1 FROM " + T("fam_fleet_min") + " WHERE id = " + U(id) +
                      " LIMIT 1)");
    if (!res) return res.error();
    RowBinaryReader rd(*res);
    if (rd.U64() == 0) return std::optional<FamilyAnswer>();
  }
  return std::optional<FamilyAnswer>(std::move(out));
}

// One value per host, name and type over the range. Both the sum and the last value are fetched,
// and the type decides below which is used.
Result<CaptureAnswer> ClickHouseStore::Capture(Range r, std::optional<uint64_t> host) {
  const int64_t seconds_from = static_cast<int64_t>(Now()) - options_.seconds_retention.count();
  const Plan p = PlanRange(r, seconds_from);
  const std::string hq = HostIs(host);
  // lt is the time by which the later part wins. A minute's start is enough for that, because the
  // plan's seconds lie entirely before or after its minutes.
  auto res = Select(
      "SELECT host, name, type, sum(s), argMax(l, lt), max(lt) AS m FROM ("
      " SELECT host, name, type, sumMerge(sum) AS s, argMaxMerge(last) AS l, max(minute) AS lt FROM " +
      T("other_min") + " WHERE" + MinutesIn(p) + hq +
      " GROUP BY host, name, type"
      " UNION ALL SELECT host, name, type, sum(value) AS s, argMax(value, ts) AS l, max(ts) AS lt FROM " +
      T("other_sec") + " WHERE" + SecondsIn(p) + hq +
      " GROUP BY host, name, type) GROUP BY host, name, type ORDER BY name, host");
  if (!res) return res.error();
  CaptureAnswer out;
  RowBinaryReader rd(*res);
  while (!rd.done()) {
    CaptureMetric m;
    m.host = rd.U64();
    m.name = rd.Str();
    m.type = rd.U8();
    // Separate declarators are evaluated in order, so sum is read first. The UInt32 after them is
    // the time m; it is read and thrown away to keep the reader aligned with the next row.
    const double sum = rd.F64(), last = rd.F64();
    (void)rd.U32();
    // A 'g' metric is a level, for which adding up seconds means nothing, so its last value is
    // taken; other types are summed.
    m.value = m.type == 'g' ? last : sum;
    out.metrics.push_back(std::move(m));
  }
  if (!rd.ok()) return Err("malformed answer from ClickHouse");
  return out;
}

// Same plan and same total as Top, so that shares worked out from either agree. At most 1000 verbs
// come back, by time spent.
Result<VerbsAnswer> ClickHouseStore::Verbs(Range r, std::optional<uint64_t> host) {
  const int64_t seconds_from = static_cast<int64_t>(Now()) - options_.seconds_retention.count();
  const Plan p = PlanRange(r, seconds_from);
  auto total = Total(p, host);  // as the top list has it
  if (!total) return total.error();
  const std::string hq = HostIs(host);
  auto res = Select(
      "SELECT verb, sum(c) AS cs, sum(t) AS ts_, max(q) AS qs FROM ("
      " SELECT verb, sumMerge(count) AS c, sumMerge(time_us) AS t, maxMerge(p99_us) AS q FROM " +
      T("verb_min") + " WHERE" + MinutesIn(p) + hq +
      " GROUP BY verb UNION ALL SELECT verb, sum(count) AS c, sum(time_us) AS t, max(p99_us) AS q FROM " +
      T("verb_sec") + " WHERE" + SecondsIn(p) + hq +
      " GROUP BY verb) GROUP BY verb ORDER BY ts_ DESC, verb LIMIT 1000");
  if (!res) return res.error();
  VerbsAnswer out;
  out.range = r;
  out.total = *total;
  RowBinaryReader rd(*res);
  while (!rd.done()) {
    VerbRowAnswer v;
    v.verb = rd.Str();
    v.cell = {rd.F64(), rd.F64(), rd.F64()};
    out.verbs.push_back(std::move(v));
  }
  if (!rd.ok()) return Err("malformed answer from ClickHouse");
  return out;
}

// One series per metric name that matches the pattern, combined over the hosts asked for.
Result<MetricSeriesAnswer> ClickHouseStore::OtherSeries(Range r, const std::string& pattern,
                                                        std::optional<uint64_t> host) {
  // The pattern is one of the page's fixed name patterns ('*' for any
  // characters); anything else is refused rather than put into SQL text.
  std::string like;
  // Builds the LIKE text: "host.verbs.*" becomes "host.verbs.%". The accepted characters include
  // no quote, so the result can stand inside a quoted literal.
  for (char c : pattern) {
    if (c == '*') {
      like += '%';
    } else if (c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9')) {
      like += c;
    } else if (c == '_') {
      like += "\\\\_";  // \\_ in the literal: an underscore itself, not any character
    } else {
      return Err("a metric name pattern takes letters, digits, '.', '-', '_' and '*' only");
    }
  }
  const int64_t seconds_from = static_cast<int64_t>(Now()) - options_.seconds_retention.count();
  const bool seconds = SecondsSeries(r, seconds_from);
  const std::string hq = HostIs(host);
  std::string sql;
  if (seconds) {
    // At one-second steps the values of all hosts are summed for every type, levels included.
    sql = "SELECT name, any(type), toInt64(ts) AS s, sum(value) FROM " + T("other_sec") +
          " WHERE ts >= " + N(r.from) + " AND ts <= " + N(r.to) + " AND name LIKE '" + like + "'" + hq +
          " GROUP BY name, s ORDER BY name, s";
  } else {
    // A level's minute is its largest value summed over hosts: each host's
    // largest first, then their sum.
    sql =
        "SELECT name, any(t), m, sum(v) FROM (SELECT name, any(type) AS t, toInt64(minute) AS m, host,"
        " if(any(type) = 103, maxMerge(max), sumMerge(sum)) AS v FROM " +
        T("other_min") + " WHERE minute >= " + N(FloorMinute(r.from)) + " AND minute <= " + N(r.to) +
        " AND name LIKE '" + like + "'" + hq + " GROUP BY name, m, host) GROUP BY name, m ORDER BY name, m";
  }
  auto res = Select(sql);
  if (!res) return res.error();
  MetricSeriesAnswer out;
  out.step = seconds ? 1 : 60;
  RowBinaryReader rd(*res);
  while (!rd.done()) {
    std::string name = rd.Str();
    const uint8_t type = rd.U8();
    const int64_t ts = rd.I64();
    const double value = rd.F64();
    // Checked before the row is used, so that a truncated answer adds no half-read point; the
    // check after the loop turns it into an error.
    if (!rd.ok()) break;
    // Rows come ordered by name, so a change of name starts a new series, and points land in order
    // of time.
    if (out.series.empty() || out.series.back().name != name)
      out.series.push_back({std::move(name), type, {}});
    out.series.back().points.push_back({ts, value});
  }
  if (!rd.ok()) return Err("malformed answer from ClickHouse");
  return out;
}

// Joins two sources by host: agents_seen gives the first second heard and a host name, checkins
// gives version, last check-in and their number. A host found in one of them alone is still
// listed, its other fields left at their defaults.
Result<AgentsAnswer> ClickHouseStore::Agents() {
  std::map<uint64_t, AgentInfo> by_host;
  {
    auto res = Select("SELECT host, toInt64(min(ts)), argMax(hostname, ts) FROM " + T("agents_seen") +
                      " GROUP BY host");
    if (!res) return res.error();
    RowBinaryReader rd(*res);
    while (!rd.done()) {
      AgentInfo a;
      a.host = rd.U64();
      a.first_seen = rd.I64();
      a.hostname = rd.Str();
      by_host[a.host] = std::move(a);
    }
    if (!rd.ok()) return Err("malformed answer from ClickHouse");
  }
  {
    auto res = Select(
        "SELECT host, argMax(version, ts), toInt64(min(ts)), toInt64(max(ts)), toInt64(count()) FROM " +
        T("checkins") + " GROUP BY host");
    if (!res) return res.error();
    RowBinaryReader rd(*res);
    while (!rd.done()) {
      const uint64_t host = rd.U64();
      // Creates the entry if the host has checked in but has no agents_seen row.
      AgentInfo& a = by_host[host];
      a.host = host;
      a.version = rd.Str();
      const int64_t first = rd.I64();
      // Zero stands for "not heard yet" and must not win as the minimum. With 500 from agents_seen
      // and 450 here, the result is 450.
      a.first_seen = a.first_seen == 0 ? first : std::min(a.first_seen, first);
      a.last_checkin = rd.I64();
      a.checkins = rd.I64();
    }
    if (!rd.ok()) return Err("malformed answer from ClickHouse");
  }
  AgentsAnswer out;
  // The map's order carries over, so agents are listed by ascending host id.
  for (auto& [host, a] : by_host) out.agents.push_back(std::move(a));
  return out;
}

// One row per family. min(ts) is the earliest among the rows that ClickHouse has not yet merged
// away.
Result<std::vector<DigestRow>> ClickHouseStore::Digests() {
  auto res = Select("SELECT id, any(digest), min(ts) FROM " + T("families") + " GROUP BY id");
  if (!res) return res.error();
  std::vector<DigestRow> out;
  RowBinaryReader rd(*res);
  while (!rd.done()) {
    DigestRow d;
    d.id = rd.U64();
    d.digest = rd.Str();
    d.ts = rd.U32();
    out.push_back(std::move(d));
  }
  if (!rd.ok()) return Err("malformed answer from ClickHouse");
  return out;
}

// Reads the local spool, so it answers even while ClickHouse is away. It holds spool_mu_
// throughout, and the spool and ship tasks wait for it meanwhile.
Result<std::vector<RunningRow>> ClickHouseStore::RunningTotals() {
  std::lock_guard<std::mutex> lock(spool_mu_);
  Stmt& q = stmts_->running_all;
  std::vector<RunningRow> out;
  Status err;
  while (q.Next(&err)) {
    out.push_back(
        {sqlite::AsUint(q.ColInt(0)), q.ColText(1), static_cast<uint32_t>(q.ColInt(2)), q.ColReal(3)});
  }
  q.Done();
  if (!err) return err.error();
  return out;
}

Result<ClickHouseTarget> ParseClickHouseUrl(std::string_view url) {
  std::string scheme;
  for (const char* s : {"clickhouse://", "http://", "https://"}) {
    if (url.substr(0, std::string_view(s).size()) == s) scheme = s;
  }
  if (scheme.empty()) return Err("the store " + std::string(url) + " is not clickhouse://HOST:PORT/DATABASE");
  std::string_view rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  // A slash at position 0 means the host is missing, which is refused with the same message.
  if (slash == std::string_view::npos || slash == 0)
    return Err("the store " + std::string(url) + " names no database");
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view db = rest.substr(slash + 1);
  // The base URL is written to the log by LogShipError, so a password in it would end up there.
  if (authority.find('@') != std::string_view::npos) {
    return Err("the store's URL carries no user or password: give them in a file or the environment");
  }
  // Everything after the first slash counts as the name, so a further path, a trailing slash or a
  // query string is refused here.
  if (!ValidDatabaseName(db))
    return Err("the database name \"" + std::string(db) + "\" is not letters, digits and _");
  ClickHouseTarget t;
  t.base_url = std::string(scheme == "https://" ? "https://" : "http://") + std::string(authority) + "/";
  t.database = std::string(db);
  return t;
}

// A named file decides alone: if it cannot be read or gives no user, that is an error, and the
// environment is not consulted. The file holds user and password on two lines, or user:password on
// one, or just a user.
Result<ClickHouseCredentials> ReadClickHouseCredentials(
    const std::string& file, const std::function<const char*(const char*)>& getenv) {
  ClickHouseCredentials c;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) return Err("cannot read the credentials file " + file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The line break is looked for first, so in the two-line form a colon may be part of either
    // value. In the one-line form the first colon splits: "u:a:b" is user u with password a:b.
    const size_t nl = text.find('\n');
    const size_t colon = text.find(':');
    if (nl != std::string::npos) {
      c.user = text.substr(0, nl);
      c.password = text.substr(nl + 1);
      // A file with CRLF line ends would otherwise leave a carriage return on the user name.
      if (!c.user.empty() && c.user.back() == '\r') c.user.pop_back();
    } else if (colon != std::string::npos) {
      c.user = text.substr(0, colon);
      c.password = text.substr(colon + 1);
    } else {
      c.user = text;
    }
    if (c.user.empty()) return Err("the credentials file " + file + " names no user");
    return c;
  }
  // An empty user counts as unset; Send then sends no credentials, whatever the password is.
  if (const char* u = getenv("BM_CLICKHOUSE_USER"); u && *u) c.user = u;
  if (const char* p = getenv("BM_CLICKHOUSE_PASSWORD"); p) c.password = p;
  return c;
}

// Parses the target, reads the credentials, makes the transport, opens the spool and starts the
// tasks, in that order. ClickHouse is not contacted here, so opening succeeds while it is down.
Result<std::unique_ptr<Store>> OpenClickHouseStore(StoreOptions options) {
  auto target = ParseClickHouseUrl(options.clickhouse);
  if (!target) return target.error();
  auto creds = ReadClickHouseCredentials(options.clickhouse_credentials_file,
                                         [](const char* n) { return ::getenv(n); });
  if (!creds) return creds.error();
  net::TransportOptions to;
  to.ca_file = options.clickhouse_ca_file;
  to.limits.request = std::chrono::seconds(30);
  auto transport = net::Transport::Create(to);
  if (!transport) return transport.error();
  // The options are moved away here, so what is needed from them must be read above.
  auto s = std::make_unique<ClickHouseStore>(std::move(options), std::move(*target), std::move(*creds),
                                             std::move(*transport));
  // On failure the store is destroyed with no task started, and its destructor just closes the
  // spool.
  if (Status st = s->OpenSpool(); !st) return st.error();
  s->StartTasks();
  return std::unique_ptr<Store>(std::move(s));
}

}  // namespace bm::collector
