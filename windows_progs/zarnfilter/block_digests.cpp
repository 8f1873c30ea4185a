#include "zarnfilter/block_digests.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/text_helpers.h"

namespace zarn::filter {
namespace {

constexpr char kMagic[8] = {'Z', 'F', 'B', 'D', 'I', 'G', '0', '2'};
constexpr size_t kDigestSize = 16;
// magic, length, device, inode, size, modified, changed (8 bytes each), path length (4), path.
constexpr size_t kFixedHeader = 60;
constexpr size_t kMaxPath = 4096;
constexpr char kPreparedMark[] = ".new";
// A baseline reads this much between two calls of its pace.
constexpr size_t kBaselineRead = 64 * kDigestBlockSize;
// A baseline of a file up to this many blocks is prepared in memory (4 KiB of digests).
constexpr int64_t kInMemoryBlocks = 256;

struct Digest {
  uint8_t bytes[kDigestSize];
  bool operator==(const Digest& other) const {
    return std::memcmp(bytes, other.bytes, kDigestSize) == 0;
  }
};

Digest Sha256Truncated(const void* data, size_t size) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, full, &length, EVP_sha256(), nullptr);
  Digest d;
  std::memcpy(d.bytes, full, kDigestSize);
  return d;
}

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

// Buffered reader over the digest files: a few KiB whatever the file's size.
class DigestReader {
 public:
  explicit DigestReader(int fd) : fd_(fd) {}
  bool Next(Digest* d) {
    if (at_ == size_) {
      // Once short, always short: digests written behind the end are this pass's own.
      size_t got = 0;
      if (ended_ || fd_ < 0 || !ReadFull(fd_, buffer_, sizeof(buffer_), &got)) ended_ = true;
      size_ = ended_ ? 0 : got - got % kDigestSize;
      at_ = 0;
      if (size_ == 0) ended_ = true;
      if (ended_) return false;
    }
    std::memcpy(d->bytes, buffer_ + at_, kDigestSize);
    at_ += kDigestSize;
    return true;
  }

 private:
  int fd_;
  uint8_t buffer_[kDigestSize * 256];
  size_t at_ = 0;
  size_t size_ = 0;
  bool ended_ = false;
};

// Writes the digests that changed into a digest file in place, neighbours in one write.
class DigestPatcher {
 public:
  DigestPatcher(int fd, size_t header_size) : fd_(fd), header_size_(header_size) {}
  bool Put(int64_t index, const Digest& d) {
    if ((count_ > 0 && index != first_ + count_) || count_ == kCapacity) {
      if (!Flush()) return false;
    }
    if (count_ == 0) first_ = index;
    std::memcpy(buffer_ + count_ * kDigestSize, d.bytes, kDigestSize);
    ++count_;
    return true;
  }
  bool Flush() {
    const size_t size = static_cast<size_t>(count_) * kDigestSize;
    const off_t at = static_cast<off_t>(header_size_ + static_cast<size_t>(first_) * kDigestSize);
    const bool ok = size == 0 || pwrite(fd_, buffer_, size, at) == static_cast<ssize_t>(size);
    count_ = 0;
    return ok;
  }

 private:
  static constexpr int64_t kCapacity = 256;
  int fd_;
  size_t header_size_;
  uint8_t buffer_[kDigestSize * kCapacity];
  int64_t first_ = 0;
  int64_t count_ = 0;
};

void PutInt64(uint8_t* out, int64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

int64_t GetInt64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return static_cast<int64_t>(value);
}

std::vector<uint8_t> EncodeHeader(const std::string& path, const FileFacts& facts,
                                  int64_t length) {
  std::vector<uint8_t> header(kFixedHeader + path.size());
  std::memcpy(header.data(), kMagic, sizeof(kMagic));
  PutInt64(&header[8], length);
  PutInt64(&header[16], static_cast<int64_t>(facts.device));
  PutInt64(&header[24], static_cast<int64_t>(facts.inode));
  PutInt64(&header[32], facts.size);
  PutInt64(&header[40], facts.modified_ns);
  PutInt64(&header[48], facts.changed_ns);
  const auto path_size = static_cast<uint32_t>(path.size());
  for (int i = 0; i < 4; ++i) header[56 + i] = static_cast<uint8_t>(path_size >> (8 * i));
  std::memcpy(&header[kFixedHeader], path.data(), path.size());
  return header;
}

