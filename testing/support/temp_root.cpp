#include "support/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarn::testing {

TempRoot::TempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarnroot-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* old = std::getenv("ZARN_ROOT")) {
    had_previous_root_ = true;
    previous_root_ = old;
  }
  setenv("ZARN_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_previous_root_)
    setenv("ZARN_ROOT", previous_root_.c_str(), 1);
  else
    unsetenv("ZARN_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempRoot::Under(const std::string& relative) const { return path_ + "/" + relative; }

void WriteFileOrDie(const std::string& posix_path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(posix_path).parent_path());
  std::ofstream out(posix_path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + posix_path);
  out << content;
}

std::string ReadFileOrDie(const std::string& posix_path) {
  std::ifstream in(posix_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + posix_path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zarn::testing
