// A cursor over the rows of a query (see sql_database.h for the wrapper as a whole).
//
// Built by SqlDatabase::Query (the cursor owns its statement) or SqlStatement::Query (it
// borrows the statement and must not outlive it). The first step is already taken when the
// cursor is built: Next reports that row first. Column indexes are 0-based. Every failure
// throws wxSQLite3Exception. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/date_time.h"
#include "core/sql_exception.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarn {

class SqlResultSet {
 public:
  // No statement: at end, no columns. Every getter throws "Statement not accessible".
  SqlResultSet();
  SqlResultSet(sqlite3* db, sqlite3_stmt* stmt, bool at_end, bool owns_statement);
  virtual ~SqlResultSet();  // Finalize; a failure is swallowed
  SqlResultSet(SqlResultSet&& other) noexcept;
  // Finalizes the target first (failures swallowed), then takes over the source's state.
  SqlResultSet& operator=(SqlResultSet&& other) noexcept;
  SqlResultSet(const SqlResultSet&) = delete;
  SqlResultSet& operator=(const SqlResultSet&) = delete;

  // True when a row is there. After the end it stays false without stepping again. A failing
  // step gives up the statement (finalized when owned, else reset) and throws with the
  // connection's error text.
  bool Next();

  int GetColumnCount() const { return column_count_; }
  // SQLite's type code of the column in the current row (5 = NULL).
  int GetColumnType(int column) const;
  // The column as text; empty for NULL.
  std::string GetColumnText(int column) const;
  // The same without a copy, valid until the next step.
  std::string_view GetColumnView(int column) const;
  // The column's bytes (valid until the next step) and their count in length.
  const unsigned char* GetBlob(int column, int& length) const;

  int GetInt(int column, int null_value = 0) const;
  int64_t GetInt64(int column, int64_t null_value = 0) const;
  std::string GetText(int column, const std::string& null_value = std::string()) const;
  bool GetBool(int column) const;  // not 0; NULL gives false
  // The column text as a local "%Y-%m-%d %H:%M:%S"; NULL or another text: invalid date-time.
  DateTime GetDateTime(int column) const;
  bool IsNull(int column) const;

  // Releases the statement when this cursor owns it; otherwise does nothing.
  void Finalize();

 private:
  void CheckStatement() const;
  void CheckColumn(int column) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool at_end_ = true;
  bool first_row_pending_ = true;
  int column_count_ = 0;
  bool owns_statement_ = false;
};

}  // namespace zarn
