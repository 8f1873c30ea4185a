#include "platform/last_input.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

namespace zarn::platform {
namespace {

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
  if (root_.empty() || root_.back() != '/') root_ += '/';
}

std::optional<int64_t> PosixLastInput::IdleMs() {
  std::optional<int64_t> since_boot = MsSinceBoot();
  if (!since_boot) return std::nullopt;

  int64_t newest = -1;
  std::string folder = root_ + "dev/input";
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat st;
      std::string path = folder + "/" + entry->d_name;
      if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      newest = std::max({newest, Ms(st.st_atim), Ms(st.st_mtim)});
    }
    closedir(dir);
  }
  if (newest < 0) return since_boot;

  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return since_boot;
  int64_t idle = std::max<int64_t>(0, Ms(now) - newest);
  return std::min(idle, *since_boot);
}

FakeLastInput::FakeLastInput(std::optional<int64_t> idle_ms) : idle_ms_(idle_ms.value_or(-1)) {}

std::optional<int64_t> FakeLastInput::IdleMs() {
  int64_t v = idle_ms_.load();
  if (v < 0) return std::nullopt;
  return v;
}

void FakeLastInput::SetIdleMs(std::optional<int64_t> idle_ms) { idle_ms_.store(idle_ms.value_or(-1)); }

LastInput& CurrentLastInput() {
  if (LastInput* l = g_override.load(std::memory_order_acquire)) return *l;
  static PosixLastInput real;
  return real;
}

ScopedLastInputOverride::ScopedLastInputOverride(LastInput& source)
    : previous_(g_override.exchange(&source, std::memory_order_acq_rel)) {}
ScopedLastInputOverride::~ScopedLastInputOverride() {
  g_override.store(previous_, std::memory_order_release);
}

}  // namespace zarn::platform
