/*
 * Starts a program detached through a double fork and reports whether its exec worked, and checks
 * that a program and every folder above it can be changed only by root. LaunchDetached waits only
 * for the short-lived middle child; the grandchild runs on unwaited. A close-on-exec pipe carries
 * a failed exec's errno back, while a successful exec closes it empty.
 */
#include "platform/process_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform {

bool LaunchDetached(const std::vector<std::string>& argv) {
  // Only absolute paths are taken, since execv does not search PATH.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  // Opened before fork so the grandchild can dup2 it onto its standard streams.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    // The middle child exits at once, so the parent's waitpid returns promptly and the grandchild
    // is not a session leader.
    if (fork() != 0) _exit(0);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execv(args[0], args.data());
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  // The parent's write end must close, or read would never see end of file.
  close(report[1]);
  if (null_fd >= 0) close(null_fd);
  if (child < 0) {
    close(report[0]);
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // A read of 0 bytes is end of file: the exec closed the write end without reporting an error.
  return got == 0;
}

bool IsProtectedRootProgram(const std::string& posix_path) {
  if (posix_path.empty() || posix_path[0] != '/') return false;
  struct stat st {};
  if (lstat(posix_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0 || (st.st_mode & 0111) == 0)
    return false;
  // "/usr/bin/tool" gives "/usr/bin"; "/tool" gives "", which stands for "/".
  std::string folder = posix_path.substr(0, posix_path.rfind('/'));
  while (true) {
    const std::string path = folder.empty() ? "/" : folder;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    // A folder that group or others can write passes only with the sticky bit, which keeps others
    // from removing or renaming root's entries.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (folder.empty()) return true;
    // Each pass climbs one level, for example "/usr" to "", so the loop ends after checking "/".
    folder = folder.substr(0, folder.rfind('/'));
  }
}

}  // namespace zarn::platform
