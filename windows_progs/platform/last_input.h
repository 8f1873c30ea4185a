// How long ago the user last gave input (keyboard, mouse, touch). Used to slow the engine down
// while someone works at the computer and to start automatic backups only when nobody does.
//
// LastInput is the interface; the process uses CurrentLastInput(), the POSIX one unless a test
// installed another. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::platform {

class LastInput {
 public:
  virtual ~LastInput() = default;
  // Milliseconds since the last input (0 or more); nullopt when the system cannot tell.
  virtual std::optional<int64_t> IdleMs() = 0;
};

// Input readers (the display server) read the devices in <root>dev/input. The last input is the
// newest of: a read of one of them seen through a watch on that folder (set up at the first call;
// reads are collected at each call, so the answer is as fine-grained as the calls), and the access
// or modification time of the devices. Never more than the time since boot; with no sign of input
// the computer counts as idle since boot. nullopt only when not even that can be read.
// Thread-safe; not copyable (owns the watch).
class PosixLastInput : public LastInput {
 public:
  explicit PosixLastInput(std::string root = "/");
  ~PosixLastInput() override;
  PosixLastInput(const PosixLastInput&) = delete;
  PosixLastInput& operator=(const PosixLastInput&) = delete;
  std::optional<int64_t> IdleMs() override;

 private:
  std::string root_;  // ends with "/"
  std::mutex lock_;
  int watch_fd_ = -1;
  bool watch_tried_ = false;
  int64_t last_read_boot_ms_ = -1;  // when a read was last seen, on the boot clock
};

// A fixed answer for tests; thread-safe.
class FakeLastInput : public LastInput {
 public:
  explicit FakeLastInput(std::optional<int64_t> idle_ms = std::nullopt);
  std::optional<int64_t> IdleMs() override;
  void SetIdleMs(std::optional<int64_t> idle_ms);

 private:
  std::atomic<int64_t> idle_ms_;  // -1: unknown
};

LastInput& CurrentLastInput();

// Installs a source for the lifetime of this object (tests only).
class ScopedLastInputOverride {
 public:
  explicit ScopedLastInputOverride(LastInput& source);
  ~ScopedLastInputOverride();
  ScopedLastInputOverride(const ScopedLastInputOverride&) = delete;
  ScopedLastInputOverride& operator=(const ScopedLastInputOverride&) = delete;

 private:
  LastInput* previous_;
};

}  // namespace zarn::platform
