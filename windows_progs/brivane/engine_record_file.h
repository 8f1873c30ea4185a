// A SQLite file in the engine's record folder (platform::EngineRecordFolder, 0700): records
// that only the engine's own user may read or write, kept apart from the databases every
// member of group "zarn" writes.
//
// Opening makes the folder and the file when missing (file 0600) and refuses to use them when
// the folder or the file belongs to another user or a link stands in their place; a folder
// found wider than 0700 is narrowed. A file found damaged (not a database, or malformed when a
// table is read), on opening or by any later read or write, is set aside with the log line
// "<What> is not a database (...), moved it to ..." and a new one made at once.
//
// One connection: one thread at a time; several may be open on one file at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/sql_database.h"
#include "core/sql_exception.h"

namespace zarn {

class EngineRecordFile {
 public:
  struct Kind {
    const char* file_name;  // in the record folder, "restores.dat"
    const char* what;       // as the set-aside line names it, "Restore record"
    const char* name;       // as "Unable to open the <name>: <reason>" names it, "restore record"
    std::function<void(SqlDatabase&)> schema;  // run at every opening (CREATE ... IF NOT EXISTS)
  };

  // Opens the file; logs "Unable to open the <name>: <reason>" when it cannot be used (ok() is
  // then false).
  explicit EngineRecordFile(Kind kind);
  ~EngineRecordFile();
  EngineRecordFile(const EngineRecordFile&) = delete;
  EngineRecordFile& operator=(const EngineRecordFile&) = delete;

  bool ok() const { return db_ != nullptr; }
  // The open connection; only while ok().
  SqlDatabase& db() { return *db_; }
  // Device and inode of the file the connection is on: a file set aside and made anew is
  // another file.
  std::pair<uint64_t, uint64_t> identity() const { return opened_; }

  // Runs work on the connection; when it finds the file damaged, runs it once more on a new
  // file. Throws what work throws otherwise (the transaction rolled back), and when no new file
  // could be opened (ok() then false).
  template <typename Work>
  void Run(Work work) {
    try {
      work();
      return;
    } catch (const wxSQLite3Exception& e) {
      RollbackQuietly();
      if (!SetAsideIfDamaged(e)) throw;
    }
    work();
  }

  // Rolls back an open transaction, if any.
  void RollbackQuietly();

 private:
  // Opens (and makes) the file; empty when it is usable, else why not.
  std::string Open();
  // When e says the file is damaged: sets it aside (logged) and opens a new one. True when the
  // new one is open.
  bool SetAsideIfDamaged(const wxSQLite3Exception& e);

  Kind kind_;
  std::unique_ptr<SqlDatabase> db_;  // none when opening failed
  std::pair<uint64_t, uint64_t> opened_;  // device and inode of the file opened
};

}  // namespace zarn
