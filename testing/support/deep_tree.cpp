#include "support/deep_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace zarn::testing {

std::vector<std::string> NamesForLength(const std::string& from, size_t length) {
  if (length < from.size() + 2) throw std::runtime_error("no names make " + from + " longer");
  std::vector<std::string> names;
  size_t size = from.size();
  while (length - size > 201) {
    names.push_back(std::string(200, 'd'));
    size += 201;
  }
  names.push_back(std::string(length - size - 1, 'e'));
  return names;
}

std::string JoinNames(const std::string& from, const std::vector<std::string>& names) {
  std::string path = from;
  for (const std::string& name : names) path += "/" + name;
  return path;
}

int MakeFoldersAt(const std::string& base, const std::vector<std::string>& names) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : names) {
    if (fd < 0) break;
    if (mkdirat(fd, name.c_str(), 0755) == 0) fchmodat(fd, name.c_str(), 0755, 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) throw std::runtime_error("cannot make folders below " + base);
  return fd;
}

void WriteFileAtOrDie(int folder, const std::string& name, const std::string& content) {
  const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written =
      fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (fd >= 0) close(fd);
  if (!written) throw std::runtime_error("cannot write " + name);
}

std::string ReadFileAtOrDie(int folder, const std::string& name) {
  const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + name);
  std::string content;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

}  // namespace zarn::testing
