/*
 * Keeps the filter's per-file block digests in one SQLite file; reads and writes first go through
 * Ready, which opens the file on first use or after a failed open. Reads step a prepared statement
 * and copy the row out. Writes join one open transaction through Begin and end in Finish, and
 * Flush or Discard ends that transaction. Any SQLite error on the way goes to Fail, which logs,
 * counts a drop, deletes the file with its WAL and shared-memory files and opens an empty one in
 * its place. OpenFile sets the journal, checks the schema version and the file's integrity, and
 * prepares the seven statements once per connection.
 */
#include "zarnfilter/digest_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/database_file.h"
#include "core/log.h"

namespace zarn::filter {
namespace {

constexpr int kSchemaVersion = 1;

// records.id is an INTEGER PRIMARY KEY, so it is the row id and IdOf's value is the lookup key.
// chunks is WITHOUT ROWID, so its rows sit in (file, chunk) order and a file's chunks from some
// number on form one range to delete.
constexpr const char* kSchema =
    "CREATE TABLE records(id INTEGER PRIMARY KEY, path BLOB NOT NULL, device INTEGER, "
    "inode INTEGER, size INTEGER, modified INTEGER, changed INTEGER, length INTEGER, "
    "digests BLOB);"
    "CREATE TABLE chunks(file INTEGER, chunk INTEGER, digests BLOB, "
    "PRIMARY KEY (file, chunk)) WITHOUT ROWID;";

// Each value indexes both kStatements and Connection::statements, so the two lists must keep the
// same order, with kStatementCount last.
enum Statement {
  kReadHead,
  kReadChunk,
  kWriteHead,
  kWriteChunk,
  kDropChunks,
  kDeleteRecord,
  kListFrom,
  kStatementCount,
};

constexpr const char* kStatements[kStatementCount] = {
    "SELECT path, device, inode, size, modified, changed, length, digests FROM records "
    "WHERE id = ?1",
    "SELECT digests FROM chunks WHERE file = ?1 AND chunk = ?2",
    "INSERT OR REPLACE INTO records(id, path, device, inode, size, modified, changed, length, "
    "digests) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "INSERT OR REPLACE INTO chunks(file, chunk, digests) VALUES (?1, ?2, ?3)",
    "DELETE FROM chunks WHERE file = ?1 AND chunk >= ?2",
    "DELETE FROM records WHERE id = ?1",
    "SELECT id FROM records WHERE id >= ?1 ORDER BY id LIMIT ?2",
};

}  // namespace

// Owns the SQLite handle and the prepared statements. Destroying it finalizes each statement and
// closes the handle, so failure paths only need to drop the object.
struct DigestDatabase::Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* statements[kStatementCount] = {};
  bool in_transaction = false;

