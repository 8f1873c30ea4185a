// The scan cache: the SQLite file "zarncache.dat" in the data folder, holding the results of the
// two scans. set_contents lists the files that belong to some backup set, fs_contents the files
// found under the file-system selection; a path occurs at most once per table.
//
// The parameters "options.set_scan" and "options.fs_scan" are the tables' validity flags: true
// means the content is not trusted and the next backup rescans. Both become true whenever the
// cache file has to be made anew or cannot be opened.
//
// Every operation opens its own connection and closes it before returning (a ScanCacheWriter
// keeps one for the batches of a scan); writes are one short transaction each, ordered across
// threads and processes by SQLite's locks. A file that is
// corrupt or not a database is moved aside and made anew; one that is only busy or locked is
// kept. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/sql_database.h"

namespace zarn {

enum class ScanKind { kSet, kFs };

// Results of ScanCache::Add.
constexpr int32_t SCAN_CACHE_FAILED = -4;
constexpr int32_t SCAN_CACHE_READ_ONLY = static_cast<int32_t>(0xff000004u);

class ScanCache {
 public:
  // POSIX path of "zarncache.dat" (empty when the data folder is unknown).
  static std::string FilePath();
  // An open connection on a valid cache (made when missing or unusable), or null (logged).
  static std::unique_ptr<SqlDatabase> Open();
  // True when both tables exist. A failure that only means the file is busy logs "Invalid scan
  // cache (%d: %s)" and gives true (the cache stays); *damaged is set for a corrupt file.
  static bool Validate(SqlDatabase& db, bool* damaged = nullptr);
  static bool CreateSchema(SqlDatabase& db);

  // Every path of the table in row order (those read before a failure).
  static std::vector<std::string> Load(ScanKind kind);
  // The same handed over at most `slice` paths at a time, each slice one short read, so that a
  // large cache is never held whole (take may move the paths out). Stops, returning false, when
  // take returns false; true otherwise, failures included.
  using SliceTaker = std::function<bool(std::vector<std::string>& paths)>;
  static bool LoadInSlices(ScanKind kind, size_t slice, const SliceTaker& take);
  // Adds the paths of the list, then of the set, that the table lacks. 0, SCAN_CACHE_FAILED
  // (no cache or the write failed) or SCAN_CACHE_READ_ONLY (the file cannot be opened or is
  // read-only).
  static int32_t Add(const std::vector<std::string>* list,
                     const std::unordered_set<std::string>* set, ScanKind kind);
  // Deletes the paths of the list, then of the set. 0 or SCAN_CACHE_FAILED.
  static int32_t Remove(const std::vector<std::string>* list,
                        const std::unordered_set<std::string>* set, ScanKind kind);
  // Deletes each path with every path below it (a folder's files, at any depth), in one
  // transaction. 0 or SCAN_CACHE_FAILED.
  static int32_t RemoveTrees(const std::vector<std::string>& paths, ScanKind kind);
  // Empties set_contents. 0 or SCAN_CACHE_FAILED.
  static int32_t InvalidateSets();
};

// Writes the batches of one scan into one table over a single connection, opened and checked at
// the first batch; each batch is its own short transaction, so other connections get in between
// batches. A sorted list is checked against the table in one ordered walk and its missing paths
// go in many rows per statement; other lists and sets cost a lookup per path. After a failed
// batch the connection is dropped and the next batch opens the file anew (a damaged file was
// moved aside by then). One thread at a time.
class ScanCacheWriter {
 public:
  explicit ScanCacheWriter(ScanKind kind) : kind_(kind) {}
  ScanCacheWriter(const ScanCacheWriter&) = delete;
  ScanCacheWriter& operator=(const ScanCacheWriter&) = delete;

  // As ScanCache::Add, for this writer's table.
  int32_t Add(const std::vector<std::string>* list, const std::unordered_set<std::string>* set);

 private:
  // Rows per insert statement: stepping a statement costs about as much as the row it adds.
  static constexpr size_t kRowsPerInsert = 64;

  void MarkPresent(const std::vector<std::string>& list, std::vector<char>* present);
  void FinalizeStatements();

  ScanKind kind_;
  std::unique_ptr<SqlDatabase> db_;  // declared before the statements: they go first
  SqlStatement count_;
  SqlStatement insert_;
  SqlStatement insert_many_;
  SqlStatement in_range_;
  bool prepared_ = false;
};

std::vector<std::string> LoadCachedSetPaths();
std::vector<std::string> LoadCachedFsPaths();
int32_t AddCachedSetPaths(const std::vector<std::string>& paths);
int32_t AddCachedFsPaths(const std::vector<std::string>& paths);
int32_t AddCachedSetPathSet(const std::unordered_set<std::string>& paths);
int32_t AddCachedFsPathSet(const std::unordered_set<std::string>& paths);
int32_t RemoveCachedSetPaths(const std::unordered_set<std::string>& paths);
int32_t RemoveCachedFsPaths(const std::unordered_set<std::string>& paths);

// What the change log says of the tree, in both lists: a path created joins them unless it is a
// folder (the lists hold files, as the scans find them); a path renamed away or deleted leaves
// them with every path below it, since the log names a folder's files only when it appears.
// When one log holds both, the removals go first: what it created afterwards is there.
void AddLoggedPathsToScanCache(const std::vector<std::string>& created);
void RemoveLoggedPathsFromScanCache(const std::vector<std::string>& removed);
// Paths a backup run found gone, or found to be folders: they leave both lists (exactly these
// paths). Nothing when the list is empty.
void ForgetCachedPaths(const std::vector<std::string>& paths);

}  // namespace zarn
