// A temporary system root for one test: ZARN_ROOT points at a fresh folder while the object
// lives, and the folder is removed afterwards.
#pragma once

#include <string>

namespace zarn::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // POSIX path of the root folder (no trailing slash).
  const std::string& path() const { return path_; }
  // POSIX path of a location below the root ("var/lib/zarn/data" -> "<root>/var/lib/zarn/data").
  std::string Under(const std::string& relative) const;

 private:
  std::string path_;
  std::string previous_root_;
  bool had_previous_root_ = false;
};

// Writes a whole file (creating parent folders); aborts the test on failure.
void WriteFileOrDie(const std::string& posix_path, const std::string& content);
std::string ReadFileOrDie(const std::string& posix_path);

}  // namespace zarn::testing
