/*
 * Owns one compiled statement of a connection, hands it between objects on move, and binds, runs
 * or resets it. Execute steps the statement to completion and resets it. Query takes the first
 * step and lends the statement to a non-owning SqlResultSet. Finalize releases it. Parameters use
 * SQLite's 1-based index and keep their values across Reset.
 */
#include "core/sql_statement.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

namespace zarn {

SqlStatement::~SqlStatement() {
  try {
    Finalize();
  } catch (const wxSQLite3Exception&) {
  }
}

SqlStatement::SqlStatement(SqlStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept {
  if (this == &other) return *this;
  try {
    Finalize();
  } catch (const wxSQLite3Exception&) {
  }
  db_ = other.db_;
  stmt_ = std::exchange(other.stmt_, nullptr);
  return *this;
}

void SqlStatement::CheckStatement() const {
  if (!stmt_) throw wxSQLite3Exception(WDB_ERROR, kSqlNoStatement);
}

void SqlStatement::CheckDatabase() const {
  if (!db_) throw wxSQLite3Exception(WDB_ERROR, kSqlNoDatabase);
}

int SqlStatement::Execute() {
  CheckDatabase();
  CheckStatement();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) {
    // The change count is read before the reset, for the statement just run.
    int changes = sqlite3_changes(db_);
    rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, sqlite3_errmsg(db_));
    return changes;
  }
  // Any other outcome, a row included, resets the statement and throws with the code the reset
  // reports; the statement stays usable afterwards.
  rc = sqlite3_reset(stmt_);
  throw wxSQLite3Exception(rc, sqlite3_errmsg(db_));
}

SqlResultSet SqlStatement::Query() {
  CheckDatabase();
  CheckStatement();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW)
    return SqlResultSet(db_, stmt_, rc == SQLITE_DONE, false);
  rc = sqlite3_reset(stmt_);
  throw wxSQLite3Exception(rc, sqlite3_errmsg(db_));
}

void SqlStatement::Reset() {
  if (!stmt_) return;
  int rc = sqlite3_reset(stmt_);
  // Resetting reports the error of the last failed step, so a statement that failed before throws
  // here too.
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, sqlite3_errmsg(db_));
}

void SqlStatement::Finalize() {
  if (!stmt_) return;
  int rc = sqlite3_finalize(stmt_);
  // stmt_ is cleared before throwing, so the destructor after a failed Finalize does nothing more.
  stmt_ = nullptr;
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, db_ ? sqlite3_errmsg(db_) : "");
}

void SqlStatement::Bind(int index, const std::string& text) {
  CheckStatement();
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string may change right after binding.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, kSqlBindText);
}

void SqlStatement::BindNoCopy(int index, std::string_view text) {
  CheckStatement();
  // SQLITE_STATIC binds the caller's buffer itself, which must stay alive and unchanged while the
  // statement may still read it.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, kSqlBindText);
}

void SqlStatement::Bind(int index, int value) {
  CheckStatement();
  int rc = sqlite3_bind_int(stmt_, index, value);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, kSqlBindInt);
}

void SqlStatement::Bind(int index, int64_t value) {
  CheckStatement();
  int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, kSqlBindInt64);
}

void SqlStatement::Bind(int index, const void* bytes, size_t length) {
  CheckStatement();
  int rc = sqlite3_bind_blob64(stmt_, index, bytes, length, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, kSqlBindBlob);
}

void SqlStatement::BindNoCopy(int index, const void* bytes, size_t length) {
  CheckStatement();
  // As with the text form, the bytes must outlive their use by the statement.
  int rc = sqlite3_bind_blob64(stmt_, index, bytes, length, SQLITE_STATIC);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, kSqlBindBlob);
}

void SqlStatement::Bind(int index, const DateTime& value) {
  CheckStatement();
  // An invalid date-time is refused rather than bound as text.
  if (!value.IsValid()) throw wxSQLite3Exception(WDB_ERROR, kSqlBindDateTime);
  // Bound as local text, the form SqlResultSet::GetDateTime parses back.
  Bind(index, value.FormatLocal());
}

void SqlStatement::BindNull(int index) {
  CheckStatement();
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, kSqlBindNull);
}

}  // namespace zarn
