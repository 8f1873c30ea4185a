#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/shared_file_open.h"

namespace zarn::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The prepared report: set once per install, never freed (a crashing thread may be reading it).
struct Prepared {
  CrashReport report;
  long utc_offset_seconds = 0;  // local time minus UTC at install
  std::string log_folder;       // the folder of report.log_path
};

// The log lies in a folder that members may write: never through a link, only a file of ours
// or of the group (see shared_file_open.h), made exclusively when missing.
int OpenLog(const Prepared& p) {
  const char* path = p.report.log_path.c_str();
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) return -1;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0660);
  }
  struct stat file {};
  struct stat folder {};
  if (fstat(fd, &file) != 0 || stat(p.log_folder.c_str(), &folder) != 0 ||
      CheckSharedFile(file, folder, FileOwner::kProcessOrGroup) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A dump is always a new file: whatever is under its name (an earlier dump, or what a member
// put there) is removed first and the dump made exclusively, so nothing is written through it.
int CreateDump(const char* path) {
  unlink(path);
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
}

std::atomic<const Prepared*> g_prepared{nullptr};
std::atomic<bool> g_crashing{false};

// Fixed-size text builder for the handler: no allocation.
class Line {
 public:
  void Add(const char* s) { Add(s, strlen(s)); }
  void Add(const char* s, size_t n) {
    for (size_t i = 0; i < n && used_ < sizeof buf_; ++i) buf_[used_++] = s[i];
  }
  void Add(const std::string& s) { Add(s.data(), s.size()); }
  void Number(uint64_t v, int width = 1, unsigned base = 10) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n) Add(&digits[--n], 1);
  }
  void Signed(int64_t v) {
    if (v < 0) {
      Add("-");
      Number(static_cast<uint64_t>(-v));
    } else {
      Number(static_cast<uint64_t>(v));
    }
  }
  bool WriteTo(int fd) const {
    size_t done = 0;
    while (done < used_) {
      ssize_t n = write(fd, buf_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  char buf_[8192];
  size_t used_ = 0;
};

// "%d%b%Y %H:%M:%S" of Unix time t in the zone given by its offset, by arithmetic alone.
void AddStamp(Line& line, int64_t t) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.Number(static_cast<uint64_t>(day), 2);
  line.Add(kMonths[month - 1]);
  line.Number(static_cast<uint64_t>(year), 4);
  line.Add(" ");
  line.Number(static_cast<uint64_t>(secs / 3600), 2);
  line.Add(":");
  line.Number(static_cast<uint64_t>(secs / 60 % 60), 2);
  line.Add(":");
  line.Number(static_cast<uint64_t>(secs % 60), 2);
}

void AppendLog(const Prepared& p, const std::string& text, int error) {
  if (p.report.log_path.empty()) return;
  int fd = OpenLog(p);
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Line line;
  AddStamp(line, static_cast<int64_t>(now.tv_sec) + p.utc_offset_seconds);
  line.Add(": ");
  line.Add(text);
  if (error >= 0) line.Signed(error);
  line.Add("\n");
  line.WriteTo(fd);
  close(fd);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

void OnCrash(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (g_crashing.exchange(true)) {
    // Another thread is writing the dump; give it time, then end as the signal would.
    timespec wait{5, 0};
    nanosleep(&wait, nullptr);
  } else {
    WriteCrashDump(sig, info ? info->si_addr : nullptr);
  }
  signal(sig, SIG_DFL);
  errno = saved_errno;
  raise(sig);  // delivered with the default action once this handler returns
}

}  // namespace

bool WriteCrashDump(int signal_number, const void* fault_address) {
  const Prepared* p = g_prepared.load(std::memory_order_acquire);
  if (!p) return false;
  int fd = CreateDump(p->report.dump_path.c_str());
  if (fd < 0) {
    AppendLog(*p, p->report.create_failed_text, errno);
    return false;
  }
  Line head;
  head.Add(p->report.notice);
  head.Add("\n\nSignal ");
  head.Number(static_cast<uint64_t>(signal_number));
  head.Add(" (");
  head.Add(SignalName(signal_number));
  head.Add(") at address 0x");
  head.Number(reinterpret_cast<uintptr_t>(fault_address), 1, 16);
  head.Add(", process ");
  head.Number(static_cast<uint64_t>(getpid()));
  head.Add("\nBacktrace:\n");
  bool ok = head.WriteTo(fd);
  int error = ok ? 0 : errno;
  if (ok) {
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    ok = fsync(fd) == 0 || errno == EINVAL;
    if (!ok) error = errno;
  }
  if (close(fd) != 0 && ok && errno != EINTR) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    AppendLog(*p, p->report.save_failed_text, error);
    return false;
  }
  AppendLog(*p, p->report.saved_text, -1);
  Line notice;
  notice.Add(p->report.notice);
  notice.Add("\n");
  notice.WriteTo(STDERR_FILENO);
  return true;
}

bool InstallCrashHandler(const CrashReport& report) {
  auto* prepared = new Prepared{report, 0, {}};
  const size_t cut = report.log_path.rfind('/');
  if (cut != std::string::npos) prepared->log_folder = cut == 0 ? "/" : report.log_path.substr(0, cut);
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) prepared->utc_offset_seconds = local.tm_gmtoff;
  // The first backtrace loads the unwinder (which allocates); later ones in a handler do not.
  void* warm[2];
  backtrace(warm, 2);
  g_prepared.store(prepared, std::memory_order_release);

  static thread_local void* alternate_stack = nullptr;
  if (!alternate_stack) {
    size_t size = 64 * 1024;
    alternate_stack = std::malloc(size);
    if (alternate_stack) {
      stack_t ss{};
      ss.ss_sp = alternate_stack;
      ss.ss_size = size;
      if (sigaltstack(&ss, nullptr) != 0) {
        std::free(alternate_stack);
        alternate_stack = nullptr;
      }
    }
  }
  bool ok = true;
  for (int sig : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = OnCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

}  // namespace zarn::platform