struct Header {
  std::string path;
  BlockDigestStore::Record record;
};

// Reads a record's header from the start of fd, leaving the position after it.
std::optional<Header> ReadHeader(int fd) {
  uint8_t fixed[kFixedHeader];
  size_t got = 0;
  if (lseek(fd, 0, SEEK_SET) != 0 || !ReadFull(fd, fixed, sizeof(fixed), &got) ||
      got != sizeof(fixed) || std::memcmp(fixed, kMagic, sizeof(kMagic)) != 0)
    return std::nullopt;
  Header h;
  h.record.length = GetInt64(&fixed[8]);
  h.record.facts.device = static_cast<uint64_t>(GetInt64(&fixed[16]));
  h.record.facts.inode = static_cast<uint64_t>(GetInt64(&fixed[24]));
  h.record.facts.size = GetInt64(&fixed[32]);
  h.record.facts.modified_ns = GetInt64(&fixed[40]);
  h.record.facts.changed_ns = GetInt64(&fixed[48]);
  uint32_t path_size = 0;
  for (int i = 0; i < 4; ++i) path_size |= static_cast<uint32_t>(fixed[56 + i]) << (8 * i);
  if (h.record.length < 0 || path_size == 0 || path_size > kMaxPath) return std::nullopt;
  h.path.resize(path_size);
  if (!ReadFull(fd, h.path.data(), path_size, &got) || got != path_size) return std::nullopt;
  return h;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), full, &length, EVP_sha256(), nullptr);
  return HexLower(full, length);
}

