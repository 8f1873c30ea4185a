#include "core/scan_cache.h"

#include <algorithm>
#include <string_view>

#include "core/database_file.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/parameters.h"
#include "platform/windows_path.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

const char* Word(ScanKind kind) { return kind == ScanKind::kSet ? "set" : "fs"; }
std::string Table(ScanKind kind) { return kind == ScanKind::kSet ? "set_contents" : "fs_contents"; }

void MarkBothScansDue() {
  SetSetScanPending(true);
  SetFsScanPending(true);
}

void RollbackQuietly(SqlDatabase& db) {
  try {
    db.Rollback();
  } catch (const wxSQLite3Exception&) {
  }
}

// The cache is rebuilt by a scan whenever it is lost, so its commits do not wait for the disk
// (a scan commits one batch per 5000 files). A crash of the process cannot damage the file; a
// crash of the system may, and a damaged file is moved aside and made anew at its next use
// with both scans due. A scan's batches are sorted and touch few pages each, so a small page
// cache that is kept between batches serves them as well as a large one; emptying it after
// every batch would cost more than the writes (the heap is given back and taken again).
void UseFastCommits(SqlDatabase& db) {
  try {
    db.Execute("PRAGMA synchronous=OFF");
    db.Execute("PRAGMA cache_size=-2048");
  } catch (const wxSQLite3Exception&) {
  }
}

// After a failed operation: a damaged file goes aside so that the next use makes a new one.
void SetAsideWhenDamaged(SqlDatabase& db, const wxSQLite3Exception& e) {
  if (!IsSqlDamagedCode(e.GetErrorCode())) return;
  db.Close();
  if (MoveDatabaseAside(GetDataFilePath(5), "Scan cache", e.GetMessage())) MarkBothScansDue();
}

}  // namespace

std::string ScanCache::FilePath() { return SqlFilePath(GetDataFilePath(5)); }

