/*
 * Keeps one record per file of truncated SHA-256 digests of its 4096-byte blocks in a
 * DigestDatabase keyed by an id derived from the path. Update streams the file, compares each
 * block's digest with the stored chunk of digests, reports runs of changed bytes and rewrites only
 * chunks that differ. Chunk 0 lives in the record's head, the others as separate chunks. Baselines
 * are digested without the lock, into memory or a side file, and written through Store only if the
 * file is unchanged. mutex_ serializes every use of db_, and a record's name is its id as 16 hex
 * digits.
 */
#include "zarnfilter/block_digests.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/held_folders.h"

namespace zarn::filter {
namespace {

// Suffix of side files for prepared baselines; RemoveLeftovers deletes every file beginning with
// the database name plus this mark.
constexpr char kPreparedMark[] = ".new";
// Bytes of digests in one stored chunk.
constexpr size_t kChunkBytes = kDigestsPerChunk * kDigestSize;
// Ids listed at a time while ListRecords runs.
constexpr size_t kListBatch = 256;
// A baseline reads this much between two calls of its pace.
constexpr size_t kBaselineRead = 64 * kDigestBlockSize;
// A baseline of a file up to this many blocks is prepared in memory (4 KiB of digests).
constexpr int64_t kInMemoryBlocks = 256;

// A block's digest: the first kDigestSize bytes of its SHA-256.
struct Digest {
  uint8_t bytes[kDigestSize];
};

Digest Sha256Truncated(const void* data, size_t size) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, full, &length, EVP_sha256(), nullptr);
  Digest d;
  std::memcpy(d.bytes, full, kDigestSize);
  return d;
}

// Loops until size bytes or end of file, retrying after EINTR. True at end of file with *got below
// size; false only on a read error, with *got holding what was read before it.
bool ReadFull(int fd, void* buffer, size_t size, size_t* got) {
  *got = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (*got < size) {
    ssize_t n = read(fd, out + *got, size - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

// Rounds up: 10000 bytes give 3 blocks (8192 whole, 1808 in the last). A length of 0 gives 0
// blocks and 0 chunks.
int64_t BlocksOf(int64_t length) { return (length + kDigestBlockSize - 1) / kDigestBlockSize; }
int64_t ChunksOf(int64_t length) {
  return (BlocksOf(length) + kDigestsPerChunk - 1) / kDigestsPerChunk;
}

// Zero-padded lower-case hex of the id as unsigned, so -1 gives ffffffffffffffff.
std::string RecordName(int64_t id) {
  char name[17];
  std::snprintf(name, sizeof name, "%016" PRIx64, static_cast<uint64_t>(id));
  return name;
}

// Inverse of RecordName: only exactly 16 lower-case hex digits parse; upper case or another length
// gives nullopt.
std::optional<int64_t> RecordId(const std::string& name) {
  if (name.size() != 16) return std::nullopt;
  uint64_t id = 0;
  for (char c : name) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    id = (id << 4) | static_cast<uint64_t>(v);
  }
  return static_cast<int64_t>(id);
}

}  // namespace

// database_path_ is declared before db_, so it is copied before database is moved into db_.
BlockDigestStore::BlockDigestStore(std::string database, int64_t max_pages,
                                   platform::HeldFolders* folders)
    : database_path_(database), folders_(folders), db_(std::move(database), max_pages) {}

int BlockDigestStore::OpenFile(const std::string& posix_path, int* fd) const {
  // A nonzero return is failure, as the callers test.
  return (folders_ ? *folders_ : platform::UnheldFolders()).OpenFile(posix_path, fd);
}

void BlockDigestStore::Open() {
  std::lock_guard<std::mutex> hold(mutex_);
  db_.Open();
  RemoveLeftovers();
}

bool BlockDigestStore::Flush() {
  std::lock_guard<std::mutex> hold(mutex_);
  return db_.Flush();
}

void BlockDigestStore::Discard() {
  std::lock_guard<std::mutex> hold(mutex_);
  db_.Discard();
}

void BlockDigestStore::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  db_.Close();
}

uint64_t BlockDigestStore::drops() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return db_.drops();
}

void BlockDigestStore::Forget(const std::string& posix_path) {
  std::lock_guard<std::mutex> hold(mutex_);
  db_.Delete(DigestDatabase::IdOf(posix_path), posix_path);
}

std::optional<BlockDigestStore::Record> BlockDigestStore::RecordedLocked(
    const std::string& posix_path) const {
  std::optional<DigestDatabase::Head> head = db_.ReadHead(DigestDatabase::IdOf(posix_path));
  if (!head || head->path != posix_path) return std::nullopt;
  return Record{head->facts, head->length};
}

