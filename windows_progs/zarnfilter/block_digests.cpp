#include "zarnfilter/block_digests.h"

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

constexpr char kMagic[8] = {'Z', 'F', 'B', 'D', 'I', 'G', '0', '1'};
constexpr size_t kDigestSize = 16;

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

}  // namespace

BlockDigestStore::BlockDigestStore(std::string folder) : folder_(std::move(folder)) {
  mkdir(folder_.c_str(), 0700);
}

std::string BlockDigestStore::DigestPath(const std::string& posix_path) const {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(posix_path.data(), posix_path.size(), full, &length, EVP_sha256(), nullptr);
  std::string hex = HexLower(full, length);
  return folder_ + "/" + hex.substr(0, 2) + "/" + hex;
}

void BlockDigestStore::Forget(const std::string& posix_path) {
  unlink(DigestPath(posix_path).c_str());
}

bool BlockDigestStore::Update(const std::string& posix_path, FileChanges* changes,
                              const RangeSink& sink) {
  *changes = FileChanges{};
  const std::string digest_path = DigestPath(posix_path);
  int fd = open(posix_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    unlink(digest_path.c_str());
    return false;
  }

  // Digests are rewritten in place: a new file renamed over the old one makes the file system
  // push the new one to disk at once, which limits the filter to a few hundred files a second.
  const int digest_flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int digest_fd = open(digest_path.c_str(), digest_flags, 0600);
  if (digest_fd < 0 && errno == ENOENT) {
    const std::string sub = digest_path.substr(0, digest_path.rfind('/'));
    mkdir(sub.c_str(), 0700);
    digest_fd = open(digest_path.c_str(), digest_flags, 0600);
  }
  uint8_t header[sizeof(kMagic) + 8];
  if (digest_fd >= 0) {
    size_t got = 0;
    if (ReadFull(digest_fd, header, sizeof(header), &got) && got == sizeof(header) &&
        std::memcmp(header, kMagic, sizeof(kMagic)) == 0 && GetInt64(header + 8) >= 0) {
      changes->known = true;
      changes->old_length = GetInt64(header + sizeof(kMagic));
    }
  }
  DigestReader old_digests(changes->known ? digest_fd : -1);
  const int64_t old_blocks = (changes->old_length + kDigestBlockSize - 1) / kDigestBlockSize;
  DigestPatcher patcher(digest_fd, sizeof(header));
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
    length = std::max<int64_t>(length, st.st_size);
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
    stored = ftruncate(digest_fd, static_cast<off_t>(sizeof(header) + new_blocks * kDigestSize)) == 0;
  if (stored) {
    // The header goes last, so a torn update never claims digests it lacks.
    std::memcpy(header, kMagic, sizeof(kMagic));
    PutInt64(header + sizeof(kMagic), length);
    stored = pwrite(digest_fd, header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
  }
  if (digest_fd >= 0) close(digest_fd);
  if (!stored) unlink(digest_path.c_str());
  return read_ok;
}

}  // namespace zarn::filter
