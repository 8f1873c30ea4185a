#include "platform/boot_removal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/file_lock.h"
#include "platform/system_root.h"

namespace zarn::platform {
namespace {

constexpr char kListFolder[] = "etc/tmpfiles.d";
constexpr char kListName[] = "zarn-remove-at-boot.conf";

// One path as a quoted field of a tmpfiles line. The field is a glob (so the glob characters
// are escaped), specifiers are expanded in it ("%" is doubled), and inside the quotes a
// backslash escapes the next character.
std::string QuotedField(const std::string& path) {
  std::string glob;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
      glob += '\\';
    glob += c;
    if (c == '%') glob += '%';
  }
  std::string field = "\"";
  for (char c : glob) {
    if (c == '\\' || c == '"') field += '\\';
    field += c;
  }
  return field + "\"";
}

std::string Line(char type, const std::string& path) {
  return std::string(1, type) + " " + QuotedField(path) + " - - - - -";
}

// The path as the booted system sees it, or an errno value.
int PathBelowRoot(std::string path, std::string* seen) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.front() != '/') return EINVAL;
  if (path.size() >= PATH_MAX) return ENAMETOOLONG;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return EINVAL;
  std::stringstream parts(path.substr(1));
  for (std::string part; std::getline(parts, part, '/');)
    if (part.empty() || part == "." || part == "..") return EINVAL;
  const std::string root = SystemRoot();
  if (root != "/") {
    if (path.compare(0, root.size(), root) != 0 || path.size() <= root.size() ||
        path[root.size()] != '/')
      return EINVAL;
    path = path.substr(root.size());
  }
  if (path == "/") return EINVAL;
  *seen = path;
  return 0;
}

int MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return lines;
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Replaces the list with lines, atomically; 0 or an errno value.
int WriteList(const std::string& folder, const std::string& path,
              const std::vector<std::string>& lines) {
  std::string temp = folder + "/." + kListName + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  int error = 0;
  if (fchmod(fd, 0644) != 0 ||
      write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd) != 0)
    error = errno ? errno : EIO;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return error;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

}  // namespace

std::string BootRemovalListPath() {
  return UnderRoot(std::string(kListFolder) + "/" + kListName);
}

int ScheduleRemovalAtBoot(const std::string& posix_path) {
  std::string seen;
  if (int error = PathBelowRoot(posix_path, &seen)) return error;
  const std::string folder = UnderRoot(kListFolder);
  if (int error = MakeFolders(folder)) return error;
  int lock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) return errno;
  // Keeps root's own writers of the list in step. Every user may open the folder and hold its
  // lock: past a short wait the list is written without it (still replaced in one step).
  LockWithin(lock, LOCK_EX);
  const std::string list = BootRemovalListPath();
  const std::string self = Line('r', "/" + std::string(kListFolder) + "/" + kListName);
  const std::string wanted = Line('R', seen);
  std::vector<std::string> lines;
  bool listed = false;
  for (const std::string& line : ReadLines(list)) {
    if (line == self) continue;
    listed = listed || line == wanted;
    lines.push_back(line);
  }
  if (!listed) lines.push_back(wanted);
  lines.push_back(self);
  const int error = WriteList(folder, list, lines);
  close(lock);  // releases the lock
  return error;
}

}  // namespace zarn::platform
