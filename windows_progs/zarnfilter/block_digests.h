// Digests of the 4096-byte blocks of the files the filter has seen, kept on disk so that memory
// stays small whatever the size of the watched data. Comparing a file with its stored digests
// gives the byte ranges that changed since the file was last digested; the file's new digests
// replace the old ones in the same pass.
//
// One record per file in one database (digest_database.h), holding the path, the file's facts
// when it was digested (file_facts.h), the length digested and a 16-byte digest (SHA-256,
// truncated) per block. A file without a record counts as changed whole. Bytes that a shrink
// leaves in a now partial last block count as changed: the old digest covered the whole block,
// so equality cannot be shown. Changes become durable with Flush: a crash returns every record
// to its state at the last Flush, never to part of an update.
//
// A baseline is a record of a file that has none, taken without reporting anything (the filter
// digests its files in the background so that their first change is already a small one). It is
// prepared on the side, then committed only when the store still has no record of the file and
// the file's facts are still those it was read with.
//
// Thread-safe; the database is used by one call at a time, while PrepareBaseline reads its file
// beside the other calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarnfilter/digest_database.h"
#include "zarnfilter/file_facts.h"

namespace zarn::platform {
class HeldFolders;
}

namespace zarn::filter {

inline constexpr int64_t kDigestBlockSize = 4096;

struct FileChanges {
  bool known = false;    // digests existed before this pass
  int64_t old_length = 0;
  int64_t new_length = 0;
};

class BlockDigestStore {
 public:
  // database: POSIX path of the records' file; prepared baselines of large files are kept
  // beside it. max_pages: as for DigestDatabase (tests). folders: what files are reached
  // through (platform/held_folders.h; none: each walked afresh); it outlives the store.
  explicit BlockDigestStore(std::string database, int64_t max_pages = 0,
                            platform::HeldFolders* folders = nullptr);
  BlockDigestStore(const BlockDigestStore&) = delete;
  BlockDigestStore& operator=(const BlockDigestStore&) = delete;

  using RangeSink = std::function<void(int64_t offset, int64_t length)>;

  // Reads the regular file at posix_path (never through a symbolic link, nor one on its way
  // that a user could have placed: platform/path_walk.h), reports each run of
  // changed blocks to sink in ascending order (a file without digests as one run over its whole
  // length, also when that is 0) and stores the new digests with the facts the file had when
  // the reading began. False when the file cannot be read as a regular file (its record is then
  // dropped).
  bool Update(const std::string& posix_path, FileChanges* changes, const RangeSink& sink);

  // Opens the records' file (made anew, empty, when it cannot serve) and removes prepared
  // records left behind by an earlier run. Every other call opens it too when needed.
  void Open();
  // Makes every change so far durable. False when that failed (every record was dropped).
  bool Flush();
  // Undoes every change since the last Flush.
  void Discard();
  // Flushes and closes the file.
  void Close();
  // How often every record was dropped since this object was made (a failure of the file).
  uint64_t drops() const;

  // Drops the record of a file (it was created, replaced, renamed or deleted).
  void Forget(const std::string& posix_path);

  struct Record {
    FileFacts facts;      // of the file when it was digested
    int64_t length = 0;   // bytes digested
  };
  // The file's record, when the store has a whole one.
  std::optional<Record> Recorded(const std::string& posix_path) const;

  // Calls visit with the name of every record (not its file) until visit returns false; visit
  // may call the store.
  void ListRecords(const std::function<bool(const std::string& record)>& visit) const;
  struct Entry {
    std::string posix_path;  // the file the record belongs to
    Record record;
  };
  // A record by its name; nullopt when it is damaged or gone.
  std::optional<Entry> ReadRecord(const std::string& record) const;
  void DropRecord(const std::string& record);

  struct Baseline {
    std::string posix_path;
    // The digests: in memory for small files, else prepared in a file beside the store's.
    std::vector<uint8_t> digests;
    std::string prepared;
    FileFacts facts;
    int64_t length = 0;
  };
  // Digests a regular file into a prepared record. pace is called with the bytes about to be
  // read and may wait; when it returns false, preparation ends. False (nothing prepared) when
  // the store has a record of the file, the file cannot be read, pace ended it, or the file
  // changed while it was read.
  bool PrepareBaseline(const std::string& posix_path, const std::function<bool(int64_t)>& pace,
                       Baseline* baseline);
  // Makes the prepared record the file's record, unless the store has one by now or the file's
  // facts differ from those it was read with (then it is discarded). True when committed.
  bool CommitBaseline(const Baseline& baseline);
  void DiscardBaseline(const Baseline& baseline);

  // Makes a record as it is given (digests: 16 bytes per block of length, fewer when some are
  // lacking; those blocks then count as changed). False on failure.
  bool Import(const std::string& posix_path, const Record& record,
              const std::vector<uint8_t>& digests);

 private:
  std::optional<Record> RecordedLocked(const std::string& posix_path) const;
  // Stores digests from source(chunk, out) as the record of posix_path, replacing whatever is
  // under its id. Under mutex_.
  bool Store(const std::string& posix_path, const FileFacts& facts, int64_t length,
             const std::function<bool(int64_t chunk, std::vector<uint8_t>* out)>& source);
  void RemoveLeftovers();

  // Opens the regular file at posix_path for reading, as the comment of Update says.
  int OpenFile(const std::string& posix_path, int* fd) const;

  std::string database_path_;
  platform::HeldFolders* folders_;
  mutable std::mutex mutex_;
  mutable DigestDatabase db_;
  std::atomic<uint64_t> prepared_count_{0};
};

}  // namespace zarn::filter
