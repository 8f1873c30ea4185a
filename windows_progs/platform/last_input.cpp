/*
 * Estimates idle time from two signs of input under <root>dev/input: an inotify watch whose events
 * are drained at each IdleMs call and stamp the latest device read on the boot clock, and the
 * newest access or modification time of the character devices there, compared with the wall clock.
 * The answer is the smaller of the two ages, capped by the time since boot. CurrentLastInput hands
 * out one process-wide PosixLastInput unless a ScopedLastInputOverride has swapped in another
 * source.
 */
#include "platform/last_input.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace zarn::platform {
namespace {

// The boot clock keeps counting while the computer is suspended, so idle time across a suspend
// keeps growing. Example: 12 s and 345,000,000 ns give 12,345 ms.
std::optional<int64_t> MsSinceBoot() {
  struct timespec ts;
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t Ms(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<LastInput*> g_override{nullptr};

}  // namespace

PosixLastInput::PosixLastInput(std::string root) : root_(std::move(root)) {
  // An empty root becomes "/", so root_ + "dev/input" is always a full path.
  if (root_.empty() || root_.back() != '/') root_ += '/';
}

PosixLastInput::~PosixLastInput() {
  if (watch_fd_ >= 0) close(watch_fd_);
}

std::optional<int64_t> PosixLastInput::IdleMs() {
  std::lock_guard<std::mutex> guard(lock_);
  std::optional<int64_t> since_boot = MsSinceBoot();
  if (!since_boot) return std::nullopt;
  const std::string folder = root_ + "dev/input";

  // The watch is set up once: a failed setup is not tried again, and the devices' times are then
  // the only sign of input.
  if (!watch_tried_) {
    watch_tried_ = true;
    // A watch on the folder reports reads of the devices in it; only the folder must be readable.
    watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd_ >= 0 && inotify_add_watch(watch_fd_, folder.c_str(), IN_ACCESS | IN_MODIFY) < 0) {
      close(watch_fd_);
      watch_fd_ = -1;
    }
  }
  if (watch_fd_ >= 0) {
    alignas(struct inotify_event) char buffer[4096];
    bool seen = false;
    for (;;) {
      ssize_t n = read(watch_fd_, buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: all collected
      // Each record is a header followed by len name bytes, and pos steps over both.
      for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + pos);
        // Events without a name concern the folder itself (our own listing below).
        if (event->len > 0 || (event->mask & IN_Q_OVERFLOW)) seen = true;
        pos += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // A read is stamped by the call that collects it, not at the moment it happened.
    if (seen) last_read_boot_ms_ = *since_boot;
  }

  // Counting starts from the time since boot, so with no sign of input the computer is idle since
  // boot. Example: 600,000 ms since boot and a read stamped at 590,000 give 10,000.
  int64_t idle = *since_boot;
  if (last_read_boot_ms_ >= 0) idle = std::min(idle, *since_boot - last_read_boot_ms_);

  int64_t newest = -1;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat st;
      std::string path = folder + "/" + entry->d_name;
      // stat follows links, so links to devices count; subfolders and other non-character entries
      // do not.
      if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      newest = std::max({newest, Ms(st.st_atim), Ms(st.st_mtim)});
    }
    closedir(dir);
  }
  struct timespec now;
  if (newest >= 0 && clock_gettime(CLOCK_REALTIME, &now) == 0)
    idle = std::min(idle, std::max<int64_t>(0, Ms(now) - newest));
  return std::max<int64_t>(0, idle);
}

FakeLastInput::FakeLastInput(std::optional<int64_t> idle_ms) : idle_ms_(idle_ms.value_or(-1)) {}

std::optional<int64_t> FakeLastInput::IdleMs() {
  int64_t v = idle_ms_.load();
  // -1 stands for nullopt, so a negative value given to SetIdleMs also reads back as unknown.
  if (v < 0) return std::nullopt;
  return v;
}

void FakeLastInput::SetIdleMs(std::optional<int64_t> idle_ms) { idle_ms_.store(idle_ms.value_or(-1)); }

LastInput& CurrentLastInput() {
  if (LastInput* l = g_override.load(std::memory_order_acquire)) return *l;
  static PosixLastInput* real = new PosixLastInput;  // never destroyed: threads may ask until exit
  return *real;
}

ScopedLastInputOverride::ScopedLastInputOverride(LastInput& source)
    : previous_(g_override.exchange(&source, std::memory_order_acq_rel)) {}
ScopedLastInputOverride::~ScopedLastInputOverride() {
  g_override.store(previous_, std::memory_order_release);
}

}  // namespace zarn::platform
