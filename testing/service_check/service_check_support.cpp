/*
 * Holds what the checks share: a failure counter, deadlines, the log and backup steps, and
 * MemberProcess. MemberProcess runs this same program as another user, with its input and output
 * piped back. A check builds it, may wait for "ready", then calls Finish, which ends the child by
 * closing its input and gives its output and exit status.
 */
#include "service_check_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "core/result_codes.h"
#include "platform/system_root.h"

namespace zarn::service_check {
namespace {

// Shared by every Expect call in the process; Failures reads it when deciding the exit status.
int failures = 0;

}  // namespace

bool Expect(bool condition, const char* format, ...) {
  if (condition) return true;
  ++failures;
  // Messages longer than 511 characters are cut off by vsnprintf.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  demo::Say("FAILED: %s\n", text);
  return false;
}

int Failures() { return failures; }

demo::Clock::time_point After(int seconds) {
  return demo::Clock::now() + std::chrono::seconds(seconds);
}

// Gives false when the log cannot be read, as well as when the text is absent.
bool LogContains(const std::string& text) {
  demo::Bytes log;
  return demo::ReadFile(platform::DefaultDataFolder() + "/zarn.log", &log) &&
         log.find(text) != std::string::npos;
}

bool BackUp(demo::StatusReader& status, const Options& o, const char* label) {
  const demo::RunReport run = demo::RunBackup(status, o.timeout_s);
  demo::PrintRun(label, run);
  return Expect(run.ended && run.result == RESULT_OK, "%s ended with %" PRId32, label,
                run.result);
}

MemberProcess::MemberProcess(const std::string& user, const std::vector<std::string>& part) {
  const passwd* member = getpwnam(user.c_str());
  // On a missing user or pipe failure, pid_ stays -1, so Finish later does nothing.
  if (!Expect(member != nullptr, "no user %s", user.c_str())) return;
  const uid_t uid = member->pw_uid;
  const gid_t gid = member->pw_gid;
  int in[2], out[2];
  // Not inherited by the member's processes started later: each part sees its input close when
  // this check closes it, however many parts run at once.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    // The groups must be set before setuid, because the child can no longer change them once it
    // drops to the member. Exit 3 marks failure here and 4 a failed exec.
    if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    // Re-executes this same binary; part[0] becomes argv[1] and selects the step.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const std::string& arg : part) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(4);
  }
  // The parent drops its copies of the child's ends, so a closed in_ gives the child end of input
  // and the child's exit gives end of output here.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

bool MemberProcess::WaitReady(demo::Clock::time_point deadline) {
  while (text_.find("ready\n") == std::string::npos && demo::Clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    // Polls in 100 ms slices so the deadline is checked even when the child prints nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    // Zero or an error means the child closed its output before saying "ready".
    if (n <= 0) return false;
    text_.append(buffer, static_cast<size_t>(n));
  }
  return text_.find("ready\n") != std::string::npos;
}

const std::string& MemberProcess::Finish(int* status) {
  if (pid_ <= 0) return text_;
  // Closing the input is the signal to end, for example for the swap step.
  close(in_);
  char buffer[256];
  for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;)
    text_.append(buffer, static_cast<size_t>(n));
  close(out_);
  int wait_status = 0;
  waitpid(pid_, &wait_status, 0);
  // A child killed by a signal reports -1.
  if (status) *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  // Makes a second call, as from the destructor, just return the text.
  pid_ = -1;
  return text_;
}

}  // namespace zarn::service_check