std::optional<BlockDigestStore::Record> BlockDigestStore::Recorded(
    const std::string& posix_path) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return RecordedLocked(posix_path);
}

// The lock is held only while a batch is listed, so visit may call the store without waiting on
// mutex_.
void BlockDigestStore::ListRecords(const std::function<bool(const std::string&)>& visit) const {
  int64_t from = INT64_MIN;
  for (;;) {
    std::vector<int64_t> ids;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ids = db_.ListFrom(from, kListBatch);
    }
    for (int64_t id : ids)
      if (!visit(RecordName(id))) return;
    // A short batch ends the listing, and INT64_MAX ends it before from = back + 1 could overflow.
    if (ids.size() < kListBatch || ids.back() == INT64_MAX) return;
    from = ids.back() + 1;
  }
}

std::optional<BlockDigestStore::Entry> BlockDigestStore::ReadRecord(
    const std::string& record) const {
  const std::optional<int64_t> id = RecordId(record);
  if (!id) return std::nullopt;
  std::lock_guard<std::mutex> hold(mutex_);
  std::optional<DigestDatabase::Head> head = db_.ReadHead(*id);
  // A record under another id than its path's is not this file's.
  if (!head || DigestDatabase::IdOf(head->path) != *id) return std::nullopt;
  return Entry{head->path, Record{head->facts, head->length}};
}

void BlockDigestStore::DropRecord(const std::string& record) {
  const std::optional<int64_t> id = RecordId(record);
  if (!id) return;
  std::lock_guard<std::mutex> hold(mutex_);
  db_.DeleteId(*id);
}

void BlockDigestStore::RemoveLeftovers() {
  const size_t slash = database_path_.rfind('/');
  // Without a slash npos + 1 wraps to 0, so the whole path is the prefix: database path "/d/store"
  // gives folder "/d" and prefix "store.new", which matches "store.new1" and "store.new2".
  const std::string folder = slash == std::string::npos ? "." : database_path_.substr(0, slash);
  const std::string prefix = database_path_.substr(slash + 1) + kPreparedMark;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) unlink((folder + "/" + name).c_str());
  }
  closedir(dir);
}

bool BlockDigestStore::Store(
    const std::string& posix_path, const FileFacts& facts, int64_t length,
    const std::function<bool(int64_t chunk, std::vector<uint8_t>* out)>& source) {
  const int64_t id = DigestDatabase::IdOf(posix_path);
  DigestDatabase::Head head{posix_path, facts, length, {}};
  // Whatever was under the id goes first; a record without its head never counts as whole.
  bool ok = db_.DeleteId(id);
  std::vector<uint8_t> chunk;
  for (int64_t c = 0; ok && c < ChunksOf(length); ++c) {
    chunk.clear();
    ok = source(c, &chunk);
    // Chunk 0 is kept in the head instead of being written as a chunk.
    if (ok && c == 0) head.first = chunk;
    if (ok && c > 0 && !chunk.empty()) ok = db_.WriteChunk(id, c, chunk.data(), chunk.size());
  }
  // The head is written last, after every chunk; on any failure everything under the id is removed
  // again.
  ok = ok && db_.WriteHead(id, head);
  if (!ok) db_.DeleteId(id);
  return ok;
}

bool BlockDigestStore::Import(const std::string& posix_path, const Record& record,
                              const std::vector<uint8_t>& given) {
  // A lacking digest is stored as zeros, which no block's digest equals in practice.
  std::vector<uint8_t> digests = given;
  // Pads missing digests with zeros and cuts off any beyond the block count.
  digests.resize(static_cast<size_t>(BlocksOf(record.length)) * kDigestSize);
  std::lock_guard<std::mutex> hold(mutex_);
  return Store(posix_path, record.facts, record.length,
               [&digests](int64_t chunk, std::vector<uint8_t>* out) {
                 const size_t at = static_cast<size_t>(chunk) * kChunkBytes;
                 // Chunks past the given digests are left empty, so Store writes nothing for them.
                 if (at < digests.size())
                   out->assign(digests.begin() + static_cast<ptrdiff_t>(at),
                               digests.begin() + static_cast<ptrdiff_t>(
                                                     std::min(digests.size(), at + kChunkBytes)));
                 return true;
               });
}

