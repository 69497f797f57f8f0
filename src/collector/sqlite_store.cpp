/*
 * Stores the collector's data in one SQLite file, through a queue and a single writer thread.
 * Offer queues a batch; the writer inserts its rows, rolls finished seconds up into minute tables
 * and deletes what is past its retention or the size cap. The writer's connection and statements
 * are used without a lock, so after Open they belong to that thread, while queries have a
 * read-only connection of their own. Two marks in the meta table tie writing and reading together:
 * rolled_up_to, below which seconds are already in their minutes, and seconds_from, below which
 * second rows have been deleted.
 */
#include "collector/sqlite_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <future>
#include <map>

#include "collector/clickhouse_store.h"
#include "collector/names.h"
#include "log/log.h"
#include "text/text.h"

namespace bm::collector {
namespace {

using sqlite::AsInt;
using sqlite::AsUint;
using sqlite::Stmt;

// Run in order at each start. IF NOT EXISTS leaves a present table as it is, so a changed column
// needs a step in Migrate as well. The metric tables are WITHOUT ROWID with ts first in the key,
// which stores rows in time order: range reads and deletes by ts touch neighbouring pages. Reading
// one family's minutes goes against that order, hence the index on id.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS fam_sec(ts INTEGER NOT NULL, host INTEGER NOT NULL, id INTEGER NOT NULL,"
    " count REAL NOT NULL, time_us REAL NOT NULL, p99_us REAL NOT NULL, PRIMARY KEY(ts, host, id)) WITHOUT "
    "ROWID",
    "CREATE TABLE IF NOT EXISTS fam_min(ts INTEGER NOT NULL, host INTEGER NOT NULL, id INTEGER NOT NULL,"
    " count REAL NOT NULL, time_us REAL NOT NULL, p99_us REAL NOT NULL, PRIMARY KEY(ts, host, id)) WITHOUT "
    "ROWID",
    "CREATE INDEX IF NOT EXISTS fam_min_id ON fam_min(id, ts)",
    "CREATE TABLE IF NOT EXISTS verb_sec(ts INTEGER NOT NULL, host INTEGER NOT NULL, verb TEXT NOT NULL,"
    " count REAL NOT NULL, time_us REAL NOT NULL, p99_us REAL NOT NULL, PRIMARY KEY(ts, host, verb)) WITHOUT "
    "ROWID",
    "CREATE TABLE IF NOT EXISTS verb_min(ts INTEGER NOT NULL, host INTEGER NOT NULL, verb TEXT NOT NULL,"
    " count REAL NOT NULL, time_us REAL NOT NULL, p99_us REAL NOT NULL, PRIMARY KEY(ts, host, verb)) WITHOUT "
    "ROWID",
    "CREATE TABLE IF NOT EXISTS total_sec(ts INTEGER NOT NULL, host INTEGER NOT NULL,"
    " count REAL NOT NULL, time_us REAL NOT NULL, p99_us REAL NOT NULL, PRIMARY KEY(ts, host)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS total_min(ts INTEGER NOT NULL, host INTEGER NOT NULL,"
    " count REAL NOT NULL, time_us REAL NOT NULL, p99_us REAL NOT NULL, PRIMARY KEY(ts, host)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS other_sec(ts INTEGER NOT NULL, host INTEGER NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, value REAL NOT NULL, PRIMARY KEY(ts, host, name)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS other_min(ts INTEGER NOT NULL, host INTEGER NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, value REAL NOT NULL, PRIMARY KEY(ts, host, name)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS families(id INTEGER PRIMARY KEY, verb TEXT NOT NULL, digest TEXT NOT NULL,"
    " first_seen INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS samples(n INTEGER PRIMARY KEY, id INTEGER NOT NULL, ts INTEGER NOT NULL,"
    " host INTEGER NOT NULL, duration_us REAL NOT NULL, text TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS samples_id ON samples(id, ts)",
    "CREATE INDEX IF NOT EXISTS samples_ts ON samples(ts)",
    "CREATE TABLE IF NOT EXISTS events(n INTEGER PRIMARY KEY, ts INTEGER NOT NULL, host INTEGER NOT NULL,"
    " type TEXT NOT NULL, level TEXT NOT NULL, message TEXT NOT NULL, body TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS events_ts ON events(ts)",
    "CREATE TABLE IF NOT EXISTS checkins(n INTEGER PRIMARY KEY, ts INTEGER NOT NULL, host INTEGER NOT NULL,"
    " body TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS checkins_ts ON checkins(ts)",
    "CREATE TABLE IF NOT EXISTS agents(host INTEGER PRIMARY KEY, version TEXT NOT NULL, first_seen INTEGER "
    "NOT NULL,"
    " last_checkin INTEGER NOT NULL, checkins INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS features(host INTEGER NOT NULL, name TEXT NOT NULL, ts INTEGER NOT NULL,"
    " state TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY(host, name))",
    "CREATE TABLE IF NOT EXISTS config_reports(host INTEGER PRIMARY KEY, ts INTEGER NOT NULL, body TEXT NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    // Every post of a minute is kept: commands captured just before a
    // minute's end can reach the agent after it sent that minute, and come
    // as a second window of the same minute, to be added to the first.
    "CREATE TABLE IF NOT EXISTS key_stats(n INTEGER PRIMARY KEY, ts INTEGER NOT NULL, host INTEGER NOT NULL,"
    " server TEXT NOT NULL, body TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS key_stats_ts ON key_stats(ts)",
    // The last value of every running total, from which the next second's
    // increase is taken (also across restarts of the collector).
    "CREATE TABLE IF NOT EXISTS running(host INTEGER NOT NULL, name TEXT NOT NULL, ts INTEGER NOT NULL,"
    " value REAL NOT NULL, PRIMARY KEY(host, name)) WITHOUT ROWID",
};

// Both lists have the four entries that Open's loop and the statement arrays expect. A new metric
// table needs an entry in each, larger arrays and a roll-up statement.
constexpr const char* kSecondTables[] = {"fam_sec", "verb_sec", "total_sec", "other_sec"};
constexpr const char* kMinuteTables[] = {"fam_min", "verb_min", "total_min", "other_min"};

// Sums of count and time, largest p99.
constexpr char kCellUpsert[] =
    " DO UPDATE SET count = count + excluded.count, time_us = time_us + excluded.time_us,"
    " p99_us = max(p99_us, excluded.p99_us)";
// 103 is the character code of 'g', the type of a level. A minute is rolled up in several steps,
// each meeting the row left by the one before: a count of 3 and then 4 makes 7, while a level of 3
// and then 4 stays at 4.
constexpr char kOtherUpsert[] =
    " DO UPDATE SET value = CASE WHEN excluded.type = 103 THEN excluded.value ELSE value + excluded.value "
    "END,"
    " type = excluded.type";

int64_t FloorMinute(int64_t t) { return t / 60 * 60; }

}  // namespace

