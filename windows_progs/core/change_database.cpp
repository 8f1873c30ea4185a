#include "core/change_database.h"

#include <cstdint>
#include <optional>
#include <random>

#include "core/database_file.h"
#include "core/file_id_cache.h"
#include "core/filter_log_lock.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

// A single operation may mark at most this many blocks (4 GiB); a wider range (a sparse file
// extended by terabytes, a damaged row) sends the file whole instead of building a huge set.
constexpr int64_t kMaxBlocksPerOp = int64_t{1} << 20;

constexpr char kCreateFiles[] =
    "CREATE TABLE files (\nid INTEGER PRIMARY KEY,\ndevice TEXT NOT NULL,\nfilename TEXT NOT "
    "NULL\n)";
// Serves kFindFile, which looks a file up by both columns.
constexpr char kCreateFilesIndex[] = "CREATE INDEX files_filename_idx ON files(device,filename)";
constexpr char kCreateOps[] =
    "CREATE TABLE ops (\nfilename_id INTEGER NOT NULL,\ntimestamp INTEGER NOT NULL,\ntype "
    "INTEGER NOT NULL,\nstart INTEGER NOT NULL,\nend INTEGER NOT NULL\n)";
// Serves the per-file queries and deletes on ops.
constexpr char kCreateOpsIndex[] = "CREATE INDEX ops_filename_idx ON ops(filename_id)";

constexpr char kFindFile[] = "SELECT id FROM files WHERE device=? AND filename=?";
constexpr char kInsertFile[] = "INSERT INTO files(device,filename) VALUES(?,?)";
constexpr char kInsertOp[] =
    "INSERT INTO ops(filename_id,timestamp,type,start,end) VALUES(?,?,?,?,?)";

// Every connection in this file opens the same data file through here.
void OpenChangeDatabaseConnection(SqlDatabase& db) { OpenSharedDatabase(db, GetDataFilePath(3)); }

std::string Describe(const wxSQLite3Exception& e) {
  return std::to_string(e.GetErrorCode()) + ": " + e.GetMessage();
}

enum class SchemaState { kUsable, kMissing, kBusy, kNotADatabase };

// Any error that is neither busy nor damaged counts as kMissing, so PrepareSchema tries to
// recreate the tables. One table without the other also counts as kMissing.
SchemaState CheckSchema() {
  try {
    SqlDatabase db;
    OpenChangeDatabaseConnection(db);
    return db.TableExists("files") && db.TableExists("ops") ? SchemaState::kUsable
                                                            : SchemaState::kMissing;
  } catch (const wxSQLite3Exception& e) {
    if (IsSqlBusyCode(e.GetErrorCode())) return SchemaState::kBusy;
    if (IsSqlDamagedCode(e.GetErrorCode())) return SchemaState::kNotADatabase;
    return SchemaState::kMissing;
  }
}

void DropIgnoringFailure(SqlDatabase& db, const char* sql) {
  try {
    db.Execute(sql);
  } catch (const wxSQLite3Exception&) {
    // The table may not exist.
  }
}

// A result with no row reads as generation 0.
int64_t ReadGeneration(SqlDatabase& db) {
  SqlResultSet rows = db.Query("PRAGMA user_version");
  return rows.Next() ? rows.GetInt64(0) : 0;
}

void SetGeneration(SqlDatabase& db, int64_t generation) {
  // Only the low 32 bits are stored, which matches the range ClearChangeDatabase keeps.
  db.Execute("PRAGMA user_version=" + std::to_string(static_cast<int32_t>(generation)));
}

// A new file starts at a generation no earlier file is likely to have had, so a process that
// cached ids of a file made before it notices.
void SetFreshGeneration(SqlDatabase& db) {
  std::random_device random;
  // Never 0, the value ReadGeneration gives when there is no row.
  std::uniform_int_distribution<int32_t> any(1, INT32_MAX);
  SetGeneration(db, any(random));
}

void CreateSchema() {
  SqlDatabase db;
  OpenChangeDatabaseConnection(db);
  // Both tables are dropped before they are created, because kMissing also covers a file that has
  // only one of them.
  DropIgnoringFailure(db, "DROP TABLE files");
  db.Execute(kCreateFiles);
  db.Execute(kCreateFilesIndex);
  DropIgnoringFailure(db, "DROP TABLE ops");
  db.Execute(kCreateOps);
  db.Execute(kCreateOpsIndex);
  SetFreshGeneration(db);
}