bool BlockDigestStore::Update(const std::string& posix_path, FileChanges* changes,
                              const RangeSink& sink) {
  *changes = FileChanges{};
  int fd = -1;
  if (OpenFile(posix_path, &fd) != 0) fd = -1;
  const std::optional<FileFacts> facts = fd >= 0 ? ReadFileFacts(fd) : std::nullopt;
  if (!facts) {
    if (fd >= 0) close(fd);
    // Forget takes mutex_ itself, so it runs before the lock below is taken.
    Forget(posix_path);
    return false;
  }

  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t id = DigestDatabase::IdOf(posix_path);
  std::optional<DigestDatabase::Head> head = db_.ReadHead(id);
  // A head of another path under the same id counts as no record.
  if (head && head->path != posix_path) head.reset();
  changes->known = head.has_value();
  changes->old_length = changes->known ? head->length : 0;
  const int64_t old_blocks = BlocksOf(changes->old_length);
  const int64_t old_chunks = ChunksOf(changes->old_length);
  // Whatever else is stored under the id (another path's record, a damaged one) goes.
  bool stored = changes->known || db_.DeleteId(id);

  // Digests are compared and rewritten a chunk at a time, so memory stays small for any file.
  std::vector<uint8_t> old_chunk;
  std::vector<uint8_t> fresh;
  std::vector<uint8_t> first;
  int64_t chunk = -1;
  // Ends the chunk being filled: chunk 0 is kept for the head, and other chunks are written only
  // when their digests differ from the old ones.
  auto finish_chunk = [&] {
    if (chunk == 0) first = fresh;
    if (chunk > 0 && stored && fresh != old_chunk)
      stored = db_.WriteChunk(id, chunk, fresh.data(), fresh.size());
  };
  std::vector<uint8_t> block(kDigestBlockSize);
  int64_t length = 0;
  int64_t run_start = -1;
  bool read_ok = true;
  for (int64_t index = 0;; ++index) {
    size_t got = 0;
    if (!ReadFull(fd, block.data(), block.size(), &got)) {
      read_ok = false;
      break;
    }
    if (got == 0) break;
    if (index / kDigestsPerChunk != chunk) {
      finish_chunk();
      chunk = index / kDigestsPerChunk;
      fresh.clear();
      old_chunk.clear();
      if (chunk == 0 && head) old_chunk = head->first;
      // Old chunks past the old chunk count stay empty, so every block there counts as changed.
      if (chunk > 0 && chunk < old_chunks) old_chunk = db_.ReadChunk(id, chunk);
    }
    const Digest now = Sha256Truncated(block.data(), got);
    const size_t at = static_cast<size_t>(index % kDigestsPerChunk) * kDigestSize;
    // Equal only when the old record covers this block and its stored digest matches. Blocks
    // beyond the old length, or a last block now shorter, never match.
    const bool same = index < old_blocks && at + kDigestSize <= old_chunk.size() &&
                      std::memcmp(old_chunk.data() + at, now.bytes, kDigestSize) == 0;
    fresh.insert(fresh.end(), now.bytes, now.bytes + kDigestSize);
    // A run opens at the first changed block and is reported when a matching block follows: with
    // blocks 1 and 2 of 4 changed, sink gets (4096, 8192).
    if (!same && run_start < 0) run_start = length;
    if (same && run_start >= 0) {
      sink(run_start, length - run_start);
      run_start = -1;
    }
    length += static_cast<int64_t>(got);
    // A partial block can only be the last one.
    if (got < block.size()) break;
  }
  close(fd);
  // After a read failure the chunk being filled is not finished, and the record is dropped below.
  if (read_ok) finish_chunk();
  if (!read_ok) {
    // What could not be read counts as changed up to the length the file claims.
    if (run_start < 0) run_start = length;
    length = std::max<int64_t>(length, facts->size);
  }
  if (!changes->known) {
    // e.g. a first update of a 10000-byte file reports (0, 10000).
    sink(0, length);  // never digested: the whole file, even when empty
  } else if (run_start >= 0) {
    sink(run_start, length - run_start);
  }
  changes->new_length = length;

  stored = stored && read_ok;
  if (stored && ChunksOf(length) < old_chunks)
    stored = db_.DropChunksFrom(id, std::max<int64_t>(1, ChunksOf(length)));
  // The head holds the facts read before the file was read, so a change during reading shows at
  // the next comparison.
  if (stored) stored = db_.WriteHead(id, DigestDatabase::Head{posix_path, *facts, length, first});
  if (!stored) db_.DeleteId(id);
  return read_ok;
}