// Feeds the counters and the log messages, so a new row type must be added here too, or its rows
// go uncounted.
size_t Batch::rows() const {
  return families.size() + verbs.size() + totals.size() + others.size() + running.size() + digests.size() +
         samples.size() + events.size() + checkins.size() + features.size() + configs.size() +
         key_stats.size();
}

// The writer's statements, prepared on wdb_ by Open. They have to be destroyed before that
// connection is closed, which the destructor sees to.
struct SqliteStore::Statements {
  Stmt fam, verb, total, other, family, sample, event, checkin, agent_checkin, agent_seen, feature, config;
  Stmt key_stats;
  // Rows of seconds already rolled up go into their minutes as well.
  Stmt late_fam, late_verb, late_total, late_other;
  Stmt running;
  Stmt begin, commit, rollback;
  Stmt get_meta, set_meta;
  // In the order of kSecondTables: families, verbs, totals, others.
  Stmt roll[4];
  Stmt del_sec[4], del_min[4];
  Stmt del_samples, del_events, del_checkins, del_key_stats;
  Stmt min_sec, min_min, page_count, freelist, page_size;
  Stmt min_of_sec[4];
};

// queue_ takes its size from options_, not from the moved-from parameter, so options_ has to be
// initialised first.
SqliteStore::SqliteStore(StoreOptions options)
    : options_(std::move(options)), queue_(options_.queue_batches) {}

