// The thin layer through which every SQLite file of the system is opened, written and read:
// SqlDatabase (a connection), SqlStatement (sql_statement.h) and SqlResultSet
// (sql_result_set.h). Every failure throws wxSQLite3Exception (sql_exception.h); no call
// returns an error code. Texts are UTF-8 both ways. The layer holds no lock; each caller opens
// its own SqlDatabase for one operation or one object's life, and a connection with its
// statements belongs to one thread at a time. The only cache is a connection's own kept
// statements (PrepareKept), which go with it.
//
// Across connections and processes SQLite's file locks order the accesses. A connection that
// meets a lock retries for its busy time-out (60000 ms) before it fails with DB_BUSY; the
// waiting sleeps go through platform::CurrentClock(), so a test's FakeClock makes them free.
//
// Writers: Begin() takes the write lock up front ("begin immediate transaction"). A
// transaction that reads first and writes later would otherwise hold a read lock while it
// waits to write, and SQLite refuses such a waiter at once (no busy wait) when another writer
// is active.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sql_exception.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarn {

// Kinds of Begin. Every kind but BEGIN_DEFERRED takes the write lock at once.
enum SqlBeginKind : int {
  BEGIN_WRITE = 0,      // the form every writer uses: "begin immediate transaction"
  BEGIN_DEFERRED = 1,   // "begin deferred transaction": only for transactions that only read
  BEGIN_IMMEDIATE = 2,  // "begin immediate transaction"
};

class SqlDatabase {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 60000;

  SqlDatabase();
  virtual ~SqlDatabase();  // Close
  SqlDatabase(const SqlDatabase&) = delete;
  SqlDatabase& operator=(const SqlDatabase&) = delete;

  // Opens the file (POSIX path, UTF-8), creating it when missing, and arms the busy time-out.
  // A failed Open keeps SQLite's handle until Close. Throws with SQLite's code and text.
  // Databases lie in folders that members may write: a symbolic link anywhere in the path, or
  // a file (or journal) that fails the shared-folder rule of platform/sqlite_file_guard.h,
  // gives DB_CANTOPEN (resolve the folder's links first: database_file.h's SqlFilePath).
  void Open(const std::string& path);
  // Opens an existing file for reading only (never creating it) with the given busy time-out:
  // for readers that must not wait a minute behind a writer. Throws as Open; a missing file
  // gives DB_CANTOPEN.
  void OpenReadOnly(const std::string& path, int busy_timeout_ms);
  // Closes the connection when one is open; statements still alive keep it until they are
  // finalized. Never throws.
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  // Throws WDB_ERROR "No Database opened" unless a connection is open.
  void CheckOpen() const;

  // Compiles one statement; the caller owns the handle. Prefer Prepare.
  sqlite3_stmt* Compile(const std::string& sql);
  SqlStatement Prepare(const std::string& sql);
  // The statement compiled once for this connection and kept until it closes, reset and ready
  // to bind: for what a long-lived connection runs again and again, where compiling costs more
  // than running. The reference holds until Close; one user at a time (a kept statement is
  // shared by every caller of the same text). A query's result set does not reset it: reset it
  // once the rows are read, or the connection keeps its read transaction open (and a later write
  // on it may fail with DB_BUSY at once, its view of the file stale).
  SqlStatement& PrepareKept(const std::string& sql);
  // Runs SQL that returns no rows; gives the connection's change count.
  int Execute(const std::string& sql);
  // Compiles, takes the first step and gives a cursor that owns the statement.
  SqlResultSet Query(const std::string& sql);
  // Column 0 of the first row as a decimal 32-bit number (NULL reads as 0). No row or no
  // column: WDB_ERROR "Invalid scalar query".
  int QueryInt(const std::string& sql);

  void Begin(int kind = BEGIN_WRITE);
  void Commit();
  void Rollback();

  // Whether sqlite_master lists a table (index) of exactly that name. The name is bound.
  bool TableExists(const std::string& name);
  bool IndexExists(const std::string& name);

  int64_t GetLastRowId() const;
  // Writes the pieces one after another from the start of a blob that is already that long (made
  // with zeroblob), so that a large value is never built as one record in memory.
  void WriteBlob(const std::string& table, const std::string& column, int64_t row,
                 const std::vector<std::string>& pieces);
  // The same from `offset` on, over what the blob held there; the blob keeps its length (a
  // write past its end throws).
  void WriteBlobAt(const std::string& table, const std::string& column, int64_t row,
                   int64_t offset, const std::vector<std::string>& pieces);
  // `length` bytes of a blob from `offset` (throws when the blob is shorter).
  std::string ReadBlob(const std::string& table, const std::string& column, int64_t row,
                       int64_t offset, int64_t length);

  int GetBusyTimeout() const { return busy_timeout_ms_; }

 private:
  static int BusyHandler(void* self, int attempt);
  bool SchemaObjectExists(const char* type, const std::string& name);

  // Runs a kept statement that yields no rows (Begin, Commit, Rollback).
  void ExecuteKept(const std::string& sql);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<SqlStatement>> kept_;
  int busy_timeout_ms_ = kDefaultBusyTimeoutMs;
  int64_t busy_since_ms_ = 0;  // tick at which the current wait for a lock began
};

}  // namespace zarn
