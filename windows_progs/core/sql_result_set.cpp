/*
 * Walks the rows of a compiled statement whose first step was taken by whoever built the cursor.
 * Next hands out that stored outcome first and steps only afterwards, and the getters read the
 * statement's current row. When owns_statement_ is set, Finalize, the destructor and move
 * assignment finalize the statement; otherwise they leave it to its SqlStatement. A failed step
 * drops the statement, after which every call throws "Statement not accessible".
 */
#include "core/sql_result_set.h"

#include <sqlite3.h>

#include <utility>

namespace zarn {

SqlResultSet::SqlResultSet() = default;

SqlResultSet::SqlResultSet(sqlite3* db, sqlite3_stmt* stmt, bool at_end, bool owns_statement)
    : db_(db),
      stmt_(stmt),
      at_end_(at_end),
      first_row_pending_(true),
      column_count_(stmt ? sqlite3_column_count(stmt) : 0),
      owns_statement_(owns_statement) {}

SqlResultSet::~SqlResultSet() {
  try {
    Finalize();
  } catch (const wxSQLite3Exception&) {
  }
}

// Members start at their defaults, so the assignment's Finalize has nothing to release.
SqlResultSet::SqlResultSet(SqlResultSet&& other) noexcept { *this = std::move(other); }

SqlResultSet& SqlResultSet::operator=(SqlResultSet&& other) noexcept {
  if (this == &other) return *this;
  try {
    Finalize();
  } catch (const wxSQLite3Exception&) {
  }
  db_ = other.db_;
  // Taking stmt_ and ownership by exchange leaves the source without a statement, so only this
  // object finalizes it.
  stmt_ = std::exchange(other.stmt_, nullptr);
  at_end_ = other.at_end_;
  first_row_pending_ = other.first_row_pending_;
  column_count_ = other.column_count_;
  owns_statement_ = std::exchange(other.owns_statement_, false);
  return *this;
}

void SqlResultSet::CheckStatement() const {
  if (!stmt_) throw wxSQLite3Exception(WDB_ERROR, kSqlNoStatement);
}

void SqlResultSet::CheckColumn(int column) const {
  CheckStatement();
  // With no columns, every index fails.
  if (column < 0 || column > column_count_ - 1)
    throw wxSQLite3Exception(WDB_ERROR, kSqlBadFieldIndex);
}

bool SqlResultSet::Next() {
  CheckStatement();
  int rc;
  if (first_row_pending_) {
    first_row_pending_ = false;
    // This replays the step taken when the cursor was built: at_end_ true means it gave no row.
    rc = at_end_ ? SQLITE_DONE : SQLITE_ROW;
  } else if (at_end_) {
    // Stepping past the end would start the query over.
    return false;
  } else {
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_DONE) {
    at_end_ = true;
    return false;
  }
  if (rc == SQLITE_ROW) return true;
  int code;
  if (owns_statement_) {
    // After a failed step, finalize or reset returns that step's error code, which is thrown.
    // stmt_ is cleared so the statement is not touched again.
    code = sqlite3_finalize(stmt_);
    owns_statement_ = false;
  } else {
    code = sqlite3_reset(stmt_);
  }
  stmt_ = nullptr;
  throw wxSQLite3Exception(code, db_ ? sqlite3_errmsg(db_) : kSqlNoDatabase);
}

int SqlResultSet::GetColumnType(int column) const {
  CheckColumn(column);
  return sqlite3_column_type(stmt_, column);
}

std::string SqlResultSet::GetColumnText(int column) const {
  return std::string(GetColumnView(column));
}

std::string_view SqlResultSet::GetColumnView(int column) const {
  CheckColumn(column);
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return std::string_view();
  // The byte count is taken after the text call, because the conversion to text determines it.
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

const unsigned char* SqlResultSet::GetBlob(int column, int& length) const {
  CheckColumn(column);
  // A NULL or empty blob gives a null pointer with length 0.
  const void* bytes = sqlite3_column_blob(stmt_, column);
  length = sqlite3_column_bytes(stmt_, column);
  return static_cast<const unsigned char*>(bytes);
}

int SqlResultSet::GetInt(int column, int null_value) const {
  if (GetColumnType(column) == SQLITE_NULL) return null_value;
  // Other types are converted by SQLite, so text "12" reads as 12.
  return sqlite3_column_int(stmt_, column);
}

int64_t SqlResultSet::GetInt64(int column, int64_t null_value) const {
  if (GetColumnType(column) == SQLITE_NULL) return null_value;
  return sqlite3_column_int64(stmt_, column);
}

std::string SqlResultSet::GetText(int column, const std::string& null_value) const {
  if (GetColumnType(column) == SQLITE_NULL) return null_value;
  return GetColumnText(column);
}

bool SqlResultSet::GetBool(int column) const { return GetInt(column, 0) != 0; }

DateTime SqlResultSet::GetDateTime(int column) const {
  if (GetColumnType(column) == SQLITE_NULL) return DateTime();
  // Reads the local text form that SqlStatement::Bind(DateTime) writes through FormatLocal.
  return DateTime::ParseLocal(GetColumnText(column));
}

bool SqlResultSet::IsNull(int column) const { return GetColumnType(column) == SQLITE_NULL; }

void SqlResultSet::Finalize() {
  if (owns_statement_ && stmt_) {
    int rc = sqlite3_finalize(stmt_);
    // stmt_ is cleared before the throw, so a second call after a failure does nothing.
    stmt_ = nullptr;
    owns_statement_ = false;
    if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, db_ ? sqlite3_errmsg(db_) : "");
  }
}

}  // namespace zarn