uint32_t StoreNow(const StoreOptions& options) {
  // A clock given in the options replaces the system's, which lets a caller set the time that
  // drives roll-up and retention.
  if (options.now) return options.now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A non-empty clickhouse option selects that engine; otherwise the SQLite store is opened and
// handed out as a plain Store.
Result<std::unique_ptr<Store>> Store::Open(StoreOptions options) {
  if (!options.clickhouse.empty()) return OpenClickHouseStore(std::move(options));
  auto s = SqliteStore::Open(std::move(options));
  if (!s) return s.error();
  return std::unique_ptr<Store>(std::move(*s));
}

// Offers the batch and blocks until its done callback has run. The result tells whether the queue
// took the batch, not whether its rows were stored: the writer calls done after a failed write
// too.
bool Store::Write(Batch b) {
  // The promise is shared because the callback gets copied, which a promise itself does not allow.
  // It also stays alive until the callback is finished, even if this function has returned by
  // then.
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> f = written->get_future();
  b.done = [written] { written->set_value(); };
  const bool ok = Offer(std::move(b));
  f.wait();
  return ok;
}

// Each step relies on the one before: the tables exist before Migrate reads them, old contents are
// converted before statements are prepared, and the writer thread starts last. On an early return
// the destructor closes what was opened.
Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(StoreOptions options) {
  std::unique_ptr<SqliteStore> s(new SqliteStore(std::move(options)));
  const std::string& path = s->options_.path;
  // NOMUTEX turns off SQLite's own locking of the connection, so it may be used by one thread at a
  // time: this one until the writer starts, then the writer.
  if (sqlite3_open_v2(path.c_str(), &s->wdb_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually sets the handle even when opening fails, and the message is read from it. It
    // is null when no handle could be allocated.
    return Err("database " + path + ": " + (s->wdb_ ? sqlite3_errmsg(s->wdb_) : "cannot open"));
  }
  sqlite3_busy_timeout(s->wdb_, 2000);
  auto fail = [&](const Status& st) { return Err("database " + path + ": " + st.error().message()); };
  // WAL lets queries read while the writer commits. With synchronous at NORMAL a power cut can
  // lose the latest commits but does not damage the file. A negative cache_size counts KiB, so
  // -65536 is 64 MiB.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA journal_size_limit=67108864",
        "PRAGMA cache_size=-65536", "PRAGMA foreign_keys=OFF"}) {
    if (Status st = sqlite::Exec(s->wdb_, pragma); !st) return fail(st);
  }
  if (Status st = sqlite::Exec(s->wdb_, "PRAGMA quick_check(1)"); !st) return fail(st);
  for (const char* sql : kSchema) {
    if (Status st = sqlite::Exec(s->wdb_, sql); !st) return fail(st);
  }
  if (Status st = s->Migrate(); !st) return fail(st);
  // Declared after s, so on a failed Prepare the statements are finalized before the destructor of
  // s closes their connection.
  auto w = std::make_unique<Statements>();
  // The inserts into second tables and their late counterparts take the same parameters, so one
  // Bind serves both. The late ones round ?1 to its minute in SQL. The upsert of running ignores
  // an older ts, so a late second cannot replace a newer total. In the roll-up of other_sec, WHERE
  // true is needed by the grammar: after a bare FROM, SQLite would read ON CONFLICT as a join
  // condition.
  std::vector<std::pair<Stmt*, std::string>> prep = {
      {&w->fam, std::string("INSERT INTO fam_sec VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(ts, host, id)") +
                    kCellUpsert},
      {&w->verb,
       std::string("INSERT INTO verb_sec VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(ts, host, verb)") +
           kCellUpsert},
      {&w->total,
       std::string("INSERT INTO total_sec VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(ts, host)") + kCellUpsert},
      {&w->other,
       std::string("INSERT INTO other_sec VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(ts, host, name)") +
           kOtherUpsert},
      {&w->late_fam,
       std::string("INSERT INTO fam_min VALUES(?1 / 60 * 60, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(ts, host, id)") +
           kCellUpsert},
      {&w->late_verb,
       std::string(
           "INSERT INTO verb_min VALUES(?1 / 60 * 60, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(ts, host, verb)") +
           kCellUpsert},
      {&w->late_total,
       std::string("INSERT INTO total_min VALUES(?1 / 60 * 60, ?2, ?3, ?4, ?5) ON CONFLICT(ts, host)") +
           kCellUpsert},
      // A late level does not replace the minute's own later one.
      {&w->late_other,
       "INSERT INTO other_min VALUES(?1 / 60 * 60, ?2, ?3, ?4, ?5) ON CONFLICT(ts, host, name) DO UPDATE SET"
       " value = CASE WHEN excluded.type = 103 THEN value ELSE value + excluded.value END"},
      {&w->running,
       "INSERT INTO running VALUES(?1, ?2, ?3, ?4) ON CONFLICT(host, name) DO UPDATE SET ts = excluded.ts,"
       " value = excluded.value WHERE excluded.ts >= ts"},
      {&w->family,
       "INSERT INTO families VALUES(?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET verb = excluded.verb,"
       " digest = excluded.digest"},
      {&w->sample, "INSERT INTO samples(id, ts, host, duration_us, text) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&w->event, "INSERT INTO events(ts, host, type, level, message, body) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"},
      {&w->checkin, "INSERT INTO checkins(ts, host, body) VALUES(?1, ?2, ?3)"},
      {&w->agent_checkin,
       "INSERT INTO agents VALUES(?1, ?2, ?3, ?3, 1) ON CONFLICT(host) DO UPDATE SET"
       " version = excluded.version, last_checkin = excluded.last_checkin, checkins = checkins + 1"},
      {&w->agent_seen, "INSERT INTO agents VALUES(?1, '', ?2, 0, 0) ON CONFLICT(host) DO NOTHING"},
      {&w->feature,
       "INSERT INTO features VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(host, name) DO UPDATE SET"
       " ts = excluded.ts, state = excluded.state, body = excluded.body"},
      {&w->config,
       "INSERT INTO config_reports VALUES(?1, ?2, ?3) ON CONFLICT(host) DO UPDATE SET"
       " ts = excluded.ts, body = excluded.body"},
      {&w->key_stats, "INSERT INTO key_stats(ts, host, server, body) VALUES(?1, ?2, ?3, ?4)"},
      {&w->begin, "BEGIN IMMEDIATE"},
      {&w->commit, "COMMIT"},
      {&w->rollback, "ROLLBACK"},
      {&w->get_meta, "SELECT value FROM meta WHERE key = ?1"},
      {&w->set_meta, "INSERT INTO meta VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
      {&w->roll[0],
       std::string("INSERT INTO fam_min SELECT ts / 60 * 60, host, id, sum(count), sum(time_us), max(p99_us)"
                   " FROM fam_sec WHERE ts >= ?1 AND ts < ?2 GROUP BY 1, 2, 3 ON CONFLICT(ts, host, id)") +
           kCellUpsert},
      {&w->roll[1],
       std::string(
           "INSERT INTO verb_min SELECT ts / 60 * 60, host, verb, sum(count), sum(time_us), max(p99_us)"
           " FROM verb_sec WHERE ts >= ?1 AND ts < ?2 GROUP BY 1, 2, 3 ON CONFLICT(ts, host, verb)") +
           kCellUpsert},
      {&w->roll[2],
       std::string("INSERT INTO total_min SELECT ts / 60 * 60, host, sum(count), sum(time_us), max(p99_us)"
                   " FROM total_sec WHERE ts >= ?1 AND ts < ?2 GROUP BY 1, 2 ON CONFLICT(ts, host)") +
           kCellUpsert},
      // A gauge keeps its last value of the minute (the bare column of max(ts)).
      {&w->roll[3],
       std::string("INSERT INTO other_min SELECT m, host, name, type, CASE WHEN type = 103 THEN v ELSE s END"
                   " FROM (SELECT ts / 60 * 60 AS m, host, name, type, sum(value) AS s, value AS v, max(ts)"
                   " FROM other_sec WHERE ts >= ?1 AND ts < ?2 GROUP BY 1, 2, 3) WHERE true"
                   " ON CONFLICT(ts, host, name)") +
           kOtherUpsert},
      {&w->del_samples, "DELETE FROM samples WHERE ts < ?1"},
      {&w->del_events, "DELETE FROM events WHERE ts < ?1"},
      {&w->del_checkins, "DELETE FROM checkins WHERE ts < ?1"},
      {&w->del_key_stats, "DELETE FROM key_stats WHERE ts < ?1"},
      {&w->min_sec, "SELECT min(ts) FROM fam_sec"},
      {&w->min_min, "SELECT min(ts) FROM fam_min"},
      {&w->page_count, "PRAGMA page_count"},
      {&w->freelist, "PRAGMA freelist_count"},
      {&w->page_size, "PRAGMA page_size"},
  };
  for (int i = 0; i < 4; ++i) {
    prep.push_back({&w->del_sec[i], std::string("DELETE FROM ") + kSecondTables[i] + " WHERE ts < ?1"});
    prep.push_back({&w->del_min[i], std::string("DELETE FROM ") + kMinuteTables[i] + " WHERE ts < ?1"});
    prep.push_back({&w->min_of_sec[i], std::string("SELECT min(ts) FROM ") + kSecondTables[i]});
  }
  for (auto& [stmt, sql] : prep) {
    if (Status st = stmt->Prepare(s->wdb_, sql.c_str()); !st) return fail(st);
  }
  s->w_ = std::move(w);
  if (auto b = s->ReadBounds(); b) {
    // Restores the mark before the first batch is written, since WriteBatch compares each row's
    // second with it to find late rows.
    s->rolled_up_to_ = b->rolled_up_to;
  } else {
    return fail(b.error());
  }
  // The read-only flag cannot create a file, so the reader is opened once the writer's connection
  // has made the file and its tables.
  if (sqlite3_open_v2(path.c_str(), &s->rdb_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return Err("database " + path + " (reader): " + sqlite3_errmsg(s->rdb_));
  }
  sqlite3_busy_timeout(s->rdb_, 2000);
  s->last_maintain_ = std::chrono::steady_clock::now();
  // The thread gets a raw pointer. This holds because the destructor calls Close, which joins the
  // thread before the members go.
  s->writer_ = Task::Go("collector.store", [raw = s.get()] { raw->WriterLoop(); });
  return s;
}

SqliteStore::~SqliteStore() {
  // The order matters: the writer is stopped first, as it uses w_ and wdb_, then the statements of
  // both connections are finalized, and the connections are closed last.
  Close();
  w_.reset();
  read_cache_.clear();
  sqlite3_close_v2(wdb_);
  sqlite3_close_v2(rdb_);
}

bool SqliteStore::Offer(Batch b) {
  // The row count and the callback are taken before the batch is moved, as both are needed if the
  // queue refuses it.
  const size_t n = b.rows();
  auto done = b.done;
  if (queue_.Offer(std::move(b)) == OfferResult::kOk) return true;
  ++dropped_;
  // Logs the first drop and then each hundredth, so a writer that stays behind does not flood the
  // log.
  if (dropped_.load() == 1 || dropped_.load() % 100 == 0) {
    log::Warnf("store: the writer is behind; a batch of %d rows was dropped (%d batches dropped so far)", n,
               dropped_.load());
  }
  // A dropped batch never reaches the writer, so its callback is run here. Without this, Write
  // would wait forever.
  if (done) done();
  return false;
}

void SqliteStore::Close() {
  // Makes a second call harmless, as when the owner calls Close and the destructor calls it again.
  if (closed_) return;
  closed_ = true;
  queue_.Close();
  if (writer_.joinable()) writer_.Join();
}

StoreStats SqliteStore::stats() const {
  return {batches_.load(), rows_.load(),         write_errors_.load(),
          dropped_.load(), rolled_up_to_.load(), refused_rows_.load()};
}

// Each turn gathers batches, writes them, does maintenance if due and then runs the callbacks.
// Inserts and roll-ups share this one thread, so rolled_up_to_ cannot move while a batch is being
// written.
void SqliteStore::WriterLoop() {
  std::vector<Batch> pending;
  for (;;) {
    Batch first;
    // The one-second limit lets the loop come round without new batches, so that maintenance also
    // runs on an idle store.
    const TakeStatus st = queue_.TakeFor(first, std::chrono::seconds(1));
    if (st == TakeStatus::kClosed) break;
    if (st == TakeStatus::kValue) {
      pending.push_back(std::move(first));
      Batch more;
      // Takes what is already waiting, up to 64 batches in all, so that a backlog shares one
      // commit.
      while (pending.size() < 64 && queue_.TryTake(more) == TakeStatus::kValue)
        pending.push_back(std::move(more));
    }
    // Maintenance is due after its interval, when a batch asks for it, or on each turn while the
    // roll-up is behind.
    bool maintain = behind_ || std::chrono::steady_clock::now() - last_maintain_ >= options_.maintain_every;
    if (!pending.empty()) {
      for (const Batch& b : pending) maintain = maintain || b.maintain;
      // All in one transaction; when that fails, each batch in one of its
      // own, so that one batch's failure costs no other.
      int failed_rc = SQLITE_OK;
      // Writes pending[from, to) in one transaction and leaves the primary code of the step that
      // failed in failed_rc. The code decides below whether a retry is worthwhile.
      auto write = [&](size_t from, size_t to) -> Status {
        txn_refused_ = 0;
        Status result = w_->begin.Run();
        failed_rc = w_->begin.code();
        for (size_t i = from; i < to && result; ++i) {
          result = WriteBatch(pending[i]);
          failed_rc = fatal_rc_;
        }
        if (result) {
          result = w_->commit.Run();
          failed_rc = w_->commit.code();
        }
        if (!result) {
          (void)w_->rollback.Run();
          return result;
        }
        // The counters move only after the commit, so an attempt that was rolled back and tried
        // again is not counted twice. Refused rows are taken out of rows_ and counted on their
        // own.
        batches_ += to - from;
        for (size_t i = from; i < to; ++i) rows_ += pending[i].rows();
        rows_ -= txn_refused_;
        refused_rows_ += txn_refused_;
        return result;
      };
      if (Status all = write(0, pending.size()); !all) {
        // A database that is locked, full or broken refuses every batch
        // alike: trying each again would only hold the writer up.
        const bool whole = sqlite::WholeDatabaseFailure(failed_rc);
        // A single batch has just been tried alone, so repeating it would give nothing new. In
        // both cases the pending batches are given up and each counts as one write error.
        if (pending.size() == 1 || whole) {
          write_errors_ += pending.size();
          size_t rows = 0;
          for (const Batch& b : pending) rows += b.rows();
          LogWriteError(rows, all);
        } else {
          for (size_t i = 0; i < pending.size(); ++i) {
            if (Status one = write(i, i + 1); !one) {
              ++write_errors_;
              LogWriteError(pending[i].rows(), one);
            }
          }
        }
      }
    }
    if (maintain) {
      last_maintain_ = std::chrono::steady_clock::now();
      // Maintain may return with its transaction open, so a rollback follows. If none is open the
      // rollback fails harmlessly, and its result is ignored.
      if (Status m = Maintain(); !m) {
        (void)w_->rollback.Run();
        ++write_errors_;
        log::Warnf("store: maintenance of %s failed: %s", options_.path, m.error().message());
      }
    }
    // Runs after writing and maintenance, and for failed batches too, since a caller in Write is
    // waiting for it. A caller that set maintain thus finds that work attempted when it wakes.
    for (Batch& b : pending) {
      if (b.done) b.done();
    }
    pending.clear();
  }
}

void SqliteStore::LogWriteError(size_t rows, const Status& why) {
  const auto now = std::chrono::steady_clock::now();
  // At most one message in ten seconds; the counters still record the failures in between.
  if (now - last_error_log_ > std::chrono::seconds(10)) {
    last_error_log_ = now;
    log::Warnf("store: cannot write %d rows to %s: %s; these rows are lost, receiving goes on", rows,
               options_.path, why.error().message());
  }
}

namespace {

// ---- One binder per row type --------------------------------------------
// Each binds a row to the parameters of its table's insert (and of the
// minute table's, which take the same ones).

void Bind(Stmt& st, int64_t ts, uint64_t host, const Cell& c, int next) {
  // next is the first of the three cell parameters: 4 where a key column such as id or verb takes
  // ?3, and 3 for totals, which have none.
  st.Int(1, ts).Int(2, AsInt(host)).Real(next, c.count).Real(next + 1, c.time_us).Real(next + 2, c.p99_us);
}
void Bind(Stmt& st, const FamilyRow& r) {
  Bind(st, r.ts, r.host, r.cell, 4);
  st.Int(3, AsInt(r.id));
}
void Bind(Stmt& st, const VerbRow& r) {
  Bind(st, r.ts, r.host, r.cell, 4);
  st.Text(3, r.verb);
}
void Bind(Stmt& st, const TotalRow& r) { Bind(st, r.ts, r.host, r.cell, 3); }
void Bind(Stmt& st, const OtherRow& r) {
  st.Int(1, r.ts).Int(2, AsInt(r.host)).Text(3, r.name).Int(4, r.type).Real(5, r.value);
}
void Bind(Stmt& st, const RunningRow& r) {
  st.Int(1, AsInt(r.host)).Text(2, r.name).Int(3, r.ts).Real(4, r.value);
}
void Bind(Stmt& st, const DigestRow& r) {
  // The verb is not part of the row; it is worked out from the digest here and stored beside it.
  st.Int(1, AsInt(r.id)).Text(2, VerbOfDigest(r.digest)).Text(3, r.digest).Int(4, r.ts);
}
void Bind(Stmt& st, const SampleRow& r) {
  st.Int(1, AsInt(r.id)).Int(2, r.ts).Int(3, AsInt(r.host)).Real(4, r.duration_us).Text(5, r.text);
}
void Bind(Stmt& st, const EventRow& r) {
  st.Int(1, r.ts).Int(2, AsInt(r.host)).Text(3, r.type).Text(4, r.level).Text(5, r.message).Text(6, r.body);
}
void Bind(Stmt& st, const CheckinRow& r) { st.Int(1, r.ts).Int(2, AsInt(r.host)).Text(3, r.body); }
void BindAgentCheckin(Stmt& st, const CheckinRow& r) {
  // A separate name is needed because the same row type is bound to two tables, checkins and
  // agents. For a host seen for the first time, ts fills both first_seen and last_checkin.
  st.Int(1, AsInt(r.host)).Text(2, r.version).Int(3, r.ts);
}
void Bind(Stmt& st, const FeatureRow& r) {
  st.Int(1, AsInt(r.host)).Text(2, r.name).Int(3, r.ts).Text(4, r.state).Text(5, r.body);
}
void Bind(Stmt& st, const ConfigReportRow& r) { st.Int(1, AsInt(r.host)).Int(2, r.ts).Text(3, r.body); }
void Bind(Stmt& st, const KeyStatsRow& r) {
  st.Int(1, r.ts).Int(2, AsInt(r.host)).Text(3, r.server).Text(4, r.body);
}

// Where the rows of one type go.
template <class Row>
struct Target {
  Stmt& stmt;
  // Used only in the log message about a refused row; the SQL itself is in stmt.
  const char* table;
  // Rows of seconds already rolled up go into their minutes as well.
  Stmt* late = nullptr;
  const char* late_table = nullptr;
  // Whether a row written tells that its host was heard.
  bool marks_host = false;
  // Another row made of each one written.
  Stmt* then = nullptr;
  const char* then_table = nullptr;
  // Must be set whenever then is, as it is called without a test.
  void (*bind_then)(Stmt&, const Row&) = nullptr;
};

}  // namespace

// Writes one batch inside the transaction its caller has opened, and neither commits nor rolls
// back. An error means the transaction cannot go on; refused rows are only counted.
Status SqliteStore::WriteBatch(const Batch& b) {
  Statements& w = *w_;
  const int64_t rolled = rolled_up_to_.load();
  std::vector<std::pair<uint64_t, uint32_t>> hosts;
  auto saw = [&](uint64_t host, uint32_t ts) {
    // Skips repeats of the host just recorded, which keeps the list short when a host's rows come
    // together. Repeats further apart are removed after the loops.
    if (hosts.empty() || hosts.back().first != host) hosts.emplace_back(host, ts);
  };
  // Runs one row's statement. A row the database refuses on its own (a
  // value it cannot hold) is counted and left out; any other failure ends
  // the transaction.
  Status fatal;
  // Returns true only if the row was written. The caller tells a refusal from a failure by fatal.
  // A refusal is, for example, a NaN: SQLite binds it as NULL, and the NOT NULL column rejects it.
  // The failed statement is undone alone and the transaction stays usable.
  auto put = [&](Stmt& st, const char* table) -> bool {
    Status r = st.Run();
    if (r) return true;
    if (!st.RowRefused()) {
      fatal = r;
      fatal_rc_ = st.code();
      return false;
    }
    ++txn_refused_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refusal_log_ > std::chrono::seconds(10)) {
      last_refusal_log_ = now;
      log::Warnf("store: a row of %s was refused: %s; the other rows are written", table,
                 r.error().message());
    }
    return false;
  };
  // The one loop over the rows of every type; false once the transaction failed.
  auto put_all = [&]<class Row>(const std::vector<Row>& rows, const Target<Row>& t) -> bool {
    for (const Row& r : rows) {
      Bind(t.stmt, r);
      // The follow-up rows are written only if the main one was, so a refused second does not end
      // up in its minute.
      if (put(t.stmt, t.table)) {
        // Row types without a host, such as DigestRow, skip this at compile time.
        if constexpr (requires { r.host; }) {
          if (t.marks_host) saw(r.host, r.ts);
        }
        // The roll-up only moves forward and will not visit this second again. With the mark at
        // 985, a row for second 970 is added to the minute 960 here. A row at 985 or later is left
        // to the roll-up, or it would be counted twice.
        if (t.late && r.ts < rolled) {
          Bind(*t.late, r);
          put(*t.late, t.late_table);
        }
        if (t.then) {
          t.bind_then(*t.then, r);
          put(*t.then, t.then_table);
        }
      }
      // A Status is true when it holds no error, so this stops at the first fatal failure,
      // whichever of the statements above caused it.
      if (!fatal) return false;
    }
    return true;
  };
  // && ends the chain at the first table that fails. Check-ins also update agents, before the
  // hosts are noted below, so a new host that checks in gets its version and count from there.
  const bool written =
      put_all(b.families, Target<FamilyRow>{w.fam, "fam_sec", &w.late_fam, "fam_min", true}) &&
      put_all(b.verbs, Target<VerbRow>{w.verb, "verb_sec", &w.late_verb, "verb_min"}) &&
      put_all(b.totals, Target<TotalRow>{w.total, "total_sec", &w.late_total, "total_min", true}) &&
      put_all(b.others, Target<OtherRow>{w.other, "other_sec", &w.late_other, "other_min", true}) &&
      put_all(b.running, Target<RunningRow>{w.running, "running"}) &&
      put_all(b.digests, Target<DigestRow>{w.family, "families"}) &&
      put_all(b.samples, Target<SampleRow>{w.sample, "samples", nullptr, nullptr, true}) &&
      put_all(b.events, Target<EventRow>{w.event, "events"}) &&
      put_all(b.checkins, Target<CheckinRow>{w.checkin, "checkins", nullptr, nullptr, false, &w.agent_checkin,
                                             "agents", BindAgentCheckin}) &&
      put_all(b.features, Target<FeatureRow>{w.feature, "features"}) &&
      put_all(b.configs, Target<ConfigReportRow>{w.config, "config_reports"}) &&
      put_all(b.key_stats, Target<KeyStatsRow>{w.key_stats, "key_stats", nullptr, nullptr, true});
  if (!written) return fatal;
  // Pairs sort by host and then by time, so unique keeps the smallest recorded ts of each host.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end(),
                          [](const auto& a, const auto& c) { return a.first == c.first; }),
              hosts.end());
  for (const auto& [host, ts] : hosts) {
    // Makes sure that each host with rows has an entry in agents; one that is there already stays
    // unchanged. The per-second series of a family finds its hosts through that table and would
    // miss a host that is not listed.
    put(w.agent_seen.Int(1, AsInt(host)).Int(2, ts), "agents");
    if (!fatal) return fatal;
  }
  return {};
}

