// Plain POSIX path text as the filter handles it: absolute, no trailing slash (but "/").
#pragma once

#include <set>
#include <string>

namespace zarn::filter {

inline std::string ChildPosix(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

inline std::string ParentPosix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// path is root or below it.
inline bool IsBelow(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

inline bool IsBelowAny(const std::string& path, const std::set<std::string>& roots) {
  for (const std::string& root : roots)
    if (IsBelow(path, root)) return true;
  return false;
}

}  // namespace zarn::filter
