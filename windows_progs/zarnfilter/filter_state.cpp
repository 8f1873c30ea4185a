/*
 * Keeps the filter's small persistent values, the remembered log and list paths and the stop time,
 * as one file each in folder_, and checks recalled values before they are used. Remember writes a
 * value through a temporary file and a rename, and Recall reads it back, with an empty file
 * counting as absent. RecallLog accepts only a raw log directly in DataFolder, and RecallList
 * accepts only exactly ListPath. TakeStopTime consumes its value, so it is read at most once.
 */
#include "zarnfilter/filter_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/install_paths.h"
#include "core/log.h"
#include "platform/file_system.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"
#include "zarnfilter/small_file.h"

namespace zarn::filter {
namespace {

constexpr int64_t kMaxValueBytes = 65536;
constexpr char kRawLogName[] = "filter_raw.log";

// Creates every ancestor with mode 0755 and the last folder with 0700, ignoring errors such as
// folders that already exist. For "/a/b/c" it makes /a, then /a/b, then /a/b/c. Starting the
// search at 1 skips the root.
void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  mkdir(path.c_str(), 0700);
}

// An absolute path without empty, "." or ".." components and without a trailing slash.
bool IsPlainAbsolute(const std::string& path) {
  // A lone "/" and any trailing slash fail here, so every part the loop cuts is followed by a
  // slash or the end; "/a//b" fails on its empty part.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

FilterState::FilterState(std::string folder) : folder_(std::move(folder)) { MakeFolders(folder_); }

std::string FilterState::DataFolder() {
  const std::string windows = GetDataFilePath(7);
  std::optional<std::string> posix =
      windows.empty() ? std::nullopt : platform::ToPosixPath(windows);
  if (!posix || posix->empty()) return platform::DefaultDataFolder();
  while (posix->size() > 1 && posix->back() == '/') posix->pop_back();
  return *posix;
}

std::string FilterState::ListPath() { return platform::WindowsFolder() + "/zarn.flt"; }

bool FilterState::IsRawLogPath(const std::string& posix) {
  if (!IsPlainAbsolute(posix)) return false;
  const size_t slash = posix.rfind('/');
  // IsPlainAbsolute guarantees a slash here, and the parent must equal the data folder exactly,
  // not merely lie below it.
  if (posix.substr(0, slash) != DataFolder()) return false;
  const std::string name = posix.substr(slash + 1);
  const size_t base = sizeof(kRawLogName) - 1;
  if (name.compare(0, base, kRawLogName) != 0) return false;
  if (name.size() == base) return true;
  // Beyond the plain name, only a dot and 1 to 9 digits are accepted: "filter_raw.log.12" passes,
  // while "filter_raw.log." and "filter_raw.log.x" fail.
  if (name.size() < base + 2 || name[base] != '.' || name.size() > base + 10) return false;
  for (size_t i = base + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

void FilterState::RememberLog(const std::string& log) { Remember("log", log); }

std::optional<std::string> FilterState::RecallLog() const {
  std::optional<std::string> log = Recall("log");
  if (log && !IsRawLogPath(*log)) {
    LogWarning("Filter ignores the log it remembers (%s): not a raw log in %s",
               platform::PrintableName(*log).c_str(), DataFolder().c_str());
    return std::nullopt;
  }
  return log;
}

void FilterState::RememberList(const std::string& list) { Remember("list", list); }

std::optional<std::string> FilterState::RecallList(bool* refused) const {
  std::optional<std::string> list = Recall("list");
  *refused = false;
  if (list && *list != ListPath()) {
    LogWarning("Filter ignores the list it remembers (%s): not %s",
               platform::PrintableName(*list).c_str(), ListPath().c_str());
    *refused = true;
    return std::nullopt;
  }
  return list;
}

void FilterState::RememberStopTime(int64_t unix_ns) { Remember("stopped", std::to_string(unix_ns)); }

std::optional<int64_t> FilterState::TakeStopTime() {
  std::optional<std::string> text = Recall("stopped");
  // The file is removed before parsing, so a stop time is used by one start at most, whether valid
  // or not.
  unlink((folder_ + "/stopped").c_str());
  // Only 1 to 19 decimal digits are parsed; a sign, a space or any other character gives nullopt.
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

void FilterState::Remember(const char* name, const std::string& value) {
  const std::string path = folder_ + "/" + name;
  const std::string temp = path + ".tmp";
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC drops leftovers of an
  // earlier failed attempt.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogSysError(errno, "Filter cannot remember its %s", name);
    return;
  }
  bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  // The data is flushed before the rename, so after a crash the name holds either the old value or
  // the whole new one.
  ok = fsync(fd) == 0 && ok;
  close(fd);
  // On any failure the old value stays and the temporary file is removed.
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    LogSysError(errno, "Filter cannot remember its %s", name);
    unlink(temp.c_str());
  }
}

std::optional<std::string> FilterState::Recall(const char* name) const {
  std::string value;
  // The value is read with a 65536-byte cap, and an empty file reads as nothing remembered.
  if (!ReadSmallFile(folder_ + "/" + name, kMaxValueBytes, &value) || value.empty())
    return std::nullopt;
  return value;
}

}  // namespace zarn::filter