// Moves a file that is no database out of the way, or removes it when it cannot be moved: the
// change records are lost either way, and the filter-log pass's reset makes them good.
void MoveAside(const std::string& path) {
  // The journal is deleted along with the file only on the fallback path.
  if (MoveDatabaseAside(path, "Change database", "unreadable")) return;
  platform::FileSystem& fs = platform::CurrentFileSystem();
  fs.Delete(path);
  fs.Delete(path + "-journal");
  LogError("Change database %s is not a database; removed it", path.c_str());
}

// True when the schema is there, after creating it where that is safe. A file that another
// connection only holds is never recreated: its rows are still to be sent.
bool PrepareSchema() {
  SchemaState state = CheckSchema();
  if (state == SchemaState::kUsable) return true;
  // A busy file is left alone and reported as unusable for now.
  if (state == SchemaState::kBusy) return false;
  if (state == SchemaState::kNotADatabase) MoveAside(GetDataFilePath(3));
  try {
    CreateSchema();
  } catch (const wxSQLite3Exception&) {
    return false;
  }
  // Checked again, so a creation that reported no error but left no usable tables still counts as
  // failure.
  return CheckSchema() == SchemaState::kUsable;
}

std::optional<int64_t> FindFileId(SqlDatabase& db, const VolumeFile& v) {
  SqlStatement find = db.Prepare(kFindFile);
  find.Bind(1, v.device);
  find.Bind(2, v.path);
  SqlResultSet rows = find.Query();
  // nullopt when the pair has no files row.
  if (!rows.Next()) return std::nullopt;
  return rows.GetInt64(0);
}

void ClearFileChanges(const VolumeFileTimes& files) {
  // Everything runs in one transaction, so either every listed file is cleared or, after a
  // rollback, none is.
  std::lock_guard<std::recursive_mutex> hold(ChangeDatabaseLock());
  SqlDatabase db;
  try {
    OpenChangeDatabaseConnection(db);
    db.Begin();
    SqlStatement find = db.Prepare(kFindFile);
    SqlStatement delete_ops = db.Prepare("DELETE FROM ops WHERE filename_id=? AND timestamp<=?");
    SqlStatement delete_file = db.Prepare(
        "DELETE FROM files WHERE files.id=? AND NOT EXISTS (SELECT * FROM ops WHERE "
        "filename_id=id)");
    for (const auto& [file, cutoff] : files) {
      find.Reset();
      find.Bind(1, file.device);
      find.Bind(2, file.path);
      std::optional<int64_t> id;
      {
        // The result set is closed at the end of this scope, before the statement is reset for the
        // next file.
        SqlResultSet rows = find.Query();
        if (rows.Next()) id = rows.GetInt64(0);
      }
      find.Reset();
      if (!id) continue;
      delete_ops.Bind(1, *id);
      delete_ops.Bind(2, cutoff);
      // Deletes only ops at or before the cutoff; later ops stay for the next run.
      delete_ops.Execute();
      delete_file.Bind(1, *id);
      // Removes the files row only when none of its ops remain, so a file with later changes keeps
      // its id.
      delete_file.Execute();
    }
    find.Finalize();
    delete_ops.Finalize();
    delete_file.Finalize();
    db.Commit();
    // Cleared after the commit, because ids of removed files rows may be cached.
    ClearFileIdCache(false);
  } catch (const wxSQLite3Exception& e) {
    try {
      if (db.IsOpen()) db.Rollback();
    } catch (const wxSQLite3Exception&) {
      // Nothing was begun, or the rollback happened already.
    }
    // Failures are logged and not rethrown; the ops then stay in place.
    LogError("Failed to clear file changes (%s)", Describe(e).c_str());
  }
}

// Marks every block from the one holding start to the one holding end, both included. For example,
// a range from offset 0 to exactly two blocks marks blocks 0, 1 and 2. A negative start, a
// reversed range or a span of kMaxBlocksPerOp or more blocks turns the result into CHANGE_WHOLE.
void AddBlockRange(ChangeRanges& ranges, int64_t start, int64_t end) {
  int64_t first = start / kChangeBlockSize;
  int64_t last = end / kChangeBlockSize;
  if (start < 0 || end < start || last - first >= kMaxBlocksPerOp) {
    ranges.kind = CHANGE_WHOLE;
    ranges.size = -1;
    ranges.blocks.clear();
    return;
  }
  for (int64_t block = first; block <= last; ++block) ranges.blocks.insert(block);
}

}  // namespace

