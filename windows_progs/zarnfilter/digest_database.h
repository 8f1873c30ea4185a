// The file that holds the filter's records of every watched file (block_digests.h): one SQLite
// database, "digests.db" in the filter's state folder, so that a record costs about its own
// size on disk (path, facts, 16 bytes per 4096-byte block) and lookups stay quick whatever the
// number of files.
//
//   records(id INTEGER PRIMARY KEY, path BLOB, device, inode, size, modified, changed, length,
//           digests BLOB)
//   chunks(file, chunk, digests BLOB, PRIMARY KEY (file, chunk)) WITHOUT ROWID
//
// A record's id is the first 8 bytes of the SHA-256 of its path; the path is kept to tell two
// paths with one id apart (then only one of them has a record). The digests of blocks
// [k * kDigestsPerChunk, (k + 1) * kDigestsPerChunk) form chunk k; chunk 0 sits in the record's
// row, the others in rows of chunks.
//
// Writes are grouped: each joins one open transaction, which Flush commits (WAL journal, so a
// crash or a torn write leaves the records as of an earlier commit, never part of one) and
// Discard rolls back. Any failure of the file (a write refused for lack of space, an I/O error,
// damage found) drops every record: the file is deleted and made anew, with one error line. A
// record that might be older than what was logged is never kept.
//
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarnfilter/file_facts.h"

struct sqlite3_stmt;

namespace zarn::filter {

inline constexpr int64_t kDigestsPerChunk = 60;  // a chunk row stays within a quarter page
inline constexpr size_t kDigestSize = 16;

class DigestDatabase {
 public:
  // path: POSIX path of the file. max_pages: a cap on its size in pages (0: none); a file at
  // the cap fails its writes as on a full disk (tests).
  explicit DigestDatabase(std::string path, int64_t max_pages = 0);
  ~DigestDatabase();  // Close
  DigestDatabase(const DigestDatabase&) = delete;
  DigestDatabase& operator=(const DigestDatabase&) = delete;

  // Opens the file, creating it (mode 0600) with its tables when missing; a file that is not a
  // database of this form, or fails its check, is made anew; one with much room left by deleted
  // records is compacted. False (logged) when no file can be used; every call then opens it
  // again.
  bool Open();
  // Commits and closes; the file is then whole on disk without its journal. Idempotent.
  void Close();
  bool IsOpen() const { return static_cast<bool>(db_); }

  static int64_t IdOf(const std::string& posix_path);

  struct Head {
    std::string path;
    FileFacts facts;
    int64_t length = 0;           // bytes digested
    std::vector<uint8_t> first;   // the digests of chunk 0
  };
  // The record's row. nullopt when there is none, when its digests do not fit its length, or
  // on failure.
  std::optional<Head> ReadHead(int64_t id);
  // The digests stored for a chunk (beyond 0) of the record; empty when there are none.
  std::vector<uint8_t> ReadChunk(int64_t id, int64_t chunk);

  // False on failure (every record is then dropped).
  bool WriteHead(int64_t id, const Head& head);
  bool WriteChunk(int64_t id, int64_t chunk, const uint8_t* digests, size_t size);
  bool DropChunksFrom(int64_t id, int64_t first_chunk);
  // Deletes the record of path (row and chunks) when it holds one.
  bool Delete(int64_t id, const std::string& posix_path);
  // Deletes whatever is stored under id.
  bool DeleteId(int64_t id);

  // Up to count record ids of at least from, in ascending order.
  std::vector<int64_t> ListFrom(int64_t from, size_t count);

  // Commits the open transaction. False when it failed (every record is then dropped).
  bool Flush();
  // Rolls the open transaction back: the records are those of the last commit.
  void Discard();

  // How often records were dropped since this object was made.
  uint64_t drops() const { return drops_; }

 private:
  struct Connection;
  bool OpenFile(std::string* why);
  void CompactWhenWorthIt(Connection& connection);
  bool Begin();
  // Runs BEGIN or COMMIT. False on failure (every record is then dropped).
  bool Switch(const char* sql, bool in_transaction);
  bool Ready();
  // Runs a statement that returns no rows. False on failure (every record is then dropped).
  bool Finish(sqlite3_stmt* statement);
  void Fail(int code);
  void RemoveFiles() const;

  std::string path_;
  int64_t max_pages_;
  std::unique_ptr<Connection> db_;
  uint64_t drops_ = 0;
};

}  // namespace zarn::filter
