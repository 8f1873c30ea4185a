// A prepared statement with bound parameters (see sql_database.h for the wrapper as a whole).
//
// Made by SqlDatabase::Prepare; borrows the connection (the SqlDatabase must outlive it) and
// owns the statement. Reuse it per row: Reset, Bind, Execute. Parameter indexes start at 1;
// texts and byte blocks are copied by SQLite at Bind. Every failure throws wxSQLite3Exception.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/date_time.h"
#include "core/sql_result_set.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarn {

class SqlStatement {
 public:
  SqlStatement() = default;  // empty: every operation but Reset/Finalize throws
  SqlStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  virtual ~SqlStatement();  // Finalize; a failure is swallowed
  // Moving hands both handles over; the source is left without a statement.
  SqlStatement(SqlStatement&& other) noexcept;
  SqlStatement& operator=(SqlStatement&& other) noexcept;
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // Runs the statement to its end and gives the connection's change count; the statement is
  // reset afterwards (bindings stay). A statement that yields a row throws (code of the reset,
  // so 0 when nothing else failed).
  int Execute();
  // Takes the first step and gives a cursor that borrows this statement.
  SqlResultSet Query();

  // Makes the statement runnable again; bindings stay. Without a statement: nothing.
  void Reset();
  // Releases the statement; without one: nothing.
  void Finalize();

  void Bind(int index, const std::string& text);
  void Bind(int index, const char* text) { Bind(index, std::string(text)); }
  // Binds the text without copying it: the caller keeps the string alive and unchanged until
  // the statement has been stepped and reset or bound anew.
  void BindNoCopy(int index, std::string_view text);
  void BindNoCopy(int index, std::string&& text) = delete;
  void Bind(int index, int value);
  void Bind(int index, int64_t value);
  void Bind(int index, const void* bytes, size_t length);
  // The bytes without a copy, kept alive and unchanged by the caller as for BindNoCopy(text).
  void BindNoCopy(int index, const void* bytes, size_t length);
  // Binds the local-time text "%Y-%m-%d %H:%M:%S"; the invalid date-time is refused.
  void Bind(int index, const DateTime& value);
  void BindNull(int index);

 private:
  void CheckStatement() const;
  void CheckDatabase() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace zarn
