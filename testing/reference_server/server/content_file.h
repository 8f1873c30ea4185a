// One stored content on disk: a single file holding its stored size and whichever of its twelve
// fragments are present, behind a fixed index:
//   "ZRCONT01"                                   8 bytes
//   stored size                                  int64, little-endian
//   12 x { offset uint64, length int64 }         length -1: the fragment is absent
//   the fragments' bytes at their offsets
// It is written whole without a name (or under a temporary name) and then put in place, so that
// a torn write never takes the content's name. A content stored by earlier versions of the
// server, a folder with a "size" file and "fragment.N" files, is read too (StoredContent::Open
// takes either).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::refserver {

constexpr int kStoredFragments = 12;
// The largest size of a content or a file version taken: beyond any disk, and small enough
// that sums of sizes stay far from overflowing 64 bits.
constexpr int64_t kMaxContentBytes = int64_t{1} << 60;

// Fragment lengths by index, -1 for an absent one.
using FragmentLengths = std::array<int64_t, kStoredFragments>;

// Writes the content to fd, open for writing at its start. False on any failure.
bool WriteContent(int fd, int64_t stored_size, const std::map<int, std::string>& fragments);
// Writes just the index of a content whose fragments have `lengths`, at the start of fd; the
// fragments themselves go to ContentFragmentOffset. False on any failure.
bool WriteContentIndex(int fd, int64_t stored_size, const FragmentLengths& lengths);
// Where fragment `index` (present) starts in a content file with these lengths.
int64_t ContentFragmentOffset(const FragmentLengths& lengths, int index);
// Writes bytes of a fragment at `offset` of fd. False on any failure.
bool WriteContentAt(int fd, int64_t offset, std::string_view bytes);
// The stored size recorded at path (-1 when the recorded one is unreadable); nullopt when no
// complete content is there.
std::optional<int64_t> ReadContentSize(const std::string& path);

// True when a complete content is at path (either layout).
bool ContentPresent(const std::string& path);

// An opened content: its fragments stay readable whatever later replaces the name. Move-only.
class StoredContent {
 public:
  // nullopt when no complete content is at path, or its index is damaged.
  static std::optional<StoredContent> Open(const std::string& path);
  // The content in the open file fd (which stays the caller's), even one without a name.
  static std::optional<StoredContent> OpenDescriptor(int fd);

  StoredContent(StoredContent&& other) noexcept;
  StoredContent& operator=(StoredContent&& other) noexcept;
  StoredContent(const StoredContent&) = delete;
  StoredContent& operator=(const StoredContent&) = delete;
  ~StoredContent();

  int64_t stored_size() const { return stored_size_; }
  // The indices of the fragments present, ascending.
  std::vector<int> Present() const;
  int64_t FragmentLength(int index) const;  // -1: absent
  // Reads `length` bytes of fragment `index` from `offset`; false when they are not all there.
  bool Read(int index, int64_t offset, void* out, size_t length) const;
  // Reads the fragments `indices` whole into out, one after another, in one read: only when they
  // lie one after another in one file. False otherwise (or when they are not all there).
  bool ReadAdjacent(const std::vector<int>& indices, void* out) const;
  std::optional<std::string> ReadFragment(int index) const;

 private:
  StoredContent() = default;
  // Reads the index of the file fd, which the content then owns.
  static std::optional<StoredContent> OpenFile(int fd);
  void Close();

  struct Piece {
    int fd = -1;
    int64_t offset = 0;
    int64_t length = -1;
  };
  int64_t stored_size_ = -1;
  std::array<Piece, kStoredFragments> pieces_{};
  std::vector<int> fds_;  // owned
};

}  // namespace zarn::refserver