// Version 2 of the file stores a running total as its increase within each
// second, where earlier files held the totals themselves (and their sums
// over each minute). Such a file is turned over once: the seconds become
// increases (0 for the first second of each series, the value itself after
// a fall), the minutes are rolled up again from them, and minutes whose
// seconds are gone are removed, since their sums cannot be turned back.
// Per-second counts that came with the level's code are marked as counts.
Status SqliteStore::Migrate() {
  constexpr int64_t kVersion = 2;
  Stmt get, put_version;
  if (Status st = get.Prepare(wdb_, "SELECT value FROM meta WHERE key = 'schema'"); !st) return st;
  Status err;
  // A file without a stored version counts as version 1, whether it is old or newly created.
  int64_t version = 1;
  bool empty = false;
  if (get.Next(&err)) version = get.ColInt(0);
  get.Done();
  if (!err) return err;
  if (version >= kVersion) return {};
  {
    Stmt any;
    if (Status st = any.Prepare(
            wdb_, "SELECT NOT EXISTS (SELECT 1 FROM other_sec) AND NOT EXISTS (SELECT 1 FROM other_min)");
        !st)
      return st;
    // A file without any metric rows has nothing to convert, so only the version is written.
    if (any.Next(&err)) empty = any.ColInt(0) != 0;
    any.Done();
    if (!err) return err;
  }
  // The conversion and the new version number are committed together. An interruption leaves the
  // old state, and the next start begins again; a second pass over converted values would spoil
  // them.
  if (Status st = sqlite::Exec(wdb_, "BEGIN IMMEDIATE"); !st) return st;
  auto body = [&]() -> Status {
    if (empty) return {};
    Stmt rows, update, running, retype, rolled, del_min, reroll;
    // The order puts the seconds of one series next to each other, so that a row's predecessor is
    // the entry before it. 100 is the character code of 'd', the type of a running total.
    if (Status st = rows.Prepare(
            wdb_, "SELECT host, name, ts, value FROM other_sec WHERE type = 100 ORDER BY host, name, ts");
        !st)
      return st;
    if (Status st =
            update.Prepare(wdb_, "UPDATE other_sec SET value = ?4 WHERE ts = ?1 AND host = ?2 AND name = ?3");
        !st)
      return st;
    if (Status st = running.Prepare(wdb_,
                                    "INSERT INTO running VALUES(?1, ?2, ?3, ?4) ON CONFLICT(host, name) DO "
                                    "UPDATE SET ts = excluded.ts, value = excluded.value");
        !st)
      return st;
    struct Row {
      int64_t host;
      std::string name;
      int64_t ts;
      double value;
    };
    // Reads all rows before the first update. The loop needs the original totals of neighbouring
    // rows, which the updates overwrite in the table.
    std::vector<Row> all;
    while (rows.Next(&err)) all.push_back({rows.ColInt(0), rows.ColText(1), rows.ColInt(2), rows.ColReal(3)});
    rows.Done();
    if (!err) return err;
    for (size_t i = 0; i < all.size(); ++i) {
      const Row& r = all[i];
      // A change of host or name starts a new series, whose first value has no predecessor to
      // subtract.
      const bool first = i == 0 || all[i - 1].host != r.host || all[i - 1].name != r.name;
      const double before = first ? r.value : all[i - 1].value;
      // For stored totals of 100, 130 and 20 the increases are 0, 30 and 20. The fall to 20 is
      // taken as a restart from zero, so the value itself is the increase.
      const double increase = first ? 0 : r.value >= before ? r.value - before : r.value;
      if (Status st = update.Int(1, r.ts).Int(2, r.host).Text(3, r.name).Real(4, increase).Run(); !st)
        return st;
      const bool last = i + 1 == all.size() || all[i + 1].host != r.host || all[i + 1].name != r.name;
      // The last original total of a series goes into running, so the next second's increase can
      // be taken from it.
      if (last) {
        if (Status st = running.Int(1, r.host).Text(2, r.name).Int(3, r.ts).Real(4, r.value).Run(); !st)
          return st;
      }
    }
    // Names whose kind is not what their type code says.
    Stmt names;
    if (Status st = names.Prepare(
            wdb_,
            "SELECT DISTINCT name, type FROM other_sec UNION SELECT DISTINCT name, type FROM other_min");
        !st)
      return st;
    std::vector<std::pair<std::string, int64_t>> mistyped;
    while (names.Next(&err)) {
      const std::string name = names.ColText(0);
      const int64_t type = names.ColInt(1);
      const uint8_t want = StoredType(KindOfMetric(name, static_cast<uint8_t>(type)));
      // Collects names whose stored type differs from the one their kind asks for. Running totals
      // are left out, as is a name that would have to become one: changing the type alone would
      // not turn its values into increases.
      if (want != type && type != 100 && want != 'd') mistyped.emplace_back(name, want);
    }
    names.Done();
    if (!err) return err;
    // The names are kept in a temporary table so that the delete and the new roll-up below can
    // select by them in SQL.
    if (Status st = sqlite::Exec(wdb_, "CREATE TEMP TABLE IF NOT EXISTS retyped(name TEXT PRIMARY KEY)"); !st)
      return st;
    Stmt note;
    if (Status st = retype.Prepare(wdb_, "UPDATE other_sec SET type = ?2 WHERE name = ?1"); !st) return st;
    if (Status st = note.Prepare(wdb_, "INSERT OR IGNORE INTO temp.retyped VALUES(?1)"); !st) return st;
    for (const auto& [name, type] : mistyped) {
      if (Status st = retype.Text(1, name).Int(2, type).Run(); !st) return st;
      if (Status st = note.Text(1, name).Run(); !st) return st;
    }
    // Stays 0 if no roll-up has been recorded, and then no minutes are rebuilt.
    int64_t rolled_up_to = 0;
    if (Status st = rolled.Prepare(wdb_, "SELECT value FROM meta WHERE key = 'rolled_up_to'"); !st) return st;
    if (rolled.Next(&err)) rolled_up_to = rolled.ColInt(0);
    rolled.Done();
    if (!err) return err;
    // Those minutes go, then what the seconds still hold is rolled up again.
    if (Status st = del_min.Prepare(wdb_, "DELETE FROM other_min WHERE type = 100 OR name IN temp.retyped");
        !st)
      return st;
    if (Status st = del_min.Run(); !st) return st;
    const int64_t removed = sqlite::Changes(wdb_);
    // Only seconds below the mark are summed, because the regular roll-up adds the later ones
    // itself. Including them here would count them twice.
    if (Status st = reroll.Prepare(
            wdb_,
            "INSERT INTO other_min SELECT ts / 60 * 60, host, name, type, sum(value) FROM other_sec"
            " WHERE ts < ?1 AND (type = 100 OR name IN temp.retyped) GROUP BY 1, 2, 3 ON CONFLICT(ts, host, "
            "name)"
            " DO UPDATE SET value = excluded.value, type = excluded.type");
        !st)
      return st;
    if (Status st = reroll.Int(1, rolled_up_to).Run(); !st) return st;
    const int64_t again = sqlite::Changes(wdb_);
    (void)sqlite::Exec(wdb_, "DROP TABLE temp.retyped");
    log::Printf(
        "store: %s turned over to version %d: %d seconds of running totals now hold their increases, %d "
        "minutes "
        "rolled up again from the seconds, %d minutes whose seconds were gone removed",
        options_.path, kVersion, all.size(), again, std::max<int64_t>(0, removed - again));
    return {};
  };
  // Each step runs only if the one before succeeded, and a failure anywhere ends in a rollback.
  // The version is written last, just before the commit.
  Status st = body();
  if (st)
    st = put_version.Prepare(
        wdb_, "INSERT INTO meta VALUES('schema', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (st) st = put_version.Int(1, kVersion).Run();
  if (st) st = sqlite::Exec(wdb_, "COMMIT");
  if (!st) (void)sqlite::Exec(wdb_, "ROLLBACK");
  return st;
}

Result<SqliteStore::Bounds> SqliteStore::ReadBounds() {
  // Called on the writer (own statements) only.
  Bounds b;
  for (auto [key, out] : {std::pair<const char*, int64_t*>{"rolled_up_to", &b.rolled_up_to},
                          std::pair<const char*, int64_t*>{"seconds_from", &b.seconds_from}}) {
    Status err;
    w_->get_meta.Text(1, key);
    // A key without a row leaves the default of Bounds.
    if (w_->get_meta.Next(&err)) *out = w_->get_meta.ColInt(0);
    w_->get_meta.Done();
    if (!err) return err.error();
  }
  return b;
}

// Works in three stages: rolls up finished seconds, deletes what is past its retention, then frees
// space while the file is over its cap. An error may leave a transaction open, which WriterLoop
// rolls back.
Status SqliteStore::Maintain() {
  Statements& w = *w_;
  const int64_t now = Now();
  auto bounds = ReadBounds();
  if (!bounds) return bounds.error();
  Bounds b = *bounds;
  auto one = [](Stmt& s, int64_t fallback) -> Result<int64_t> {
    Status err;
    int64_t v = fallback;
    // min(ts) over an empty table gives one row holding NULL, so that case is tested apart and
    // yields the fallback.
    if (s.Next(&err) && !s.ColNull(0)) v = s.ColInt(0);
    s.Done();
    if (!err) return err.error();
    return v;
  };
  auto set_meta = [&](const char* key, int64_t v) { return w.set_meta.Text(1, key).Int(2, v).Run(); };

  // Roll up the seconds that ended 15 s ago or earlier, a few seconds per
  // transaction so that ingest is never held up for long; what is left
  // over goes on at the writer's next turn.
  const int64_t target = now - 15;
  // No roll-up is recorded yet, so it starts at the minute of the oldest second in the four
  // tables, or near the target if they are empty. An oldest second of 943 gives 900.
  if (b.rolled_up_to == 0) {
    int64_t oldest = target;
    for (Stmt& m : w.min_of_sec) {
      auto v = one(m, target);
      if (!v) return v.error();
      oldest = std::min(oldest, *v);
    }
    b.rolled_up_to = FloorMinute(oldest);
  }
  // Limits one call to about 250 ms. The time is checked between steps, so a step that has begun
  // is finished.
  const auto budget = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (b.rolled_up_to < target) {
    if (std::chrono::steady_clock::now() >= budget) {
      behind_ = true;
      break;
    }
    // With now at 1000 the target is 985; starting from 900 the steps are 900 to 905, 905 to 910
    // and so on, the upper end excluded.
    const int64_t to = std::min(target, b.rolled_up_to + 5);
    if (Status st = w.begin.Run(); !st) return st;
    for (Stmt& r : w.roll) {
      if (Status st = r.Int(1, b.rolled_up_to).Int(2, to).Run(); !st) return st;
    }
    // The mark moves in the same transaction as the sums. The roll-up adds to existing minutes, so
    // if the sums were kept without the mark, the same seconds would be added again.
    if (Status st = set_meta("rolled_up_to", to); !st) return st;
    if (Status st = w.commit.Run(); !st) return st;
    b.rolled_up_to = to;
    // Updated only after the commit, so WriteBatch does not treat seconds as rolled up when they
    // are not.
    rolled_up_to_ = to;
  }
  if (b.rolled_up_to >= target) behind_ = false;

  if (Status st = w.begin.Run(); !st) return st;
  // Seconds past their retention, once rolled up.
  const int64_t cut =
      std::min(FloorMinute(b.rolled_up_to), FloorMinute(now - options_.seconds_retention.count()));
  // Deletes from the four second tables and records the new bound in the same transaction, so
  // queries turn to minutes exactly where the seconds end.
  auto drop_seconds = [&](int64_t below) -> Status {
    for (Stmt& d : w.del_sec) {
      if (Status st = d.Int(1, below).Run(); !st) return st;
    }
    b.seconds_from = below;
    return set_meta("seconds_from", below);
  };
  // Samples, events, check-ins and key statistics go by the same limit as the minutes. Families,
  // agents and running totals are not touched.
  auto drop_minutes = [&](int64_t below) -> Status {
    for (Stmt& d : w.del_min) {
      if (Status st = d.Int(1, below).Run(); !st) return st;
    }
    for (Stmt* d : {&w.del_samples, &w.del_events, &w.del_checkins, &w.del_key_stats}) {
      if (Status st = d->Int(1, below).Run(); !st) return st;
    }
    return {};
  };
  // Skipped while the cut has not passed the recorded bound, which saves four deletes on most
  // calls within one minute.
  if (cut > b.seconds_from) {
    if (Status st = drop_seconds(cut); !st) return st;
  }
  if (Status st = drop_minutes(now - options_.retention.count()); !st) return st;
  if (Status st = w.commit.Run(); !st) return st;

  // The size cap, on the pages in use.
  for (int round = 0; round < 8; ++round) {
    // Deleted rows leave free pages in the file, which does not shrink, so the file size would not
    // show any progress. With 1000 pages, 200 of them free, and 4096 bytes each, 3276800 bytes are
    // in use.
    auto pages = one(w.page_count, 0);
    auto free_pages = one(w.freelist, 0);
    auto page_size = one(w.page_size, 4096);
    if (!pages) return pages.error();
    if (!free_pages) return free_pages.error();
    if (!page_size) return page_size.error();
    const uint64_t used = static_cast<uint64_t>(*pages - *free_pages) * static_cast<uint64_t>(*page_size);
    if (used <= options_.max_bytes) break;
    if (Status st = w.begin.Run(); !st) return st;
    auto oldest_sec = one(w.min_sec, -1);
    if (!oldest_sec) return oldest_sec.error();
    Status st;
    if (*oldest_sec >= 0 && FloorMinute(*oldest_sec) < FloorMinute(b.rolled_up_to)) {
      // Frees ten minutes of seconds per round, but nothing beyond the last fully rolled up
      // minute. An oldest second of 1234 gives 1800, or 1500 if rolled_up_to is 1500.
      st = drop_seconds(std::min(FloorMinute(b.rolled_up_to), FloorMinute(*oldest_sec) + 600));
      // Only the first round logs, so one call gives at most one message for the seconds it
      // deletes.
      if (st && round == 0) {
        log::Warnf(
            "store: %s uses %d bytes, over its cap of %d: seconds before %d deleted (their minutes remain)",
            options_.path, used, options_.max_bytes, b.seconds_from);
      }
    } else {
      // Seconds still waiting for their roll-up take the room: minutes go
      // only once the roll-up has caught up, or their counts would be lost
      // while the seconds that made the database large stay.
      if (behind_) {
        (void)w.commit.Run();
        // The transaction opened for this round is ended first, since leaving the loop with it
        // open would make the writer's next BEGIN fail.
        break;
      }
      auto oldest_min = one(w.min_min, -1);
      if (!oldest_min) return oldest_min.error();
      // -1 stands for an empty table: no minutes are left to delete, so the loop ends even if the
      // file is still over its cap.
      if (*oldest_min < 0) {
        (void)w.commit.Run();
        break;
      }
      // Frees one hour of minutes per round, together with the samples, events and other rows
      // older than the new limit.
      st = drop_minutes(*oldest_min + 3600);
      if (st && round == 0) {
        log::Warnf("store: %s uses %d bytes, over its cap of %d: minutes before %d deleted", options_.path,
                   used, options_.max_bytes, *oldest_min + 3600);
      }
    }
    if (!st) return st;
    // Each round commits on its own, so space freed earlier stays freed if a later round fails.
    // After eight rounds the rest waits for the next maintenance.
    if (Status c = w.commit.Run(); !c) return c;
  }
  return {};
}

}  // namespace bm::collector