std::recursive_mutex& ChangeDatabaseLock() {
  // Allocated and never deleted, so the mutex stays usable during static destruction.
  static std::recursive_mutex* mutex = new std::recursive_mutex();
  return *mutex;
}

std::string ChangeDatabasePath() { return SqlFilePath(GetDataFilePath(3)); }

// Applied to one file's ops in timestamp order. Writes and truncates refine a CHANGE_BLOCKS
// result; create after a removal gives CHANGE_RECREATED; rename and delete give CHANGE_REMOVED.
// Any other combination, including create on a file still in CHANGE_BLOCKS and unknown types,
// falls through to CHANGE_WHOLE.
void FoldChangeOp(ChangeRanges& ranges, int type, int64_t start, int64_t end) {
  switch (type) {
    case CHANGE_OP_WRITE:
      // Once the result is removed, recreated or whole, writes add nothing.
      if (ranges.kind != CHANGE_BLOCKS) return;
      AddBlockRange(ranges, start, end);
      // The size grows only while it is known; AddBlockRange may have just switched the result to
      // CHANGE_WHOLE.
      if (ranges.kind == CHANGE_BLOCKS && ranges.size != -1 && end > ranges.size)
        ranges.size = end;
      return;
    case CHANGE_OP_TRUNCATE:
      if (ranges.kind != CHANGE_BLOCKS) return;
      if (end < 0) {
        AddBlockRange(ranges, start, end);  // a damaged row: whole file
        return;
      }
      ranges.size = end;
      // A shrink. For example, truncating to two and a half blocks gives last 2: blocks 3 and
      // above are dropped and block 2 is kept marked.
      if (end <= start) {
        int64_t last = end / kChangeBlockSize;
        std::erase_if(ranges.blocks, [last](int64_t block) { return block > last; });
        // The block now holding the end changed too: its tail was cut off.
        ranges.blocks.insert(last);
      } else {
        // A truncate that grows the file marks the extended range like a write.
        AddBlockRange(ranges, start, end);
      }
      return;
    case CHANGE_OP_CREATE:
      if (ranges.kind == CHANGE_REMOVED || ranges.kind == CHANGE_RECREATED) {
        ranges.kind = CHANGE_RECREATED;
        return;
      }
      break;
    case CHANGE_OP_RENAME:
    case CHANGE_OP_DELETE:
      ranges.kind = CHANGE_REMOVED;
      ranges.size = -1;
      ranges.blocks.clear();
      return;
    default:
      break;
  }
  ranges.kind = CHANGE_WHOLE;
  ranges.size = -1;
  ranges.blocks.clear();
}

ChangeDatabase::ChangeDatabase() = default;

// After Commit or Rollback the lock is no longer owned, so this does nothing then.
ChangeDatabase::~ChangeDatabase() { Rollback(); }

void ChangeDatabase::Open() {
  // Held from here until Commit, Rollback or Close, so one writer at a time in this process holds
  // the transaction.
  lock_ = std::unique_lock<std::recursive_mutex>(ChangeDatabaseLock());
  if (!PrepareSchema()) {
    lock_.unlock();
    // Reset to no mutex, so the destructor's Rollback sees no lock owned and returns at once.
    lock_ = {};
    throw FilterLogUpdaterException("Failed to prepare filter log");
  }
  try {
    db_ = std::make_unique<SqlDatabase>();
    OpenChangeDatabaseConnection(*db_);
    db_->Begin();
    in_transaction_ = true;
    // Read under the write lock: no other process can empty the tables until this commits.
    ProcessFileIdCache().SyncGeneration(ReadGeneration(*db_));
    // Statements are prepared inside the transaction and finalised before it ends.
    find_file_ = db_->Prepare(kFindFile);
    insert_file_ = db_->Prepare(kInsertFile);
    insert_op_ = db_->Prepare(kInsertOp);
  } catch (const wxSQLite3Exception& e) {
    Rollback();
    throw FilterLogUpdaterException("Failed to open filter log (" + Describe(e) + ")");
  }
}

