/*
 * Turns Linux inotify into the filter's ChangeSource. CreateInotifySource opens a non-blocking,
 * close-on-exec inotify instance and hands it to InotifySource, which owns the descriptor and
 * closes it when destroyed. AddWatch reaches each folder through the given HeldFolders and adds
 * the watch by the held descriptor, so the kernel's watch number becomes the caller's watch id.
 * Wait polls the instance, reads one batch of raw records into a reused buffer and splits it into
 * ChangeEvent values, whose mask bits FlagsOf turns into the filter's own ChangeFlag bits.
 */
#include "zarnfilter/change_source.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/held_folders.h"

namespace zarn::filter {
namespace {

// Besides these bits the kernel always reports IN_IGNORED, IN_Q_OVERFLOW and IN_UNMOUNT, which
// FlagsOf maps as well. IN_ONLYDIR makes a watch on anything but a folder fail, and IN_EXCL_UNLINK
// stops events for a child once it is unlinked.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

// One read takes this much of the queue (some 8,000 events): the more a batch holds, the more
// writes to one file are digested together when the filter falls behind.
constexpr size_t kReadBytes = 256 * 1024;

uint32_t FlagsOf(uint32_t mask) {
  uint32_t flags = 0;
  if (mask & IN_CREATE) flags |= kChangeCreated;
  if (mask & IN_MODIFY) flags |= kChangeModified;
  if (mask & IN_CLOSE_WRITE) flags |= kChangeClosedWrite;
  if (mask & IN_DELETE) flags |= kChangeDeleted;
  if (mask & IN_MOVED_FROM) flags |= kChangeMovedFrom;
  if (mask & IN_MOVED_TO) flags |= kChangeMovedTo;
  // Any of the three ways a watched folder can go sets kChangeSelfGone. The next two lines say
  // which way it went, and an unmount leaves both of them clear.
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) flags |= kChangeSelfGone;
  if (mask & IN_DELETE_SELF) flags |= kChangeSelfDeleted;
  if (mask & IN_MOVE_SELF) flags |= kChangeSelfMoved;
  if (mask & IN_IGNORED) flags |= kChangeIgnored;
  if (mask & IN_Q_OVERFLOW) flags |= kChangeOverflow;
  if (mask & IN_ISDIR) flags |= kChangeIsFolder;
  return flags;
}

class InotifySource : public ChangeSource {
 public:
  InotifySource(int fd, platform::HeldFolders& folders)
      : fd_(fd), folders_(folders), buffer_(kReadBytes) {}
  ~InotifySource() override { ::close(fd_); }
  InotifySource(const InotifySource&) = delete;
  InotifySource& operator=(const InotifySource&) = delete;

  int AddWatch(const std::string& posix_folder, int* watch) override {
    // The folder is reached as every root program reaches what a user chose, and watched by its
    // descriptor: the path alone would lead the watch through a link a user swapped in.
    platform::FolderRef folder;
    if (int error = folders_.Reach(posix_folder, &folder)) return error;
    const std::string reached = "/proc/self/fd/" + std::to_string(folder->fd());
    int wd = inotify_add_watch(fd_, reached.c_str(), kWatchMask);
    if (wd < 0) return errno;
    *watch = wd;
    return 0;
  }

  void RemoveWatch(int watch) override { inotify_rm_watch(fd_, watch); }

  int Wait(int timeout_ms, std::vector<ChangeEvent>* events) override {
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    // A signal that cuts the wait short counts as a time-out: the result is 0 and no events are
    // appended.
    if (rc < 0) return errno == EINTR ? 0 : errno;
    if (rc == 0) return 0;
    char* buffer = buffer_.data();
    ssize_t got = read(fd_, buffer, buffer_.size());
    // The instance is non-blocking, so a read that finds the queue already empty gives EAGAIN and
    // is treated as no events.
    if (got < 0) return errno == EINTR || errno == EAGAIN ? 0 : errno;
    // Each record is an inotify_event header followed by len name bytes, so the next record starts
    // at the header size plus len. The header is copied out because a record need not be aligned
    // in the buffer, and the loop parses no header that would run past the bytes read.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event header;
      std::memcpy(&header, buffer + at, sizeof(header));
      ChangeEvent event;
      event.watch = header.wd;
      event.flags = FlagsOf(header.mask);
      event.cookie = header.cookie;
      const char* name = buffer + at + sizeof(header);
      if (header.len > 0) event.name.assign(name, strnlen(name, header.len));  // NUL-padded
      events->push_back(std::move(event));
      at += static_cast<ssize_t>(sizeof(inotify_event) + header.len);
    }
    return 0;
  }

 private:
  int fd_;
  platform::HeldFolders& folders_;
  std::vector<char> buffer_;
};

}  // namespace

std::unique_ptr<ChangeSource> CreateInotifySource(int* error, platform::HeldFolders* folders) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  return std::make_unique<InotifySource>(fd, folders ? *folders : platform::UnheldFolders());
}

}  // namespace zarn::filter
