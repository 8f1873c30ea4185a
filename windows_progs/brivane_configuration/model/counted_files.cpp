/*
 * Keeps the counted-file map and its running totals in step. Count and CountIfNew add files, and
 * both Uncount overloads remove them; every change to the totals goes through Add, the only place
 * that touches them, under their lock, while the map itself is left unlocked. FirstWithin and
 * NextWithin walk one folder's paths by jumping through the ordered map with lower_bound instead
 * of scanning every entry.
 */
#include "brivane_configuration/model/counted_files.h"

#include "platform/windows_path.h"

namespace zarn {
namespace {

std::string WithoutTrailingSeparator(const std::string& folder) {
  // Drops a single trailing backslash, so "C:\Data\" and "C:\Data" give the same base; an empty
  // folder stays empty.
  return !folder.empty() && folder.back() == '\\' ? folder.substr(0, folder.size() - 1) : folder;
}

}  // namespace

void CountedFiles::Add(int64_t files, int64_t bytes) {
  std::lock_guard<std::mutex> hold(totals_lock_);
  totals_.files += files;
  totals_.bytes += bytes;
}

bool CountedFiles::Uncount(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  Uncount(it);
  return true;
}

CountedFiles::Map::const_iterator CountedFiles::Uncount(Map::const_iterator it) {
  // The size subtracted is the one stored at counting time, read before erase invalidates it;
  // erase returns the following entry.
  Add(-1, -it->second);
  return files_.erase(it);
}

CountedFiles::Map::const_iterator CountedFiles::FirstWithin(const std::string& folder,
                                                            const std::string& from) const {
  std::string base = WithoutTrailingSeparator(folder);
  // An empty folder, or one that was only "\", has nothing within it.
  if (base.empty()) return files_.end();
  // Everything within lies in two runs of the ordered map: the folder's own path, then the
  // paths that begin with the folder and a separator.
  if (from <= base) {
    auto exact = files_.find(base);
    if (exact != files_.end()) return exact;
  }
  std::string prefix = base + '\\';
  // Starts at whichever of from and the prefix is later: for "C:\A" and from "C:\A\m" the search
  // starts at "C:\A\m".
  auto it = files_.lower_bound(from > prefix ? from : prefix);
  // Paths with the prefix are contiguous, so if the first one at the start point lacks it, none
  // later has it.
  if (it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0) return it;
  return files_.end();
}

CountedFiles::Map::const_iterator CountedFiles::NextWithin(const std::string& folder,
                                                           Map::const_iterator it) const {
  // When the next path is outside, such as "C:\A b" between "C:\A" and "C:\A\", FirstWithin jumps
  // to the prefix run.
  if (++it == files_.end()) return it;
  if (platform::PathIsWithin(it->first, folder)) return it;
  return FirstWithin(folder, it->first);
}

SizeTotals CountedFiles::Totals() const {
  // Taken under the lock so a reader on another thread gets files and bytes from the same update.
  std::lock_guard<std::mutex> hold(totals_lock_);
  return totals_;
}

}  // namespace zarn
