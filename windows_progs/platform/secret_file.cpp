/*
 * Writes secret files by filling a randomly named staging file in the target's folder and then
 * moving it into place, and reads bounded prefixes of regular files. WriteStagingFile creates the
 * staging file, sets its mode and group, writes it and syncs it. WriteSecretFile then renames it
 * over the target, while CreateSecretFileExclusive links it to the target and removes the staging
 * name either way. Any failure after creation unlinks the staging file.
 */
#include "platform/secret_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace zarn::platform {
namespace {

// For "keys/a.key" this gives "keys", a bare name gives "." and "/a.key" gives "/", so the staging
// path always has a folder part.
std::string FolderOf(const std::string& path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

std::string BaseOf(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Loops because write may store fewer bytes than asked; EINTR retries, while zero or an error
// gives false.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A fully written, synced staging file beside the target; its path, or "" on failure.
std::string WriteStagingFile(const std::string& posix_path, const std::vector<uint8_t>& bytes,
                             uint32_t mode, const std::string& group) {
  std::string folder = FolderOf(posix_path);
  std::random_device rd;
  // Up to 16 random 8-hex-digit suffixes are tried: EEXIST means the name is taken and the next
  // suffix is tried, while any other open error ends at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    std::string staging = folder + "/.zarn" + BaseOf(posix_path) + "." + suffix;
    int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode & 0777));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::string();
    }
    bool ok = true;
    if (!group.empty()) {
      struct group entry;
      struct group* found = nullptr;
      char buffer[4096];
      if (getgrnam_r(group.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        (void)::fchown(fd, static_cast<uid_t>(-1), found->gr_gid);  // best effort
    }
    // Exactly the mode asked for: the umask may have narrowed the group access the caller needs.
    ok = ::fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0;
    ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // close runs even after an earlier failure, and an error from close also counts as failure.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
      ::unlink(staging.c_str());
      return std::string();
    }
    return staging;
  }
  return std::string();
}

}  // namespace

bool WriteSecretFile(const std::string& posix_path, const std::vector<uint8_t>& bytes,
                     uint32_t mode, const std::string& group) {
  std::string staging = WriteStagingFile(posix_path, bytes, mode, group);
  if (staging.empty()) return false;
  if (::rename(staging.c_str(), posix_path.c_str()) != 0) {
    ::unlink(staging.c_str());
    return false;
  }
  return true;
}

bool CreateSecretFileExclusive(const std::string& posix_path, const std::vector<uint8_t>& bytes,
                               uint32_t mode, const std::string& group) {
  std::string staging = WriteStagingFile(posix_path, bytes, mode, group);
  if (staging.empty()) return false;
  // link() refuses an existing name, so a file another process just created is never replaced.
  bool ok = ::link(staging.c_str(), posix_path.c_str()) == 0;
  ::unlink(staging.c_str());
  return ok;
}

std::optional<std::vector<uint8_t>> ReadFilePrefix(const std::string& posix_path, size_t max_bytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO before fstat refuses it. The buffer holds
  // max_bytes and is shrunk to what was read, so a shorter file yields fewer bytes and max_bytes 0
  // yields an empty vector.
  int fd = ::open(posix_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<uint8_t> out(max_bytes);
  size_t done = 0;
  while (done < max_bytes) {
    ssize_t n = ::read(fd, out.data() + done, max_bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

}  // namespace zarn::platform
