/*
 * Keeps a version as a map from start position to run, with the runs covering 0 to size_ without
 * gaps. Write and Resize split runs at the edges of a change, replace what lies between, and merge
 * the new neighbours again.
 */
#include "server/version_layout.h"

#include <iterator>

namespace zarn::refserver {

VersionLayout::VersionLayout(int source, int64_t size) : size_(size) {
  if (size > 0) runs_[0] = {source, 0, size};
}

void VersionLayout::SplitAt(int64_t at) {
  auto run = std::prev(runs_.upper_bound(at));
  if (run->first == at) return;
  const int64_t head = at - run->first;
  Run tail = run->second;
  // Zero runs have no meaningful offset, so only content runs advance it. Example: a run at 100 of
  // {3, 0, 50} split at 120 gives {3, 0, 20} at 100 and {3, 20, 30} at 120.
  tail.offset += tail.source == kZeros ? 0 : head;
  tail.length -= head;
  run->second.length = head;
  runs_.emplace_hint(std::next(run), at, tail);
}

void VersionLayout::MergeWithPrevious(std::map<int64_t, Run>::iterator run) {
  if (run == runs_.begin()) return;
  auto before = std::prev(run);
  const Run& a = before->second;
  const Run& b = run->second;
  if (before->first + a.length != run->first || a.source != b.source ||
      (a.source != kZeros && a.offset + a.length != b.offset)) {
    return;
  }
  before->second.length += b.length;
  runs_.erase(run);
}

void VersionLayout::Write(int64_t at, int64_t length, int source, int64_t source_offset) {
  if (at > size_) Resize(at);
  if (length <= 0) return;
  const int64_t end = at + length;
  // Splitting at both ends makes the erase below remove exactly the runs inside [at, end).
  if (at < size_) SplitAt(at);
  if (end < size_) SplitAt(end);
  runs_.erase(runs_.lower_bound(at), runs_.lower_bound(end));
  auto run = runs_.emplace(at, Run{source, source_offset, length}).first;
  if (end > size_) size_ = end;
  auto after = std::next(run);
  // The following run is merged first, because merging run into its predecessor erases run, and
  // next(run) could then no longer be taken.
  if (after != runs_.end()) MergeWithPrevious(after);
  MergeWithPrevious(run);
}

void VersionLayout::Resize(int64_t size) {
  if (size < size_) {
    // At size 0 there is nothing to split, and SplitAt needs 0 < at.
    if (size > 0) SplitAt(size);
    runs_.erase(runs_.lower_bound(size), runs_.end());
  } else if (size > size_) {
    // The new zero run merges with a zero run that already ends the version.
    MergeWithPrevious(runs_.emplace(size_, Run{kZeros, 0, size - size_}).first);
  }
  size_ = size;
}

}  // namespace zarn::refserver
