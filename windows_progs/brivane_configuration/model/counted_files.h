// The files whose sizes make up the selection's totals, each with the size it was counted with,
// and the totals themselves.
//
// The totals always equal the number and the summed sizes of the counted files: uncounting
// subtracts the size a file was counted with, so a file that grew, shrank or vanished since
// cannot make them drift. Paths are ordered by plain text comparison, so the files at or below
// one folder lie together and a folder's files are reached without walking the others.
//
// The calculator's thread alone counts and uncounts; any thread reads the totals.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zarn {

struct SizeTotals {
  int64_t files = 0;
  int64_t bytes = 0;
  bool operator==(const SizeTotals&) const = default;
};

class CountedFiles {
 public:
  using Map = std::map<std::string, int64_t>;

  CountedFiles() = default;
  CountedFiles(const CountedFiles&) = delete;
  CountedFiles& operator=(const CountedFiles&) = delete;

  bool Contains(const std::string& path) const { return files_.count(path) != 0; }
  // Counts a file not counted yet with its size; false (nothing changed) when it is counted.
  bool Count(const std::string& path, int64_t size) {
    return CountIfNew(path, [size] { return size; });
  }
  // The same, reading the size (size_of()) only for a file not counted yet.
  template <class SizeOf>
  bool CountIfNew(const std::string& path, SizeOf size_of) {
    auto at = files_.lower_bound(path);  // one descent finds the file or its place
    if (at != files_.end() && at->first == path) return false;
    int64_t size = size_of();
    files_.emplace_hint(at, path, size);
    Add(1, size);
    return true;
  }
  // Uncounts a counted file; false when it was not counted.
  bool Uncount(const std::string& path);
  // Uncounts the file at it and gives the next one.
  Map::const_iterator Uncount(Map::const_iterator it);

  // The first counted path at or after from (in text order) that is folder or lies below it,
  // by whole components; end() when there is none.
  Map::const_iterator FirstWithin(const std::string& folder, const std::string& from) const;
  // The next counted path after it within folder, or end().
  Map::const_iterator NextWithin(const std::string& folder, Map::const_iterator it) const;
  Map::const_iterator end() const { return files_.end(); }

  // Any thread.
  SizeTotals Totals() const;

 private:
  void Add(int64_t files, int64_t bytes);

  Map files_;
  mutable std::mutex totals_lock_;
  SizeTotals totals_;
};

}  // namespace zarn