bool BlockDigestStore::PrepareBaseline(const std::string& posix_path,
                                       const std::function<bool(int64_t)>& pace,
                                       Baseline* baseline) {
  // Checked without the lock held during the read; CommitBaseline checks again under it.
  if (Recorded(posix_path)) return false;
  int fd = -1;
  if (OpenFile(posix_path, &fd) != 0) return false;
  const std::optional<FileFacts> before = ReadFileFacts(fd);
  if (!before) {
    close(fd);
    return false;
  }
  // Up to 256 blocks (1 MiB of file) the digests stay in memory; larger files get a side file
  // named after the database plus a running number.
  const bool in_memory = before->size <= kInMemoryBlocks * kDigestBlockSize;
  std::vector<uint8_t> digests;
  std::string prepared;
  int out = -1;
  if (!in_memory) {
    prepared = database_path_ + kPreparedMark + std::to_string(prepared_count_.fetch_add(1) + 1);
    out = open(prepared.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  bool ok = in_memory || out >= 0;
  std::vector<uint8_t> chunk(kBaselineRead);
  int64_t length = 0;
  while (ok) {
    // What is about to be read, counting a block at least for the file's own cost.
    const int64_t expected = std::clamp<int64_t>(before->size - length, kDigestBlockSize,
                                                 static_cast<int64_t>(chunk.size()));
    if (!pace(expected)) {
      ok = false;
      break;
    }
    size_t got = 0;
    if (!ReadFull(fd, chunk.data(), chunk.size(), &got)) {
      ok = false;
      break;
    }
    // kBaselineRead is a whole number of blocks, so only the last read can end in a partial block.
    for (size_t at = 0; at < got; at += kDigestBlockSize) {
      const Digest d = Sha256Truncated(chunk.data() + at, std::min<size_t>(kDigestBlockSize, got - at));
      digests.insert(digests.end(), d.bytes, d.bytes + kDigestSize);
    }
    if (!in_memory) {
      // Each read's digests are appended to the side file, and the vector is emptied for the next
      // read.
      ok = write(out, digests.data(), digests.size()) == static_cast<ssize_t>(digests.size());
      digests.clear();
    }
    length += static_cast<int64_t>(got);
    if (got < chunk.size()) break;
  }
  const std::optional<FileFacts> after = ReadFileFacts(fd);
  close(fd);
  // Digests of a file that changed while it was read would stand for no state of it.
  ok = ok && after && *after == *before && length == before->size;
  // Closing is checked too, since a write error may only show there.
  if (out >= 0) ok = close(out) == 0 && ok;
  if (!ok) {
    if (out >= 0) unlink(prepared.c_str());
    return false;
  }
  *baseline = Baseline{posix_path, std::move(digests), prepared, *before, length};
  return true;
}

bool BlockDigestStore::CommitBaseline(const Baseline& baseline) {
  // Facts are read before the lock, keeping file access outside it; the checks under the lock
  // decide.
  const std::optional<FileFacts> now = ReadFileFacts(baseline.posix_path);
  std::lock_guard<std::mutex> hold(mutex_);
  if (RecordedLocked(baseline.posix_path) || !now || *now != baseline.facts) {
    DiscardBaseline(baseline);
    return false;
  }
  int fd = -1;
  if (!baseline.prepared.empty()) {
    fd = open(baseline.prepared.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
  }
  const bool ok = Store(baseline.posix_path, baseline.facts, baseline.length,
                        [&](int64_t chunk, std::vector<uint8_t>* out) {
                          const size_t at = static_cast<size_t>(chunk) * kChunkBytes;
                          if (fd < 0) {
                            const size_t end = std::min(baseline.digests.size(), at + kChunkBytes);
                            out->assign(baseline.digests.begin() + static_cast<ptrdiff_t>(at),
                                        baseline.digests.begin() + static_cast<ptrdiff_t>(end));
                            return true;
                          }
                          out->resize(kChunkBytes);
                          // Reads one chunk of digests at its offset; the last is short, one past
                          // the end is empty, and a read error fails Store.
                          const ssize_t n = pread(fd, out->data(), kChunkBytes,
                                                  static_cast<off_t>(at));
                          out->resize(n > 0 ? static_cast<size_t>(n) : 0);
                          return n >= 0;
                        });
  if (fd >= 0) close(fd);
  // The side file goes whether or not Store succeeded.
  DiscardBaseline(baseline);
  return ok;
}

void BlockDigestStore::DiscardBaseline(const Baseline& baseline) {
  // Baselines held in memory leave nothing to remove.
  if (!baseline.prepared.empty()) unlink(baseline.prepared.c_str());
}

}  // namespace zarn::filter
