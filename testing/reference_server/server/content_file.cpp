/*
 * Reads and writes the single-file content layout, a fixed index of magic, stored size and twelve
 * offset/length entries followed by the present fragments packed in index order, and also reads
 * the older folder layout. Writers either hand over every fragment at once (WriteContent, one
 * gathered write of index and fragments) or write the index and then each fragment at
 * ContentFragmentOffset. StoredContent::Open chooses the layout by whether the path is a directory
 * and records, for each fragment, the descriptor, offset and length it lives at. It keeps every
 * descriptor it opened until Close, so reads are preads on those descriptors.
 */
#include "server/content_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zarn::refserver {
namespace {

constexpr char kMagic[8] = {'Z', 'R', 'C', 'O', 'N', 'T', '0', '1'};
// 208 bytes with twelve fragments: magic, stored size, then one 16-byte offset/length entry per
// fragment; fragment bytes start right after it.
constexpr size_t kIndexBytes = 8 + 8 + kStoredFragments * 16;

// Little-endian whatever the host byte order, matching GetU64.
void PutU64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{at[i]} << (8 * i);
  return v;
}

// Loops because pread may return fewer bytes than asked and retries on EINTR; a zero return (end
// of file before `length` bytes) fails just as an error does.
bool PreadAll(int fd, void* out, size_t length, int64_t offset) {
  auto* to = static_cast<char*>(out);
  while (length > 0) {
    const ssize_t n = ::pread(fd, to, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Writes every iovec whole from `offset` on; a single call may write only part of them.
bool WritevAll(int fd, std::vector<iovec> parts, int64_t offset) {
  size_t first = 0;
  while (first < parts.size()) {
    // Hands at most IOV_MAX entries to one call; the rest go in later rounds.
    const int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
    ssize_t n = ::pwritev(fd, parts.data() + first, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    offset += n;
    // Drops the entries written whole and trims the first partly written one. Example: lengths 208
    // and 100 with 250 bytes written: the first is dropped, n becomes 42, and the second goes on
    // 42 bytes in with 58 left.
    while (first < parts.size() && static_cast<size_t>(n) >= parts[first].iov_len) {
      n -= static_cast<ssize_t>(parts[first].iov_len);
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + n;
      parts[first].iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// -1 when the text is no number.
int64_t ParseSizeText(const std::string& text) {
  std::string digits = text;
  // One trailing newline is allowed; any character other than digits and minus signs, or a value
  // stoll rejects (out of range included), gives -1.
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  if (digits.empty() || digits.find_first_not_of("-0123456789") != std::string::npos) return -1;
  try {
    return std::stoll(digits);
  } catch (...) {
    return -1;
  }
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Reads at most 64 bytes in one read call, enough for a size written as text.
  std::string text(64, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

// Earlier layout: the content is complete once its "size" file is there.
std::optional<int64_t> FolderSize(const std::string& folder) {
  auto text = ReadSmallFile(folder + "/size");
  if (!text) return std::nullopt;
  return ParseSizeText(*text);
}

}  // namespace

namespace {

// The index for fragments of these lengths, laid out one after another in index order.
void EncodeIndex(int64_t stored_size, const FragmentLengths& lengths, uint8_t* index) {
  std::memcpy(index, kMagic, 8);
  PutU64(index + 8, static_cast<uint64_t>(stored_size));
  for (int i = 0; i < kStoredFragments; ++i) {
    uint8_t* entry = index + 16 + i * 16;
    const bool present = lengths[static_cast<size_t>(i)] >= 0;
    // An absent fragment gets offset 0 and length -1, stored as its all-ones 64-bit pattern, which
    // OpenFile reads back as -1.
    PutU64(entry, present ? static_cast<uint64_t>(ContentFragmentOffset(lengths, i)) : 0);
    PutU64(entry + 8, static_cast<uint64_t>(lengths[static_cast<size_t>(i)]));
  }
}

}  // namespace

int64_t ContentFragmentOffset(const FragmentLengths& lengths, int index) {
  int64_t offset = kIndexBytes;
  // Absent fragments (-1) take no room. Example: lengths 100, -1, 50: fragment 2 starts at 208 +
  // 100 + 0 = 308.
  for (int i = 0; i < index; ++i) offset += std::max<int64_t>(0, lengths[static_cast<size_t>(i)]);
  return offset;
}

bool WriteContentIndex(int fd, int64_t stored_size, const FragmentLengths& lengths) {
  uint8_t index[kIndexBytes];
  EncodeIndex(stored_size, lengths, index);
  return WritevAll(fd, {{index, kIndexBytes}}, 0);
}

bool WriteContentAt(int fd, int64_t offset, std::string_view bytes) {
  return WritevAll(fd, {{const_cast<char*>(bytes.data()), bytes.size()}}, offset);
}

bool WriteContent(int fd, int64_t stored_size, const std::map<int, std::string>& fragments) {
  FragmentLengths lengths;
  lengths.fill(-1);
  std::vector<iovec> parts(1);
  // The map iterates in ascending index, the order ContentFragmentOffset packs them in, so
  // appending each fragment after the index puts it at its recorded offset; indices outside 0..11
  // are skipped and stay absent.
  for (const auto& [i, bytes] : fragments) {
    if (i < 0 || i >= kStoredFragments) continue;
    lengths[static_cast<size_t>(i)] = static_cast<int64_t>(bytes.size());
    parts.push_back({const_cast<char*>(bytes.data()), bytes.size()});
  }
  uint8_t index[kIndexBytes];
  EncodeIndex(stored_size, lengths, index);
  // Filled after the loop because the index needs every length; slot 0 was kept for it.
  parts[0] = {index, kIndexBytes};
  return WritevAll(fd, std::move(parts), 0);
}

std::optional<int64_t> ReadContentSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  uint8_t head[16];
  std::optional<int64_t> size;
  if (::fstat(fd, &st) == 0) {
    // Opening a directory read-only succeeds, so the folder layout is found here; a file needs
    // only its first 16 bytes, and a wrong magic leaves nullopt.
    if (S_ISDIR(st.st_mode)) {
      size = FolderSize(path);
    } else if (PreadAll(fd, head, sizeof head, 0) && std::memcmp(head, kMagic, 8) == 0) {
      size = static_cast<int64_t>(GetU64(head + 8));
    }
  }
  ::close(fd);
  return size;
}

bool ContentPresent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any regular file counts, without reading its index; a folder counts once its size file exists.
  if (S_ISREG(st.st_mode)) return true;
  return S_ISDIR(st.st_mode) && ::access((path + "/size").c_str(), F_OK) == 0;
}

std::optional<StoredContent> StoredContent::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Anything that is not a directory goes to OpenFile, which owns fd from here on.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return OpenFile(fd);
  StoredContent content;
  // The folder's own descriptor is kept only so that Close releases it together with the
  // fragments.
  content.fds_.push_back(fd);
  auto size = FolderSize(path);
  if (!size) return std::nullopt;
  content.stored_size_ = *size;
  for (int i = 0; i < kStoredFragments; ++i) {
    const int piece = ::open((path + "/fragment." + std::to_string(i)).c_str(),
                             O_RDONLY | O_CLOEXEC);
    // A missing fragment file leaves that fragment absent; one that is not a regular file stays
    // absent but is still kept in fds_ for closing.
    if (piece < 0) continue;
    content.fds_.push_back(piece);
    struct stat piece_st {};
    if (::fstat(piece, &piece_st) != 0 || !S_ISREG(piece_st.st_mode)) continue;
    // Each folder fragment has its own descriptor and starts at offset 0, so ReadAdjacent never
    // joins two of them.
    content.pieces_[static_cast<size_t>(i)] = {piece, 0, static_cast<int64_t>(piece_st.st_size)};
  }
  return content;
}

std::optional<StoredContent> StoredContent::OpenDescriptor(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  return OpenFile(own);
}

std::optional<StoredContent> StoredContent::OpenFile(int fd) {
  StoredContent content;
  content.fds_.push_back(fd);
  struct stat st {};
  uint8_t index[kIndexBytes];
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !PreadAll(fd, index, kIndexBytes, 0) ||
      std::memcmp(index, kMagic, 8) != 0) {
    return std::nullopt;
  }
  content.stored_size_ = static_cast<int64_t>(GetU64(index + 8));
  const auto file_size = static_cast<uint64_t>(st.st_size);
  for (int i = 0; i < kStoredFragments; ++i) {
    const uint8_t* entry = index + 16 + i * 16;
    const uint64_t offset = GetU64(entry);
    const auto length = static_cast<int64_t>(GetU64(entry + 8));
    // A negative length marks an absent fragment; a present one must lie wholly between the end of
    // the index and the end of the file, checked by subtraction so a huge offset cannot wrap.
    if (length < 0) continue;
    if (offset < kIndexBytes || offset > file_size ||
        static_cast<uint64_t>(length) > file_size - offset) {
      return std::nullopt;
    }
    content.pieces_[static_cast<size_t>(i)] = {fd, static_cast<int64_t>(offset), length};
  }
  return content;
}

// Members are default-initialised first, so the Close inside the assignment finds no descriptors.
StoredContent::StoredContent(StoredContent&& other) noexcept { *this = std::move(other); }

StoredContent& StoredContent::operator=(StoredContent&& other) noexcept {
  if (this != &other) {
    Close();
    stored_size_ = other.stored_size_;
    // The source's pieces are reset so it reports no fragments once its descriptors have moved
    // here.
    pieces_ = other.pieces_;
    fds_ = std::move(other.fds_);
    other.fds_.clear();
    other.pieces_ = {};
  }
  return *this;
}

StoredContent::~StoredContent() { Close(); }

void StoredContent::Close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

std::vector<int> StoredContent::Present() const {
  std::vector<int> present;
  for (int i = 0; i < kStoredFragments; ++i) {
    if (pieces_[static_cast<size_t>(i)].length >= 0) present.push_back(i);
  }
  return present;
}

int64_t StoredContent::FragmentLength(int index) const {
  if (index < 0 || index >= kStoredFragments) return -1;
  return pieces_[static_cast<size_t>(index)].length;
}

bool StoredContent::Read(int index, int64_t offset, void* out, size_t length) const {
  const int64_t have = FragmentLength(index);
  // Comparing with `have - offset` cannot overflow where offset + length could.
  if (have < 0 || offset < 0 || offset > have || static_cast<int64_t>(length) > have - offset) {
    return false;
  }
  const Piece& piece = pieces_[static_cast<size_t>(index)];
  return PreadAll(piece.fd, out, length, piece.offset + offset);
}

bool StoredContent::ReadAdjacent(const std::vector<int>& indices, void* out) const {
  if (indices.empty()) return true;
  size_t total = 0;
  const Piece* previous = nullptr;
  for (int index : indices) {
    if (FragmentLength(index) < 0) return false;
    const Piece& piece = pieces_[static_cast<size_t>(index)];
    // Only pieces in the same file, each starting where the previous one ends, qualify, so the
    // folder layout never does; `out` must hold the sum of their lengths.
    if (previous != nullptr &&
        (piece.fd != previous->fd || piece.offset != previous->offset + previous->length)) {
      return false;
    }
    total += static_cast<size_t>(piece.length);
    previous = &piece;
  }
  const Piece& first = pieces_[static_cast<size_t>(indices.front())];
  return PreadAll(first.fd, out, total, first.offset);
}

std::optional<std::string> StoredContent::ReadFragment(int index) const {
  const int64_t length = FragmentLength(index);
  if (length < 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(length), '\0');
  if (!Read(index, 0, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace zarn::refserver
