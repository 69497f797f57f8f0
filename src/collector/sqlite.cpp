/*
 * Turns SQLite's C calls into Status results and owned strings. A statement is prepared once,
 * bound by index, then driven by Run, or by Next until it returns false and then Done. Both ways
 * reset it and clear its bindings, so the next use starts with NULL parameters. Run alone records
 * the result code that code() and RowRefused() read.
 */
#include "collector/sqlite.h"

#include <sqlite3.h>

namespace bm::collector::sqlite {

Stmt::~Stmt() { sqlite3_finalize(s_); }

Status Stmt::Prepare(sqlite3* db, const char* sql) {
  db_ = db;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
    return Err(std::string("prepare: ") + sqlite3_errmsg(db) + " in: " + sql);
  }
  return {};
}

Stmt& Stmt::Int(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Stmt& Stmt::Real(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}

Stmt& Stmt::Text(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary that dies before the
  // step.
  sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::Blob(int i, std::string_view v) {
  sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::Null(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

Status Stmt::Run() {
  const int rc = sqlite3_step(s_);
  Status st;
  last_rc_ = rc;
  // The message is taken before the reset, because later calls on the connection may replace it.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) st = Err(sqlite3_errmsg(db_));
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  return st;
}

bool Stmt::RowRefused() const {
  // The low byte of an extended code is its primary code: 2067, a UNIQUE violation, gives 19,
  // SQLITE_CONSTRAINT.
  const int primary = last_rc_ & 0xff;
  return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG ||
         primary == SQLITE_RANGE;
}

bool Stmt::Next(Status* err) {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) *err = Err(sqlite3_errmsg(db_));
  return false;
}

void Stmt::Done() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

bool Stmt::ColNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
int64_t Stmt::ColInt(int c) const { return sqlite3_column_int64(s_, c); }
double Stmt::ColReal(int c) const { return sqlite3_column_double(s_, c); }

std::string Stmt::ColText(int c) const {
  // The text is fetched before its length, since fetching may convert the value and change its
  // size. NULL gives an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
}

std::string Stmt::ColBlob(int c) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, c));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
}

Status Exec(sqlite3* db, const char* sql) {
  Stmt s;
  if (Status st = s.Prepare(db, sql); !st) return st;
  Status err;
  while (s.Next(&err)) {
  }
  return err;
}

bool WholeDatabaseFailure(int c) {
  return c == SQLITE_BUSY || c == SQLITE_LOCKED || c == SQLITE_FULL || c == SQLITE_IOERR ||
         c == SQLITE_READONLY || c == SQLITE_CORRUPT || c == SQLITE_NOTADB || c == SQLITE_CANTOPEN;
}

int64_t Changes(sqlite3* db) { return sqlite3_changes(db); }

}  // namespace bm::collector::sqlite
