#include "filter_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn::filter::testing {

std::string WindowsOf(const std::string& posix) {
  return platform::ToWindowsPath(posix).value_or("?");
}

std::string OnVolume(const std::string& posix) { return WindowsOf(posix).substr(2); }

void MakeFolders(const std::string& posix) { std::filesystem::create_directories(posix); }

void WriteAt(const std::string& posix, int64_t offset, const std::string& data, bool append) {
  int fd = open(posix.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : 0), 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + posix);
  ssize_t n = append ? write(fd, data.data(), data.size())
                     : pwrite(fd, data.data(), data.size(), offset);
  close(fd);
  if (n != static_cast<ssize_t>(data.size())) throw std::runtime_error("cannot write " + posix);
}

std::vector<std::string> ReadLogLines(const std::string& posix) {
  std::ifstream in(posix, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  const std::string text =
      platform::DecodeUtf16Le(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> WaitForLines(const std::string& posix, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    lines = ReadLogLines(posix);
    if (lines.size() >= n) break;
    platform::RealClock().SleepMs(10);
  }
  return lines;
}

}  // namespace zarn::filter::testing
