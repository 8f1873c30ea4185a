// Folders of the selection that a scan could not list this run (an I/O error, no access, a link
// a user put in their place meanwhile). What lies below such a folder is unknown: the run names
// the folder among what it could not back up and takes nothing below it for deleted.
// Paths are Windows-form ("C:\home\alice\docs", a drive root "C:\"). One thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn {

class UnlistedFolders {
 public:
  // Each folder once, however often it is added.
  void Add(std::string folder);
  // The path is one of the folders or lies below one.
  bool Covers(std::string_view path) const;
  const std::vector<std::string>& folders() const { return folders_; }
  bool empty() const { return folders_.empty(); }

 private:
  std::vector<std::string> folders_;
};

}  // namespace zarn
