// Where the bytes of a file version come from: runs of the stored contents its chain of whole
// content and patches is made of, and runs of zeros, in file order. Patches change the layout,
// never bytes, so a version of any size is composed in memory that grows with the number of
// separate changes, not with the size; adjoining runs of one source merge. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>

namespace zarn::refserver {

class VersionLayout {
 public:
  static constexpr int kZeros = -1;
  struct Run {
    int source = kZeros;  // the caller's number of a content, or kZeros
    int64_t offset = 0;   // where the run starts in the source
    int64_t length = 0;
  };

  VersionLayout() = default;
  // A version that is `size` bytes of `source` from its start.
  VersionLayout(int source, int64_t size);

  int64_t size() const { return size_; }
  // The runs by the position where each starts.
  const std::map<int64_t, Run>& runs() const { return runs_; }

  // Bytes [at, at + length) now come from `source` at `source_offset`; a write beyond the end
  // first extends the version with zeros up to `at`.
  void Write(int64_t at, int64_t length, int source, int64_t source_offset);
  // Cuts the version to `size` bytes, or extends it with zeros.
  void Resize(int64_t size);

 private:
  // Makes a run start at `at` (0 < at < size).
  void SplitAt(int64_t at);
  // Joins the run at `start` with the one before it when they continue one another.
  void MergeWithPrevious(std::map<int64_t, Run>::iterator run);

  std::map<int64_t, Run> runs_;
  int64_t size_ = 0;
};

}  // namespace zarn::refserver