std::unique_ptr<SqlDatabase> ScanCache::Open() {
  auto db = std::make_unique<SqlDatabase>();
  const std::string path = GetDataFilePath(5);
  try {
    OpenSharedDatabase(*db, path);
    bool damaged = false;
    if (Validate(*db, &damaged)) {
      UseFastCommits(*db);
      return db;
    }
    if (damaged) {
      db->Close();
      MoveDatabaseAside(path, "Scan cache", "corrupt");
      db = std::make_unique<SqlDatabase>();
      OpenSharedDatabase(*db, path);
    }
    MarkBothScansDue();
    if (CreateSchema(*db) && Validate(*db)) {
      UseFastCommits(*db);
      return db;
    }
    db->Close();
    return nullptr;
  } catch (const wxSQLite3Exception& e) {
    db->Close();
    LogError("Failed to open scan cache (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
    MarkBothScansDue();
    return nullptr;
  }
}

bool ScanCache::Validate(SqlDatabase& db, bool* damaged) {
  if (damaged) *damaged = false;
  try {
    return db.TableExists("set_contents") && db.TableExists("fs_contents");
  } catch (const wxSQLite3Exception& e) {
    LogError("Invalid scan cache (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
    if (IsSqlDamagedCode(e.GetErrorCode())) {
      if (damaged) *damaged = true;
      return false;
    }
    return true;
  }
}

bool ScanCache::CreateSchema(SqlDatabase& db) {
  auto ignore = [&db](const char* sql) {
    try {
      db.Execute(sql);
    } catch (const wxSQLite3Exception&) {
    }
  };
  try {
    ignore("PRAGMA page_size=4096");
    ignore("DROP TABLE set_contents");
    db.Execute("CREATE TABLE set_contents (path TEXT NOT NULL)");
    db.Execute("CREATE INDEX set_contents_path_idx ON set_contents(path)");
    ignore("DROP TABLE fs_contents");
    db.Execute("CREATE TABLE fs_contents (path TEXT NOT NULL)");
    db.Execute("CREATE INDEX fs_contents_path_idx ON fs_contents(path)");
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to initialize scan cache (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
    return false;
  }
}

std::vector<std::string> ScanCache::Load(ScanKind kind) {
  std::vector<std::string> all;
  LoadInSlices(kind, 4096, [&all](std::vector<std::string>& paths) {
    all.insert(all.end(), std::make_move_iterator(paths.begin()),
               std::make_move_iterator(paths.end()));
    return true;
  });
  return all;
}

bool ScanCache::LoadInSlices(ScanKind kind, size_t slice, const SliceTaker& take) {
  slice = std::max<size_t>(slice, 1);  // an empty slice would never end the reading
  std::unique_ptr<SqlDatabase> db = Open();
  if (!db) return true;
  std::vector<std::string> paths;
  try {
    SqlStatement page = db->Prepare("SELECT rowid,path FROM " + Table(kind) +
                                    " WHERE rowid>? ORDER BY rowid LIMIT ?");
    int64_t after = 0;
    for (;;) {
      page.Bind(1, after);
      page.Bind(2, static_cast<int64_t>(slice));
      paths.clear();
      {
        SqlResultSet rows = page.Query();
        while (rows.Next()) {
          after = rows.GetInt64(0);
          paths.push_back(platform::CurrentWindowsForm(rows.GetText(1)));
        }
      }
      page.Reset();  // no read held while the slice is taken
      const bool last = paths.size() < slice;
      if (!paths.empty() && !take(paths)) return false;
      if (last) return true;
    }
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to load %s contents (%d: %s)", Word(kind), e.GetErrorCode(),
             e.GetMessage().c_str());
    SetAsideWhenDamaged(*db, e);
  }
  // What was read before the failure.
  return paths.empty() || take(paths);
}

int32_t ScanCache::Add(const std::vector<std::string>* list,
                       const std::unordered_set<std::string>* set, ScanKind kind) {
  return ScanCacheWriter(kind).Add(list, set);
}

void ScanCacheWriter::FinalizeStatements() {
  prepared_ = false;
  for (SqlStatement* statement : {&count_, &insert_, &insert_many_, &in_range_}) {
    try {
      statement->Finalize();
    } catch (const wxSQLite3Exception&) {
    }
  }
}

// Marks in *present the paths of a sorted list that the table holds, walking the table's rows
// in the list's range in step with the list. Rows that lie between two paths of the list are
// stepped over, but after a few in a row the walk seeks to the next path instead: a range may
// span the rows of whole folders the list has nothing from.
void ScanCacheWriter::MarkPresent(const std::vector<std::string>& list, std::vector<char>* present) {
  constexpr int kRowsBeforeSeek = 8;
  present->assign(list.size(), 0);
  size_t i = 0;
  while (i < list.size()) {
    bool seek = false;
    in_range_.Reset();
    in_range_.BindNoCopy(1, list[i]);
    in_range_.BindNoCopy(2, list.back());
    {
      SqlResultSet rows = in_range_.Query();
      int between = 0;
      while (i < list.size() && rows.Next()) {
        int length = 0;
        const unsigned char* bytes = rows.GetBlob(0, length);
        std::string_view row(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        size_t before = i;
        while (i < list.size() && list[i] < row) ++i;
        if (i < list.size() && list[i] == row) {
          while (i < list.size() && list[i] == row) (*present)[i++] = 1;
          between = 0;
          continue;
        }
        if (i != before) between = 0;
        if (++between > kRowsBeforeSeek) {
          seek = true;
          break;
        }
      }
    }
    if (!seek) break;
  }
  in_range_.Reset();
}

int32_t ScanCacheWriter::Add(const std::vector<std::string>* list,
                             const std::unordered_set<std::string>* set) {
  if (!db_) {
    db_ = ScanCache::Open();
    if (!db_) return SCAN_CACHE_FAILED;
  }
  bool in_transaction = false;
  try {
    db_->Begin();
    in_transaction = true;
    if (!prepared_) {
      std::string table = Table(kind_);
      count_ = db_->Prepare("SELECT COUNT(*) FROM " + table + " WHERE path=?");
      insert_ = db_->Prepare("INSERT INTO " + table + "(path) VALUES(?)");
      std::string many = "INSERT INTO " + table + "(path) VALUES(?)";
      for (size_t i = 1; i < kRowsPerInsert; ++i) many += ",(?)";
      insert_many_ = db_->Prepare(many);
      in_range_ = db_->Prepare("SELECT path FROM " + table +
                               " WHERE path BETWEEN ? AND ? ORDER BY path");
      prepared_ = true;
    }
    // The paths outlive each step, so they are bound without a copy.
    auto add = [&](const std::string& path) {
      count_.Reset();
      count_.BindNoCopy(1, path);
      int64_t found;
      {
        SqlResultSet rows = count_.Query();
        found = rows.Next() ? rows.GetInt64(0) : 0;
      }
      if (found != 0) return;
      insert_.BindNoCopy(1, path);
      insert_.Execute();
    };
    if (list && std::is_sorted(list->begin(), list->end())) {
      // A sorted list (a scan's batch) is matched against the table in one ordered pass, and
      // what it lacks goes in many rows per statement.
      std::vector<char> present;
      MarkPresent(*list, &present);
      std::vector<const std::string*> missing;
      for (size_t i = 0; i < list->size(); ++i) {
        if (!present[i] && (i == 0 || (*list)[i - 1] != (*list)[i]))
          missing.push_back(&(*list)[i]);
      }
      size_t done = 0;
      for (; missing.size() - done >= kRowsPerInsert; done += kRowsPerInsert) {
        for (size_t k = 0; k < kRowsPerInsert; ++k)
          insert_many_.BindNoCopy(static_cast<int>(k + 1), *missing[done + k]);
        insert_many_.Execute();
      }
      for (; done < missing.size(); ++done) {
        insert_.BindNoCopy(1, *missing[done]);
        insert_.Execute();
      }
    } else if (list) {
      for (const std::string& path : *list) add(path);
    }
    if (set) {
      for (const std::string& path : *set) add(path);
    }
    count_.Reset();
    db_->Commit();
    return 0;
  } catch (const wxSQLite3Exception& e) {
    if (in_transaction) RollbackQuietly(*db_);
    LogError("Failed to add to %s contents (%d: %s)", Word(kind_), e.GetErrorCode(),
             e.GetMessage().c_str());
    FinalizeStatements();
    SetAsideWhenDamaged(*db_, e);
    db_.reset();
    int primary = e.GetErrorCode() & 0xff;
    return primary == DB_CANTOPEN || primary == DB_READONLY ? SCAN_CACHE_READ_ONLY
                                                            : SCAN_CACHE_FAILED;
  }
}

namespace {

// Runs write(db) in one transaction on a connection of its own: 0, or SCAN_CACHE_FAILED once
// report(e) has logged the failure.
template <typename Write, typename Report>
int32_t WriteInTransaction(Write&& write, Report&& report) {
  std::unique_ptr<SqlDatabase> db = ScanCache::Open();
  if (!db) return SCAN_CACHE_FAILED;
  bool in_transaction = false;
  try {
    db->Begin();
    in_transaction = true;
    write(*db);
    db->Commit();
    return 0;
  } catch (const wxSQLite3Exception& e) {
    if (in_transaction) RollbackQuietly(*db);
    report(e);
    SetAsideWhenDamaged(*db, e);
    return SCAN_CACHE_FAILED;
  }
}

// Deletes the row of a path and, for trees, every row below it. Its statements are finalized
// when it goes, before the transaction commits.
class RowDropper {
 public:
  RowDropper(SqlDatabase& db, ScanKind kind, bool trees)
      : exact_(db.Prepare("DELETE FROM " + Table(kind) + " WHERE path=?")), trees_(trees) {
    if (trees) below_ = db.Prepare("DELETE FROM " + Table(kind) + " WHERE path>=? AND path<?");
  }
  RowDropper(const RowDropper&) = delete;
  RowDropper& operator=(const RowDropper&) = delete;

  void Drop(const std::string& path) {
    exact_.Reset();
    exact_.Bind(1, path);
    exact_.Execute();
    if (!trees_ || path.empty()) return;
    // Paths compare byte by byte: everything below "X\" lies from there up to "X]" ('\' + 1),
    // one range of the index.
    std::string first = path;
    if (first.back() != '\\') first += '\\';
    std::string beyond = first;
    beyond.back() = static_cast<char>('\\' + 1);
    below_.Reset();
    below_.Bind(1, first);
    below_.Bind(2, beyond);
    below_.Execute();
  }

 private:
  SqlStatement exact_;
  bool trees_;
  SqlStatement below_;
};

template <typename Drop>
int32_t RemoveInTransaction(ScanKind kind, Drop&& drop) {
  return WriteInTransaction(drop, [kind](const wxSQLite3Exception& e) {
    LogError("Failed to remove from %s contents (%d: %s)", Word(kind), e.GetErrorCode(),
             e.GetMessage().c_str());
  });
}

}  // namespace

int32_t ScanCache::Remove(const std::vector<std::string>* list,
                          const std::unordered_set<std::string>* set, ScanKind kind) {
  return RemoveInTransaction(kind, [&](SqlDatabase& db) {
    RowDropper rows(db, kind, false);
    if (list) {
      for (const std::string& path : *list) rows.Drop(path);
    }
    if (set) {
      for (const std::string& path : *set) rows.Drop(path);
    }
  });
}

int32_t ScanCache::RemoveTrees(const std::vector<std::string>& paths, ScanKind kind) {
  return RemoveInTransaction(kind, [&](SqlDatabase& db) {
    RowDropper rows(db, kind, true);
    for (const std::string& path : paths) rows.Drop(path);
  });
}

int32_t ScanCache::InvalidateSets() {
  return WriteInTransaction(
      [](SqlDatabase& db) { db.Execute("DELETE FROM set_contents"); },
      [](const wxSQLite3Exception& e) {
        LogError("Failed to invalidate cached sets (%d: %s)", e.GetErrorCode(),
                 e.GetMessage().c_str());
      });
}

std::vector<std::string> LoadCachedSetPaths() { return ScanCache::Load(ScanKind::kSet); }
std::vector<std::string> LoadCachedFsPaths() { return ScanCache::Load(ScanKind::kFs); }
int32_t AddCachedSetPaths(const std::vector<std::string>& paths) {
  return ScanCache::Add(&paths, nullptr, ScanKind::kSet);
}
int32_t AddCachedFsPaths(const std::vector<std::string>& paths) {
  return ScanCache::Add(&paths, nullptr, ScanKind::kFs);
}
int32_t AddCachedSetPathSet(const std::unordered_set<std::string>& paths) {
  return ScanCache::Add(nullptr, &paths, ScanKind::kSet);
}
int32_t AddCachedFsPathSet(const std::unordered_set<std::string>& paths) {
  return ScanCache::Add(nullptr, &paths, ScanKind::kFs);
}
int32_t RemoveCachedSetPaths(const std::unordered_set<std::string>& paths) {
  return ScanCache::Remove(nullptr, &paths, ScanKind::kSet);
}
int32_t RemoveCachedFsPaths(const std::unordered_set<std::string>& paths) {
  return ScanCache::Remove(nullptr, &paths, ScanKind::kFs);
}

void AddLoggedPathsToScanCache(const std::vector<std::string>& created) {
  std::vector<std::string> files;
  files.reserve(created.size());
  platform::FileSystem& fs = platform::CurrentFileSystem();
  for (const std::string& path : created) {
    platform::FileInfo info;
    // One gone again by now is left to the line that says so. Reached from the top: a folder
    // above it that a member turned into a link is not followed (what lies there is not asked).
    if (fs.StatWalked(path, &info) == 0 && (info.attributes & platform::kAttrDirectory) != 0)
      continue;
    files.push_back(path);
  }
  if (files.empty()) return;
  AddCachedSetPaths(files);
  AddCachedFsPaths(files);
}

void RemoveLoggedPathsFromScanCache(const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  ScanCache::RemoveTrees(removed, ScanKind::kSet);
  ScanCache::RemoveTrees(removed, ScanKind::kFs);
}

void ForgetCachedPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  ScanCache::Remove(&paths, nullptr, ScanKind::kSet);
  ScanCache::Remove(&paths, nullptr, ScanKind::kFs);
}

}  // namespace zarn
