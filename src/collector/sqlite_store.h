// The embedded engine of the store: one SQLite file (see store.h for its
// bounds and failure rules). The schema, the writer with one binder per row
// type, and maintenance are in sqlite_store.cpp; the page's queries in
// sqlite_queries.cpp; the SQLite plumbing in sqlite.h.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/task.h"
#include "collector/sqlite.h"
#include "collector/store.h"

struct sqlite3;

namespace bm::collector {

class SqliteStore final : public Store {
 public:
  static Result<std::unique_ptr<SqliteStore>> Open(StoreOptions options);
  ~SqliteStore() override;

  bool Offer(Batch b) override;
  void Close() override;
  StoreStats stats() const override;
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
  explicit SqliteStore(StoreOptions options);
  struct Statements;
  void WriterLoop();
  Status WriteBatch(const Batch& b);
  Status Migrate();
  void LogWriteError(size_t rows, const Status& why);
  Status Maintain();
  struct Bounds {
    int64_t rolled_up_to = 0;  // minutes below this are in the *_min tables
    int64_t seconds_from = 0;  // seconds below this were deleted
  };
  Result<Bounds> ReadBounds();
  Result<Bounds> ReadBoundsForQuery();
  // A statement of the reading connection, prepared at its first use.
  Result<sqlite::Stmt*> ReadStmt(const char* sql);
  // One read transaction on the reading connection, so that the rows and
  // the bounds of one answer agree; committed when it goes.
  class ReadTxn {
   public:
    explicit ReadTxn(SqliteStore& s) : s_(s) {}
    ~ReadTxn() {
      if (open_) (void)sqlite::Exec(s_.rdb_, "COMMIT");
    }
    Status Begin() {
      Status st = sqlite::Exec(s_.rdb_, "BEGIN");
      open_ = static_cast<bool>(st);
      return st;
    }

   private:
    SqliteStore& s_;
    bool open_ = false;
  };

  StoreOptions options_;
  sqlite3* wdb_ = nullptr;
  sqlite3* rdb_ = nullptr;
  std::unique_ptr<Statements> w_;
  std::map<const char*, std::unique_ptr<sqlite::Stmt>> read_cache_;
  std::mutex read_mu_;
  Channel<Batch> queue_;
  Task writer_;
  std::atomic<uint64_t> batches_{0}, rows_{0}, write_errors_{0}, dropped_{0}, refused_rows_{0};
  uint64_t txn_refused_ = 0;  // rows refused in the transaction being written (writer only)
  int fatal_rc_ = 0;          // the result code that ended the last batch written (writer only)
  std::chrono::steady_clock::time_point last_refusal_log_{};
  std::atomic<int64_t> rolled_up_to_{0};
  std::chrono::steady_clock::time_point last_maintain_{};
  std::chrono::steady_clock::time_point last_error_log_{};
  bool closed_ = false;
  bool behind_ = false;  // the roll-up has more to do (writer only)
};

}  // namespace bm::collector
