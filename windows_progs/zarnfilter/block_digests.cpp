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

bool WriteFull(int fd, const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    in += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Buffered reader/writer over the digest files: a few KiB whatever the file's size.
class DigestReader {
 public:
  explicit DigestReader(int fd) : fd_(fd) {}
  bool Next(Digest* d) {
    if (at_ == size_) {
      size_t got = 0;
      if (fd_ < 0 || !ReadFull(fd_, buffer_, sizeof(buffer_), &got)) return false;
      size_ = got - got % kDigestSize;
      at_ = 0;
      if (size_ == 0) return false;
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
};

class DigestWriter {
 public:
  explicit DigestWriter(int fd) : fd_(fd) {}
  void Add(const Digest& d) {
    if (at_ == sizeof(buffer_)) Flush();
    std::memcpy(buffer_ + at_, d.bytes, kDigestSize);
    at_ += kDigestSize;
  }
  bool Flush() {
    if (at_ > 0 && !WriteFull(fd_, buffer_, at_)) ok_ = false;
    at_ = 0;
    return ok_;
  }

 private:
  int fd_;
  uint8_t buffer_[kDigestSize * 256];
  size_t at_ = 0;
  bool ok_ = true;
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

  int old_fd = open(digest_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (old_fd >= 0) {
    uint8_t header[sizeof(kMagic) + 8];
    size_t got = 0;
    if (ReadFull(old_fd, header, sizeof(header), &got) && got == sizeof(header) &&
        std::memcmp(header, kMagic, sizeof(kMagic)) == 0 && GetInt64(header + 8) >= 0) {
      changes->known = true;
      changes->old_length = GetInt64(header + sizeof(kMagic));
    } else {
      close(old_fd);
      old_fd = -1;
    }
  }
  const std::string sub = digest_path.substr(0, digest_path.rfind('/'));
  mkdir(sub.c_str(), 0700);
  const std::string temp_path = digest_path + ".new";
  int new_fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);

  // Room for the header, which is written last.
  const uint8_t no_header[sizeof(kMagic) + 8] = {};
  if (new_fd >= 0 && !WriteFull(new_fd, no_header, sizeof(no_header))) {
    close(new_fd);
    new_fd = -1;
  }
  DigestReader old_digests(old_fd);
  DigestWriter new_digests(new_fd);
  const int64_t old_blocks = (changes->old_length + kDigestBlockSize - 1) / kDigestBlockSize;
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
    new_digests.Add(now);
    Digest before;
    bool same = index < old_blocks && old_digests.Next(&before) && before == now;
    if (!same && run_start < 0) run_start = length;
    if (same && run_start >= 0) {
      sink(run_start, length - run_start);
      run_start = -1;
    }
    length += static_cast<int64_t>(got);
    if (got < block.size()) break;
  }
  close(fd);
  if (old_fd >= 0) close(old_fd);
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

  bool stored = false;
  if (new_fd >= 0) {
    uint8_t header[sizeof(kMagic) + 8];
    std::memcpy(header, kMagic, sizeof(kMagic));
    PutInt64(header + sizeof(kMagic), length);
    stored = read_ok && new_digests.Flush();
    // The header goes last, at the front, so a torn file never claims digests it lacks.
    stored = stored && pwrite(new_fd, header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
    close(new_fd);
  }
  if (stored && rename(temp_path.c_str(), digest_path.c_str()) == 0) return read_ok;
  unlink(temp_path.c_str());
  unlink(digest_path.c_str());
  return read_ok;
}

}  // namespace zarn::filter