bool IsRecordName(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Calls visit(subfolder, name) for every entry of every subfolder of the store.
void ForEachStoredFile(const std::string& folder,
                       const std::function<bool(const std::string&, const std::string&)>& visit) {
  DIR* top = opendir(folder.c_str());
  if (!top) return;
  bool go_on = true;
  while (go_on) {
    dirent* sub_entry = readdir(top);
    if (!sub_entry) break;
    const std::string sub_name = sub_entry->d_name;
    if (sub_name.size() != 2) continue;
    const std::string sub = folder + "/" + sub_name;
    DIR* dir = opendir(sub.c_str());
    if (!dir) continue;
    while (go_on) {
      dirent* entry = readdir(dir);
      if (!entry) break;
      const std::string name = entry->d_name;
      if (name != "." && name != "..") go_on = visit(sub, name);
    }
    closedir(dir);
  }
  closedir(top);
}

int OpenRecordForWriting(const std::string& record_path, int flags) {
  int fd = open(record_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    mkdir(record_path.substr(0, record_path.rfind('/')).c_str(), 0700);
    fd = open(record_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  return fd;
}

}  // namespace

BlockDigestStore::BlockDigestStore(std::string folder) : folder_(std::move(folder)) {
  mkdir(folder_.c_str(), 0700);
}

size_t BlockDigestStore::HeaderSize(const std::string& posix_path) {
  return kFixedHeader + posix_path.size();
}

std::string BlockDigestStore::DigestPath(const std::string& posix_path) const {
  const std::string hex = Sha256Hex(posix_path);
  return folder_ + "/" + hex.substr(0, 2) + "/" + hex;
}

void BlockDigestStore::Forget(const std::string& posix_path) {
  unlink(DigestPath(posix_path).c_str());
}

std::optional<BlockDigestStore::Record> BlockDigestStore::Recorded(
    const std::string& posix_path) const {
  int fd = open(DigestPath(posix_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Header> header = ReadHeader(fd);
  close(fd);
  if (!header || header->path != posix_path) return std::nullopt;
  return header->record;
}

void BlockDigestStore::ListRecords(const std::function<bool(const std::string&)>& visit) const {
  ForEachStoredFile(folder_, [&](const std::string&, const std::string& name) {
    return !IsRecordName(name) || visit(name);
  });
}

std::optional<BlockDigestStore::Entry> BlockDigestStore::ReadRecord(
    const std::string& record) const {
  if (!IsRecordName(record)) return std::nullopt;
  int fd = open((folder_ + "/" + record.substr(0, 2) + "/" + record).c_str(),
                O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Header> header = ReadHeader(fd);
  close(fd);
  // A record under another name than its path's is not this file's.
  if (!header || Sha256Hex(header->path) != record) return std::nullopt;
  return Entry{header->path, header->record};
}

void BlockDigestStore::DropRecord(const std::string& record) {
  if (IsRecordName(record)) unlink((folder_ + "/" + record.substr(0, 2) + "/" + record).c_str());
}

void BlockDigestStore::RemoveLeftovers() {
  ForEachStoredFile(folder_, [](const std::string& sub, const std::string& name) {
    if (name.find(kPreparedMark) != std::string::npos) unlink((sub + "/" + name).c_str());
    return true;
  });
}

bool BlockDigestStore::Update(const std::string& posix_path, FileChanges* changes,
                              const RangeSink& sink) {
  *changes = FileChanges{};
  const std::string digest_path = DigestPath(posix_path);
  int fd = open(posix_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const std::optional<FileFacts> facts = fd >= 0 ? ReadFileFacts(fd) : std::nullopt;
  if (!facts) {
    if (fd >= 0) close(fd);
    unlink(digest_path.c_str());
    return false;
  }

  // Digests are rewritten in place: a new file renamed over the old one makes the file system
  // push the new one to disk at once, which limits the filter to a few hundred files a second.
  int digest_fd = OpenRecordForWriting(digest_path, O_RDWR | O_CREAT);
  const size_t header_size = HeaderSize(posix_path);
  if (digest_fd >= 0) {
    std::optional<Header> header = ReadHeader(digest_fd);
    if (header && header->path == posix_path) {
      changes->known = true;
      changes->old_length = header->record.length;
    }
  }
  DigestReader old_digests(changes->known ? digest_fd : -1);
  const int64_t old_blocks = (changes->old_length + kDigestBlockSize - 1) / kDigestBlockSize;
  DigestPatcher patcher(digest_fd, header_size);
  bool stored = digest_fd >= 0;
  if (stored && !changes->known) {
    // Whatever the file held is not ours; emptied, it reads as an all-zero header that claims
    // nothing until the end. A new file is left alone: cutting a file to nothing makes the
    // file system write it out when it is closed.
    struct stat digest_st {};
    stored = fstat(digest_fd, &digest_st) == 0 &&
             (digest_st.st_size == 0 || ftruncate(digest_fd, 0) == 0);
  }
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
    Digest now = Sha256Truncated(block.data(), got);
    Digest before;
    bool same = index < old_blocks && old_digests.Next(&before) && before == now;
    if (!same && stored) stored = patcher.Put(index, now);
    if (!same && run_start < 0) run_start = length;
    if (same && run_start >= 0) {
      sink(run_start, length - run_start);
      run_start = -1;
    }
    length += static_cast<int64_t>(got);
    if (got < block.size()) break;
  }
  close(fd);
  if (!read_ok) {
    // What could not be read counts as changed up to the length the file claims.
    if (run_start < 0) run_start = length;
    length = std::max<int64_t>(length, facts->size);
  }
  if (!changes->known) {
    sink(0, length);  // never digested: the whole file, even when empty
  } else if (run_start >= 0) {
    sink(run_start, length - run_start);
  }
  changes->new_length = length;

  stored = stored && read_ok && patcher.Flush();
  const int64_t new_blocks = (length + kDigestBlockSize - 1) / kDigestBlockSize;
  if (stored && new_blocks < old_blocks)
    stored = ftruncate(digest_fd, static_cast<off_t>(header_size + new_blocks * kDigestSize)) == 0;
  if (stored) {
    // The header goes last, so a torn update never claims digests it lacks.
    const std::vector<uint8_t> header = EncodeHeader(posix_path, *facts, length);
    stored = pwrite(digest_fd, header.data(), header.size(), 0) ==
             static_cast<ssize_t>(header.size());
  }
  if (digest_fd >= 0) close(digest_fd);
  if (!stored) unlink(digest_path.c_str());
  return read_ok;
}

bool BlockDigestStore::PrepareBaseline(const std::string& posix_path,
                                       const std::function<bool(int64_t)>& pace,
                                       Baseline* baseline) {
  if (Recorded(posix_path)) return false;
  int fd = open(posix_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::optional<FileFacts> before = ReadFileFacts(fd);
  if (!before) {
    close(fd);
    return false;
  }
  const size_t header_size = HeaderSize(posix_path);
  const bool in_memory = before->size <= kInMemoryBlocks * kDigestBlockSize;
  std::vector<uint8_t> record;
  std::string prepared;
  int out = -1;
  if (in_memory) {
    record.resize(header_size);
  } else {
    prepared = DigestPath(posix_path) + kPreparedMark +
               std::to_string(prepared_count_.fetch_add(1) + 1);
    out = OpenRecordForWriting(prepared, O_WRONLY | O_CREAT | O_TRUNC);
  }
  bool ok = in_memory || out >= 0;
  DigestPatcher patcher(out, header_size);
  std::vector<uint8_t> chunk(kBaselineRead);
  int64_t length = 0;
  int64_t index = 0;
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
    for (size_t at = 0; ok && at < got; at += kDigestBlockSize) {
      const Digest d = Sha256Truncated(chunk.data() + at, std::min<size_t>(kDigestBlockSize, got - at));
      if (in_memory) {
        record.insert(record.end(), d.bytes, d.bytes + kDigestSize);
      } else {
        ok = patcher.Put(index, d);
      }
      ++index;
    }
    length += static_cast<int64_t>(got);
    if (got < chunk.size()) break;
  }
  const std::optional<FileFacts> after = ReadFileFacts(fd);
  close(fd);
  // Digests of a file that changed while it was read would stand for no state of it.
  ok = ok && patcher.Flush() && after && *after == *before && length == before->size;
  const std::vector<uint8_t> header = EncodeHeader(posix_path, *before, length);
  if (ok && in_memory) std::copy(header.begin(), header.end(), record.begin());
  if (ok && !in_memory)
    ok = pwrite(out, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
  if (out >= 0) ok = close(out) == 0 && ok;
  if (!ok) {
    if (out >= 0) unlink(prepared.c_str());
    return false;
  }
  *baseline = Baseline{posix_path, std::move(record), prepared, *before};
  return true;
}

bool BlockDigestStore::CommitBaseline(const Baseline& baseline) {
  const std::optional<FileFacts> now = ReadFileFacts(baseline.posix_path);
  if (Recorded(baseline.posix_path) || !now || *now != baseline.facts) {
    DiscardBaseline(baseline);
    return false;
  }
  const std::string digest_path = DigestPath(baseline.posix_path);
  if (baseline.prepared.empty()) {
    // One write: a record cut short by a crash claims digests it lacks, which read as changed.
    int fd = OpenRecordForWriting(digest_path, O_WRONLY | O_CREAT | O_TRUNC);
    const bool ok = fd >= 0 && write(fd, baseline.record.data(), baseline.record.size()) ==
                                   static_cast<ssize_t>(baseline.record.size());
    if (fd >= 0 && (close(fd) != 0 || !ok)) unlink(digest_path.c_str());
    return ok;
  }
  if (rename(baseline.prepared.c_str(), digest_path.c_str()) != 0) {
    DiscardBaseline(baseline);
    return false;
  }
  return true;
}

void BlockDigestStore::DiscardBaseline(const Baseline& baseline) {
  if (!baseline.prepared.empty()) unlink(baseline.prepared.c_str());
}

}  // namespace zarn::filter
