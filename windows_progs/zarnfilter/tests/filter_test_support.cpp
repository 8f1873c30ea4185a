/*
 * Helpers for the filter's tests that convert paths, create folders, write at an offset, read a
 * UTF-16LE log as lines and build a per-file digest record. WaitForLines repeats ReadLogLines with
 * short sleeps. WriteFolderFormRecord uses MakeFolders and WriteAt to place its record.
 */
#include "filter_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/text_helpers.h"
#include "platform/clock.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"
#include "zarnfilter/file_facts.h"

namespace zarn::filter::testing {

std::string WindowsOf(const std::string& posix) {
  // A path that cannot be converted yields "?".
  return platform::ToWindowsPath(posix).value_or("?");
}

std::string OnVolume(const std::string& posix) { return WindowsOf(posix).substr(2); }

void MakeFolders(const std::string& posix) { std::filesystem::create_directories(posix); }

void WriteAt(const std::string& posix, int64_t offset, const std::string& data, bool append) {
  // Creates the file when missing but never truncates it, so bytes past the written range stay;
  // offset is ignored when appending.
  int fd = open(posix.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : 0), 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + posix);
  ssize_t n = append ? write(fd, data.data(), data.size())
                     : pwrite(fd, data.data(), data.size(), offset);
  close(fd);
  // The descriptor is closed before this check, so a short write still releases it before
  // throwing.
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
  // A trailing newline adds no empty last line, while "a\n\nb" gives "a", "", "b".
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
  // 500 tries with a 10 ms sleep each make about 5 s, plus read time.
  for (int i = 0; i < 500; ++i) {
    lines = ReadLogLines(posix);
    if (lines.size() >= n) break;
    platform::RealClock().SleepMs(10);
  }
  return lines;
}

std::string WriteFolderFormRecord(const std::string& folder, const std::string& posix) {
  std::ifstream in(posix, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const FileFacts facts = ReadFileFacts(posix).value();
  auto sha256 = [](const char* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
  };
  // Layout: tag, six 8-byte numbers, 4-byte path length, path, then 16 digest bytes per 4096-byte
  // block.
  std::string bytes = "ZFBDIG02";
  auto put = [&bytes](uint64_t v, int size) {
    // Little-endian: 0x0102 with size 4 becomes 02 01 00 00.
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (uint64_t v : {static_cast<uint64_t>(content.size()), facts.device, facts.inode,
                     static_cast<uint64_t>(facts.size), static_cast<uint64_t>(facts.modified_ns),
                     static_cast<uint64_t>(facts.changed_ns)})
    put(v, 8);
  put(posix.size(), 4);
  bytes += posix;
  // A 5000-byte file gives blocks of 4096 and 904 bytes, so 32 digest bytes.
  for (size_t at = 0; at < content.size(); at += 4096)
    bytes += sha256(content.data() + at, std::min<size_t>(4096, content.size() - at)).substr(0, 16);
  const std::string hash = sha256(posix.data(), posix.size());
  const std::string name =
      HexLower(reinterpret_cast<const uint8_t*>(hash.data()), hash.size());
  // The name is the hex SHA-256 of the path, and its first two characters pick the subfolder, e.g.
  // "ab12…" goes under folder/ab/.
  const std::string path = folder + "/" + name.substr(0, 2) + "/" + name;
  MakeFolders(folder + "/" + name.substr(0, 2));
  WriteAt(path, 0, bytes);
  return path;
}

}  // namespace zarn::filter::testing