  ~Connection() {
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  // The statement, reset and bound afresh by the caller.
  sqlite3_stmt* Get(Statement which) {
    sqlite3_stmt* s = statements[which];
    // Resetting and clearing the bindings keeps an earlier step, or an SQLITE_STATIC pointer that
    // SQLite reads without copying, from carrying over into the next use.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return s;
  }
  int Run(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  // The first column of a one-row statement; -1 on failure.
  int64_t Number(const char* sql) {
    sqlite3_stmt* s = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      value = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return value;
  }
};

// At start, when deleted records left enough free (CompactionWorthIt), the file is rewritten
// without them. A rewrite that fails (no room for the copy) leaves the file as it was.
void DigestDatabase::CompactWhenWorthIt(Connection& connection) {
  const int64_t free_pages = connection.Number("PRAGMA freelist_count");
  const int64_t pages = connection.Number("PRAGMA page_count");
  if (!CompactionWorthIt(free_pages, pages)) return;
  if (connection.Run("VACUUM") != SQLITE_OK)
    LogWarning("Filter cannot compact its digest records %s (%s)", path_.c_str(),
               sqlite3_errmsg(connection.db));
}

DigestDatabase::DigestDatabase(std::string path, int64_t max_pages)
    : path_(std::move(path)), max_pages_(max_pages) {}

DigestDatabase::~DigestDatabase() { Close(); }

int64_t DigestDatabase::IdOf(const std::string& posix_path) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(posix_path.data(), posix_path.size(), full, &length, EVP_sha256(), nullptr);
  uint64_t id = 0;
  // The first 8 digest bytes are read big-endian: bytes 01 02 ... 08 give 0x0102030405060708. Once
  // cast, an id may be negative.
  for (int i = 0; i < 8; ++i) id = (id << 8) | full[i];
  return static_cast<int64_t>(id);
}

bool DigestDatabase::OpenFile(std::string* why) {
  // Made here so that its mode, which SQLite gives its journal too, is the filter's own.
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  close(fd);
  auto connection = std::make_unique<Connection>();
  int rc = sqlite3_open_v2(path_.c_str(), &connection->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // user_version is 0 in a file SQLite has just created and kSchemaVersion in one set up here. Any
  // other value ends in SQLITE_NOTADB, and Open then makes the file anew.
  int version = -1;
  // SQLite's own small page cache only: the daemon's memory stays small whatever the number
  // of records. The journal is cut back after a large commit (a take-over, a huge file).
  if (rc == SQLITE_OK)
    rc = connection->Run(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=4194304");
  // Only a reader from outside (a look with a tool) may hold the file for a moment.
  if (rc == SQLITE_OK) sqlite3_busy_timeout(connection->db, 1000);
  // A capped file fails its writes once it reaches max_pages_ pages, and Finish passes that
  // failure to Fail as it would a full disk.
  if (rc == SQLITE_OK && max_pages_ > 0)
    rc = connection->Run(("PRAGMA max_page_count=" + std::to_string(max_pages_)).c_str());
  if (rc == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(connection->db, "PRAGMA user_version", -1, &s, nullptr);
    if (rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  if (rc == SQLITE_OK && version == kSchemaVersion) {
    // Damage that SQLite would meet only on some later read is looked for now.
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(connection->db, "PRAGMA quick_check", -1, &s, nullptr);
    // quick_check returns the single row "ok" when it finds nothing wrong. Any other first row, or
    // no row, fails the open as SQLITE_CORRUPT.
    const bool whole = rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
                       std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                   "ok") == 0;
    sqlite3_finalize(s);
    if (rc == SQLITE_OK && !whole) rc = SQLITE_CORRUPT;
    if (rc == SQLITE_OK) CompactWhenWorthIt(*connection);
  } else if (rc == SQLITE_OK && version == 0) {
    // The tables and the version number are written in one transaction, so a crash part way leaves
    // user_version at 0 and the schema is made again on the next open.
    rc = connection->Run("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = connection->Run(kSchema);
    if (rc == SQLITE_OK)
      rc = connection->Run(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    if (rc == SQLITE_OK) rc = connection->Run("COMMIT");
  } else if (rc == SQLITE_OK) {
    rc = SQLITE_NOTADB;  // a form this program does not know
  }
  for (int i = 0; rc == SQLITE_OK && i < kStatementCount; ++i)
    rc = sqlite3_prepare_v3(connection->db, kStatements[i], -1, SQLITE_PREPARE_PERSISTENT,
                            &connection->statements[i], nullptr);
  if (rc != SQLITE_OK) {
    *why = connection->db && sqlite3_errcode(connection->db) == rc ? sqlite3_errmsg(connection->db)
                                                                    : sqlite3_errstr(rc);
    return false;
  }
  db_ = std::move(connection);
  return true;
}

void DigestDatabase::RemoveFiles() const {
  // The WAL and shared-memory files go with the database, so a new file never meets a journal left
  // over from the old one.
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
}

bool DigestDatabase::Open() {
  if (db_) return true;
  std::string why;
  if (OpenFile(&why)) return true;
  db_.reset();
  // Records are only ever a help: a file that cannot serve is replaced by an empty one.
  LogError("Filter cannot use its digest records %s (%s); they are made anew", path_.c_str(),
           why.c_str());
  ++drops_;
  RemoveFiles();
  // This is the second and last attempt. On failure db_ stays empty, and Ready calls Open again on
  // the next use.
  if (OpenFile(&why)) return true;
  db_.reset();
  LogError("Filter cannot make its digest records %s (%s)", path_.c_str(), why.c_str());
  return false;
}

void DigestDatabase::Close() {
  if (!db_) return;
  // Unflushed writes are committed on close; they are rolled back only when that COMMIT fails.
  if (db_->in_transaction && db_->Run("COMMIT") != SQLITE_OK) db_->Run("ROLLBACK");
  db_.reset();
}

bool DigestDatabase::Ready() { return db_ || Open(); }

bool DigestDatabase::Begin() {
  if (!Ready()) return false;
  // Writes join the open transaction instead of each starting its own. BEGIN IMMEDIATE takes the
  // write lock at once, so a busy file fails here rather than in the middle of a write.
  return db_->in_transaction || Switch("BEGIN IMMEDIATE", true);
}

bool DigestDatabase::Switch(const char* sql, bool in_transaction) {
  const int rc = db_->Run(sql);
  if (rc != SQLITE_OK) {
    Fail(rc);
    return false;
  }
  // in_transaction changes only on success. On failure Fail has already replaced the connection,
  // whose flag starts false.
  db_->in_transaction = in_transaction;
  return true;
}

bool DigestDatabase::Finish(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) Fail(rc);
  return rc == SQLITE_DONE;
}

void DigestDatabase::Fail(int code) {
  const std::string why = db_ ? sqlite3_errmsg(db_->db) : sqlite3_errstr(code);
  LogError("Filter dropped its digest records %s (%s); files changed before they are recorded "
           "again are reported whole",
           path_.c_str(), why.c_str());
  ++drops_;
  db_.reset();  // an open transaction ends with the connection, never committed
  RemoveFiles();
  std::string again;
  // This calls OpenFile rather than Open because this drop is already counted and logged. If no
  // file can be made, db_ stays empty until Ready tries again.
  if (!OpenFile(&again)) {
    db_.reset();
    LogError("Filter cannot make its digest records %s (%s)", path_.c_str(), again.c_str());
  }
}

std::optional<DigestDatabase::Head> DigestDatabase::ReadHead(int64_t id) {
  if (!Ready()) return std::nullopt;
  sqlite3_stmt* s = db_->Get(kReadHead);
  sqlite3_bind_int64(s, 1, id);
  const int rc = sqlite3_step(s);
  // Finding no row for id is not a failure and leaves the records untouched.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) {
    Fail(rc);
    return std::nullopt;
  }
  Head head;
  head.path.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(s, 0)));
  head.facts.device = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
  head.facts.inode = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
  head.facts.size = sqlite3_column_int64(s, 3);
  head.facts.modified_ns = sqlite3_column_int64(s, 4);
  head.facts.changed_ns = sqlite3_column_int64(s, 5);
  head.length = sqlite3_column_int64(s, 6);
  const auto* digests = static_cast<const uint8_t*>(sqlite3_column_blob(s, 7));
  head.first.assign(digests, digests + sqlite3_column_bytes(s, 7));
  sqlite3_reset(s);
  // The length is rounded up to whole 4096-byte blocks, and chunk 0 must hold one 16-byte digest
  // per block, up to kDigestsPerChunk. Length 10000 gives 3 blocks and 48 bytes; length 1000000
  // gives 245 blocks, capped at 60, so 960 bytes. A row that fails this check is treated as
  // absent.
  const int64_t blocks = (head.length + 4095) / 4096;
  if (head.length < 0 || head.path.empty() ||
      head.first.size() != static_cast<size_t>(std::min(blocks, kDigestsPerChunk)) * kDigestSize)
    return std::nullopt;
  return head;
}

std::vector<uint8_t> DigestDatabase::ReadChunk(int64_t id, int64_t chunk) {
  if (!Ready()) return {};
  sqlite3_stmt* s = db_->Get(kReadChunk);
  sqlite3_bind_int64(s, 1, id);
  sqlite3_bind_int64(s, 2, chunk);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) {
    Fail(rc);
    return {};
  }
  const auto* digests = static_cast<const uint8_t*>(sqlite3_column_blob(s, 0));
  std::vector<uint8_t> out(digests, digests + sqlite3_column_bytes(s, 0));
  sqlite3_reset(s);
  return out;
}

bool DigestDatabase::WriteHead(int64_t id, const Head& head) {
  if (!Begin()) return false;
  sqlite3_stmt* s = db_->Get(kWriteHead);
  sqlite3_bind_int64(s, 1, id);
  // SQLITE_STATIC lets SQLite read head's buffers without copying them, and Finish steps the
  // statement while head is still alive.
  sqlite3_bind_blob(s, 2, head.path.data(), static_cast<int>(head.path.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 3, static_cast<int64_t>(head.facts.device));
  sqlite3_bind_int64(s, 4, static_cast<int64_t>(head.facts.inode));
  sqlite3_bind_int64(s, 5, head.facts.size);
  sqlite3_bind_int64(s, 6, head.facts.modified_ns);
  sqlite3_bind_int64(s, 7, head.facts.changed_ns);
  sqlite3_bind_int64(s, 8, head.length);
  sqlite3_bind_blob(s, 9, head.first.data(), static_cast<int>(head.first.size()), SQLITE_STATIC);
  return Finish(s);
}

bool DigestDatabase::WriteChunk(int64_t id, int64_t chunk, const uint8_t* digests, size_t size) {
  if (!Begin()) return false;
  sqlite3_stmt* s = db_->Get(kWriteChunk);
  sqlite3_bind_int64(s, 1, id);
  sqlite3_bind_int64(s, 2, chunk);
  sqlite3_bind_blob(s, 3, digests, static_cast<int>(size), SQLITE_STATIC);
  return Finish(s);
}

bool DigestDatabase::DropChunksFrom(int64_t id, int64_t first_chunk) {
  if (!Begin()) return false;
  sqlite3_stmt* s = db_->Get(kDropChunks);
  sqlite3_bind_int64(s, 1, id);
  sqlite3_bind_int64(s, 2, first_chunk);
  return Finish(s);
}

bool DigestDatabase::DeleteId(int64_t id) {
  // Chunk 0 lives in the records row, so chunks from 1 on are removed first and the row after
  // them. DropChunksFrom also opens the transaction and makes sure db_ is set.
  if (!DropChunksFrom(id, 1)) return false;
  sqlite3_stmt* s = db_->Get(kDeleteRecord);
  sqlite3_bind_int64(s, 1, id);
  return Finish(s);
}

bool DigestDatabase::Delete(int64_t id, const std::string& posix_path) {
  std::optional<Head> head = ReadHead(id);
  // db_ is empty only when no file could be opened, either through Ready or after a failure inside
  // ReadHead.
  if (!db_) return false;
  // A row under this id that fails its checks is no one's record either.
  if (head && head->path != posix_path) return true;
  return DeleteId(id);
}

std::vector<int64_t> DigestDatabase::ListFrom(int64_t from, size_t count) {
  std::vector<int64_t> ids;
  if (!Ready()) return ids;
  sqlite3_stmt* s = db_->Get(kListFrom);
  sqlite3_bind_int64(s, 1, from);
  sqlite3_bind_int64(s, 2, static_cast<int64_t>(count));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    Fail(rc);
    ids.clear();
  }
  return ids;
}

bool DigestDatabase::Flush() {
  // With no open transaction there is nothing to commit: the result is true when a file is open
  // and false when none is.
  if (!db_ || !db_->in_transaction) return db_ != nullptr;
  return Switch("COMMIT", false);
}

void DigestDatabase::Discard() {
  if (!db_ || !db_->in_transaction) return;
  db_->Run("ROLLBACK");
  // The flag is cleared so that the next write opens a new transaction.
  db_->in_transaction = false;
}

}  // namespace zarn::filter
