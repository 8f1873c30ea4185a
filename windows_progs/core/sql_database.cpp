/*
 * Wraps one SQLite connection: opening through the file guard, compiling, running and querying
 * SQL, transactions, and blob input and output in pieces. Every failure becomes a
 * wxSQLite3Exception carrying SQLite's code and text. Open or OpenReadOnly must come first; each
 * installs BusyHandler, which waits on the process clock for up to busy_timeout_ms_. Statements
 * kept by PrepareKept live in kept_, and Close drops them before it releases the connection.
 */
#include "core/sql_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/sqlite_file_guard.h"

namespace zarn {

namespace {

// Databases lie in folders that members may write: see platform/sqlite_file_guard.h.
int OpenGuarded(const std::string& path, sqlite3** db, int flags) {
  // When the guard refuses, SQLite is never called and db_ stays null, so the caller reports
  // sqlite3_errstr's text for SQLITE_CANTOPEN.
  if (!platform::GuardSqliteFiles()) return SQLITE_CANTOPEN;
  // SQLITE_OPEN_NOFOLLOW makes SQLite refuse a path with a symbolic link in it.
  return sqlite3_open_v2(path.c_str(), db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
}

}  // namespace

SqlDatabase::SqlDatabase() = default;

SqlDatabase::~SqlDatabase() { Close(); }

void SqlDatabase::Open(const std::string& path) {
  // Closing first drops any earlier connection and its kept statements before the new handle
  // replaces db_.
  Close();
  int rc = OpenGuarded(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    throw wxSQLite3Exception(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }
  busy_timeout_ms_ = kDefaultBusyTimeoutMs;
  // Replaces SQLite's own busy handling. The handler reads busy_timeout_ms_ through this pointer,
  // so the value set just above applies at once.
  sqlite3_busy_handler(db_, &SqlDatabase::BusyHandler, this);
}

void SqlDatabase::OpenReadOnly(const std::string& path, int busy_timeout_ms) {
  Close();
  int rc = OpenGuarded(path, &db_, SQLITE_OPEN_READONLY);
  if (rc != SQLITE_OK) {
    throw wxSQLite3Exception(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  }
  busy_timeout_ms_ = busy_timeout_ms;
  sqlite3_busy_handler(db_, &SqlDatabase::BusyHandler, this);
}

void SqlDatabase::Close() {
  // Kept statements are finalized first, while the connection is still open.
  kept_.clear();
  if (!db_) return;
  // close_v2 defers the release until statements still alive are finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// SQLite's own time-out sleeps on the real clock; this one sleeps through the process clock so
// that a FakeClock makes a minute of waiting free in tests. The delays follow SQLite's.
int SqlDatabase::BusyHandler(void* self, int attempt) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* db = static_cast<SqlDatabase*>(self);
  platform::Clock& clock = platform::CurrentClock();
  // Attempt 0 starts a new wait; later attempts measure from that tick.
  if (attempt == 0) db->busy_since_ms_ = clock.TickMs();
  int64_t waited = clock.TickMs() - db->busy_since_ms_;
  if (waited >= db->busy_timeout_ms_) return 0;
  // Worked through with a 30 ms time-out: attempts 0 to 3 sleep 1, 2, 5 and 10 ms. Attempt 4 has
  // waited 18 ms and sleeps min(15, 12) = 12. Attempt 5 has waited 30 ms and returns 0, so the
  // step fails with SQLITE_BUSY. Past the table's twelve entries each sleep is 100 ms.
  int64_t delay = attempt < static_cast<int>(std::size(kDelaysMs)) ? kDelaysMs[attempt] : 100;
  clock.SleepMs(std::min<int64_t>(delay, db->busy_timeout_ms_ - waited));
  return 1;
}

void SqlDatabase::CheckOpen() const {
  if (!db_) throw wxSQLite3Exception(WDB_ERROR, kSqlNoDatabase);
}

sqlite3_stmt* SqlDatabase::Compile(const std::string& sql) {
  CheckOpen();
  sqlite3_stmt* stmt = nullptr;
  // Passing the byte length lets SQLite stop at the text's end. Text after the first statement is
  // ignored.
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, sqlite3_errmsg(db_));
  return stmt;
}

SqlStatement SqlDatabase::Prepare(const std::string& sql) {
  sqlite3_stmt* stmt = Compile(sql);
  return SqlStatement(db_, stmt);
}

SqlStatement& SqlDatabase::PrepareKept(const std::string& sql) {
  auto found = kept_.find(sql);
  if (found != kept_.end()) {
    // Reset ends the earlier run but keeps the earlier bindings, so a caller that does not bind
    // every parameter again inherits the last values.
    found->second->Reset();
    return *found->second;
  }
  auto statement = std::make_unique<SqlStatement>(Prepare(sql));
  // Each statement sits behind a unique_ptr, so the returned reference stays valid when kept_
  // rehashes.
  return *kept_.emplace(sql, std::move(statement)).first->second;
}

void SqlDatabase::ExecuteKept(const std::string& sql) { PrepareKept(sql).Execute(); }

int SqlDatabase::Execute(const std::string& sql) {
  CheckOpen();
  char* error = nullptr;
  // sqlite3_exec runs every statement in the text one after another, and the change count returned
  // is that of the last one.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string text = error ? error : sqlite3_errmsg(db_);
    // The message is copied before it is freed; sqlite3_free on nullptr does nothing.
    sqlite3_free(error);
    throw wxSQLite3Exception(rc, text);
  }
  return sqlite3_changes(db_);
}

SqlResultSet SqlDatabase::Query(const std::string& sql) {
  sqlite3_stmt* stmt = Compile(sql);
  // The first step runs here so that a failing query throws at once; the cursor replays this
  // step's outcome on its first Next.
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW)
    return SqlResultSet(db_, stmt, rc == SQLITE_DONE, true);
  // Finalizing returns the failed step's code, which the exception reports.
  rc = sqlite3_finalize(stmt);
  throw wxSQLite3Exception(rc, sqlite3_errmsg(db_));
}

int SqlDatabase::QueryInt(const std::string& sql) {
  SqlResultSet rows = Query(sql);
  if (!rows.Next() || rows.GetColumnCount() < 1)
    throw wxSQLite3Exception(WDB_ERROR, kSqlBadScalarQuery);
  // Parsed as decimal text: "42" gives 42, while NULL (empty text) and non-numeric text give 0.
  return static_cast<int>(std::strtol(rows.GetColumnText(0).c_str(), nullptr, 10));
}

// Kept: every transaction of a connection compiled them anew.
void SqlDatabase::Begin(int kind) {
  // Any kind other than BEGIN_DEFERRED, unknown values included, begins an immediate transaction.
  ExecuteKept(kind == BEGIN_DEFERRED ? "begin deferred transaction"
                                     : "begin immediate transaction");
}

void SqlDatabase::Commit() { ExecuteKept("commit transaction"); }

void SqlDatabase::Rollback() { ExecuteKept("rollback transaction"); }

bool SqlDatabase::SchemaObjectExists(const char* type, const std::string& name) {
  SqlStatement count = Prepare("select count(*) from sqlite_master where type=? and name=?");
  count.Bind(1, std::string(type));
  count.Bind(2, name);
  // rows borrows count's statement and is declared after it, so it is destroyed first.
  SqlResultSet rows = count.Query();
  return rows.Next() && rows.GetInt(0) > 0;
}

bool SqlDatabase::TableExists(const std::string& name) { return SchemaObjectExists("table", name); }

bool SqlDatabase::IndexExists(const std::string& name) { return SchemaObjectExists("index", name); }

void SqlDatabase::WriteBlob(const std::string& table, const std::string& column, int64_t row,
                            const std::vector<std::string>& pieces) {
  WriteBlobAt(table, column, row, 0, pieces);
}

void SqlDatabase::WriteBlobAt(const std::string& table, const std::string& column, int64_t row,
                              int64_t offset, const std::vector<std::string>& pieces) {
  CheckOpen();
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", table.c_str(), column.c_str(), row, 1, &blob);
  // The loop stops at the first failing write. The running offset places each piece after the one
  // before: pieces "ab" and "cde" from offset 4 land at 4 and 6.
  for (size_t i = 0; rc == SQLITE_OK && i < pieces.size(); ++i) {
    // sqlite3_blob_write never grows a blob, so a piece reaching past the end fails the call.
    rc = sqlite3_blob_write(blob, pieces[i].data(), static_cast<int>(pieces[i].size()),
                            static_cast<int>(offset));
    offset += static_cast<int64_t>(pieces[i].size());
  }
  // The handle is closed on every path, and closing a null handle after a failed open does
  // nothing. The first failure is the one thrown.
  const int closed = sqlite3_blob_close(blob);
  if (rc == SQLITE_OK) rc = closed;
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, sqlite3_errmsg(db_));
}

std::string SqlDatabase::ReadBlob(const std::string& table, const std::string& column, int64_t row,
                                  int64_t offset, int64_t length) {
  CheckOpen();
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db_, "main", table.c_str(), column.c_str(), row, 0, &blob);
  std::string bytes;
  if (rc == SQLITE_OK) {
    // The range is checked before reading: offset 10 with length 5 on a 12-byte blob ends at 15 >
    // 12 and fails. A length of 0 gives an empty string.
    if (offset < 0 || length < 0 || offset + length > sqlite3_blob_bytes(blob)) {
      rc = SQLITE_ERROR;
    } else {
      bytes.resize(static_cast<size_t>(length));
      rc = sqlite3_blob_read(blob, bytes.data(), static_cast<int>(length), static_cast<int>(offset));
    }
  }
  const int closed = sqlite3_blob_close(blob);
  if (rc == SQLITE_OK) rc = closed;
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, sqlite3_errmsg(db_));
  return bytes;
}

int64_t SqlDatabase::GetLastRowId() const {
  CheckOpen();
  // The rowid of the latest successful insert on this connection, or 0 when there was none.
  return sqlite3_last_insert_rowid(db_);
}

}  // namespace zarn