// Returns the existing id for the pair, or inserts a row and returns its new id. Returns -1 after
// logging any failure.
int64_t ChangeDatabase::AddFile(const VolumeFile& v) {
  try {
    find_file_.Reset();
    find_file_.Bind(1, v.device);
    find_file_.Bind(2, v.path);
    {
      SqlResultSet rows = find_file_.Query();
      if (rows.Next()) {
        int64_t id = rows.GetInt64(0);
        // Reset on every path out, so the next call finds the statement ready.
        find_file_.Reset();
        return id;
      }
    }
    find_file_.Reset();
    insert_file_.Bind(1, v.device);
    insert_file_.Bind(2, v.path);
    insert_file_.Execute();
    return db_->GetLastRowId();
  } catch (const wxSQLite3Exception& e) {
    find_file_.Reset();
    LogError("Failed to add file to filter log (%s)", Describe(e).c_str());
    return -1;
  }
}

bool ChangeDatabase::AddOp(int64_t id, int type, int64_t timestamp, int64_t start,
                           int64_t end) {
  try {
    insert_op_.Bind(1, id);
    insert_op_.Bind(2, timestamp);
    insert_op_.Bind(3, type);
    insert_op_.Bind(4, start);
    insert_op_.Bind(5, end);
    insert_op_.Execute();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to add filter log entry (%s)", Describe(e).c_str());
    return false;
  }
}

void ChangeDatabase::Commit() {
  try {
    find_file_.Finalize();
    insert_file_.Finalize();
    insert_op_.Finalize();
    // A missing connection is turned into an exception so that it takes the rollback path below.
    if (!db_) throw wxSQLite3Exception(WDB_ERROR, kSqlNoDatabase);
    db_->Commit();
    in_transaction_ = false;
    // Close releases the lock, so the destructor's Rollback finds nothing to do.
    Close();
  } catch (const wxSQLite3Exception& e) {
    Rollback();
    throw FilterLogUpdaterException("Failed to commit filter log (" + Describe(e) + ")");
  }
}

void ChangeDatabase::Rollback() {
  if (!lock_.owns_lock()) return;
  find_file_.Finalize();
  insert_file_.Finalize();
  insert_op_.Finalize();
  // After a failed commit in_transaction_ may still be true; the rollback error is then swallowed.
  if (db_ && in_transaction_) {
    try {
      db_->Rollback();
    } catch (const wxSQLite3Exception&) {
      // A failed commit may have ended the transaction already.
    }
  }
  in_transaction_ = false;
  // Ids handed out since Open name rows that no longer exist.
  ClearFileIdCache(false);
  // Always releases the connection and the lock, whatever the rollback did.
  Close();
}

void ChangeDatabase::Close() {
  if (db_) db_->Close();
  db_.reset();
  if (lock_.owns_lock()) lock_.unlock();
}

VolumeFileArray GetChangedFiles(int64_t cutoff, bool* complete) {
  // Reset to false only on a query error; a partly read list is still returned.
  if (complete) *complete = true;
  std::lock_guard<std::recursive_mutex> hold(ChangeDatabaseLock());
  // A fresh installation has no tables yet: nothing changed, nothing to clear.
  PrepareSchema();
  VolumeFileArray files;
  try {
    SqlDatabase db;
    OpenChangeDatabaseConnection(db);
    SqlStatement query = db.Prepare(
        "SELECT device,filename FROM files WHERE EXISTS (SELECT * FROM ops WHERE timestamp<=? "
        "AND filename_id=id)");
    query.Bind(1, cutoff);
    SqlResultSet rows = query.Query();
    while (rows.Next()) files.push_back({rows.GetText(0), rows.GetText(1)});
  } catch (const wxSQLite3Exception& e) {
    LogWarning("Failed to get changed files (%s)", Describe(e).c_str());
    if (complete) *complete = false;
  }
  return files;
}

int64_t GetLastChangeTime(const VolumeFile& v) {
  std::lock_guard<std::recursive_mutex> hold(ChangeDatabaseLock());
  try {
    SqlDatabase db;
    OpenChangeDatabaseConnection(db);
    std::optional<int64_t> id = FindFileId(db, v);
    if (!id) return -1;
    SqlStatement query = db.Prepare("SELECT MAX(timestamp) FROM ops WHERE filename_id=?");
    query.Bind(1, *id);
    SqlResultSet rows = query.Query();
    // MAX over no rows yields NULL, read here as 0. So 0 means the file is known but has no ops,
    // while -1 means it is not found or a failure.
    return rows.Next() ? rows.GetInt64(0, 0) : 0;
  } catch (const wxSQLite3Exception& e) {
    LogWarning("Failed to get mtime from filter (%s)", Describe(e).c_str());
    return -1;
  }
}

