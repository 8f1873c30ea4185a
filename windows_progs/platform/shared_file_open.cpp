#include "platform/shared_file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int Errno() { return errno ? errno : EIO; }

}  // namespace

int CheckSharedFile(const struct stat& file, const struct stat& folder, FileOwner owner) {
  if (owner == FileOwner::kAnyone) return 0;
  if (S_ISDIR(file.st_mode)) return EISDIR;
  if (!S_ISREG(file.st_mode)) return ENXIO;
  // A second link is a name for someone else's file (a hard link a member made).
  if (file.st_nlink != 1) return EPERM;
  if (file.st_uid == geteuid()) return 0;
  if (owner == FileOwner::kProcessOrGroup && file.st_gid == folder.st_gid) return 0;
  return EPERM;
}

int OpenSharedFile(const std::string& posix_path, int access_flags, FileDisposition disposition,
                   uint32_t create_mode, FileOwner owner, int* fd) {
  if (owner == FileOwner::kAnyone) return EINVAL;
  const size_t cut = posix_path.rfind('/');
  if (cut == std::string::npos || cut + 1 >= posix_path.size()) return EINVAL;
  const std::string folder_path = cut == 0 ? "/" : posix_path.substr(0, cut);
  const std::string name = posix_path.substr(cut + 1);
  Descriptor folder(open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return Errno();
  struct stat folder_info {};
  if (fstat(folder.get(), &folder_info) != 0) return Errno();

  const int flags = access_flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const auto create = [&]() { return openat(folder.get(), name.c_str(), flags | O_CREAT | O_EXCL, create_mode); };
  // Each round either ends or removed something under the name; a member racing to plant
  // entries again makes the call fail, never use their entry.
  for (int round = 0; round < 8; ++round) {
    bool created = false;
    int opened = -1;
    if (disposition == FileDisposition::kCreateNew) {
      opened = create();
      created = opened >= 0;
    } else {
      opened = openat(folder.get(), name.c_str(), flags);
      if (opened < 0 && errno == ENOENT && disposition != FileDisposition::kOpenExisting) {
        opened = create();
        if (opened < 0 && errno == EEXIST) continue;  // planted in between: look again
        created = opened >= 0;
      }
    }
    int error = 0;
    if (opened < 0) {
      error = Errno();
    } else {
      struct stat info {};
      error = fstat(opened, &info) != 0 ? Errno() : CheckSharedFile(info, folder_info, owner);
      if (error) close(opened);
    }
    if (error) {
      // A link (ELOOP), a FIFO without reader (ENXIO), a folder (EISDIR) or a file that fails
      // the check is no file of ours: replaced when the call replaces anyway, else refused.
      const bool squatter = error == ELOOP || error == ENXIO || error == EISDIR || error == EPERM;
      if (disposition != FileDisposition::kCreateAlways || !squatter) return error;
      if (unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return error;
      continue;
    }
    Descriptor file(opened);
    if (created && fchmod(file.get(), create_mode & 07777) != 0) return Errno();
    if (!created && disposition == FileDisposition::kCreateAlways && ftruncate(file.get(), 0) != 0)
      return Errno();
    if (fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) return Errno();
    *fd = file.release();
    return 0;
  }
  return EPERM;
}

}  // namespace zarn::platform
