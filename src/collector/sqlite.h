// SQLite plumbing of the collector's store: prepared statements with
// chained binding and column reads, one-off statements, and the 64-bit
// ids SQLite holds as signed integers. Nothing here knows the schema.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bm::collector::sqlite {

// Ids and host ids are unsigned 64-bit values; SQLite integers are signed.
inline int64_t AsInt(uint64_t v) { return std::bit_cast<int64_t>(v); }
inline uint64_t AsUint(int64_t v) { return std::bit_cast<uint64_t>(v); }

// One prepared statement, reset after every use.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Status Prepare(sqlite3* db, const char* sql);
  Stmt& Int(int i, int64_t v);
  Stmt& Real(int i, double v);
  Stmt& Text(int i, std::string_view v);
  Stmt& Null(int i);
  Stmt& Blob(int i, std::string_view v);
  Stmt& OptInt(int i, std::optional<uint64_t> v) { return v ? Int(i, AsInt(*v)) : Null(i); }
  // Runs a statement that returns no rows.
  Status Run();
  // The primary result code of the last Run.
  int code() const { return last_rc_ & 0xff; }
  // True when the last Run failed for its own row only (a constraint, a
  // value of the wrong kind or size): the transaction goes on without it.
  bool RowRefused() const;
  // Steps once: true with a row, false at the end; errors through *err.
  bool Next(Status* err);
  void Done();
  bool ColNull(int c) const;
  int64_t ColInt(int c) const;
  double ColReal(int c) const;
  std::string ColText(int c) const;
  std::string ColBlob(int c) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  int last_rc_ = 0;
};

// Prepares and runs one statement, reading past any rows it returns.
Status Exec(sqlite3* db, const char* sql);

// Whether a failure with this primary result code refuses every batch
// alike (the database is locked, full or broken), as opposed to one
// batch's own content.
bool WholeDatabaseFailure(int primary_code);

// The number of rows the last statement on db changed.
int64_t Changes(sqlite3* db);

}  // namespace bm::collector::sqlite