ChangeRanges GetChangedRanges(const VolumeFile& v, int64_t cutoff) {
  std::lock_guard<std::recursive_mutex> hold(ChangeDatabaseLock());
  ChangeRanges ranges;
  try {
    SqlDatabase db;
    OpenChangeDatabaseConnection(db);
    std::optional<int64_t> id = FindFileId(db, v);
    // An unknown file returns the default ranges untouched.
    if (!id) return ranges;
    SqlStatement query = db.Prepare(
        "SELECT type,start,end FROM ops WHERE filename_id=? AND timestamp<=? ORDER BY "
        "timestamp ASC");
    query.Bind(1, *id);
    query.Bind(2, cutoff);
    SqlResultSet rows = query.Query();
    while (rows.Next())
      FoldChangeOp(ranges, rows.GetInt(0), rows.GetInt64(1), rows.GetInt64(2));
  } catch (const wxSQLite3Exception& e) {
    LogWarning("Failed to get changed files (%s)", Describe(e).c_str());
    // Ranges folded before the error are kept but marked incomplete.
    ranges.complete = false;
  }
  return ranges;
}

void ClearFileChangesUpTo(const VolumeFileArray& files, int64_t cutoff) {
  VolumeFileTimes timed;
  timed.reserve(files.size());
  // Every file gets the same cutoff.
  for (const VolumeFile& file : files) timed.emplace_back(file, cutoff);
  ClearFileChanges(timed);
}

void ClearFileChangesByMap(const VolumeFileTimes& files) { ClearFileChanges(files); }

void ClearSynchronizedChanges() {
  std::lock_guard<std::recursive_mutex> hold(ChangeDatabaseLock());
  PrepareSchema();  // a fresh installation has no tables yet
  try {
    SqlDatabase db;
    OpenChangeDatabaseConnection(db);
    // Removes files rows with no ops left, then ops whose files row is gone.
    db.Execute("DELETE FROM files WHERE NOT EXISTS (SELECT * FROM ops WHERE filename_id=id)");
    db.Execute("DELETE FROM ops WHERE NOT EXISTS (SELECT * FROM files WHERE filename_id=id)");
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to clear state on synchronized files (%s)", Describe(e).c_str());
  }
  // Removed files rows may be cached.
  ClearFileIdCache(false);
}

bool ClearChangeDatabase() {
  std::lock_guard<std::recursive_mutex> hold(ChangeDatabaseLock());
  PrepareSchema();  // a fresh installation has no tables yet
  SqlDatabase db;
  try {
    OpenChangeDatabaseConnection(db);
    db.Begin();
    db.Execute("DELETE FROM files");
    db.Execute("DELETE FROM ops");
    int64_t generation = ReadGeneration(db);
    // Increments the generation so cached ids are seen as stale. For example, 5 becomes 6, while
    // INT32_MAX or a negative value wraps to 1, never 0.
    SetGeneration(db, generation >= INT32_MAX || generation < 0 ? 1 : generation + 1);
    db.Commit();
    ClearFileIdCache(false);
    return true;
  } catch (const wxSQLite3Exception& e) {
    try {
      if (db.IsOpen()) db.Rollback();
    } catch (const wxSQLite3Exception&) {
      // Nothing was begun.
    }
    LogError("Failed to clear file changes database (%s)", Describe(e).c_str());
    return false;
  }
}

int64_t ChangeDatabaseUsedBytes() {
  std::lock_guard<std::recursive_mutex> hold(ChangeDatabaseLock());
  try {
    SqlDatabase db;
    OpenChangeDatabaseConnection(db);
    // Pages in use, free pages excluded, times the page size; -1 on any failure.
    const int64_t pages = db.QueryInt("PRAGMA page_count") - db.QueryInt("PRAGMA freelist_count");
    return pages * db.QueryInt("PRAGMA page_size");
  } catch (const wxSQLite3Exception& e) {
    LogWarning("Failed to measure changes database (%s)", Describe(e).c_str());
    return -1;
  }
}

void VacuumChangeDatabase() {
  std::lock_guard<std::recursive_mutex> hold(ChangeDatabaseLock());
  try {
    SqlDatabase db;
    OpenChangeDatabaseConnection(db);
    CompactWhenWorthIt(db);
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to vacuum changes database (%s)", Describe(e).c_str());
  }
  // Cleared whether or not compaction succeeded.
  ClearFileIdCache(false);
}

}  // namespace zarn
