// How long ago the user last gave input (keyboard, mouse, touch). Used to slow the engine down
// while someone works at the computer and to start automatic backups only when nobody does.
//
// LastInput is the interface; the process uses CurrentLastInput(), the POSIX one unless a test
// installed another. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace zarn::platform {

class LastInput {
 public:
  virtual ~LastInput() = default;
  // Milliseconds since the last input (0 or more); nullopt when the system cannot tell.
  virtual std::optional<int64_t> IdleMs() = 0;
};

// The newest access or modification time of the devices in <root>dev/input (input readers touch
// them), never more than the time since boot; with no such device the computer counts as idle
// since boot. nullopt only when not even the time since boot can be read.
class PosixLastInput : public LastInput {
 public:
  explicit PosixLastInput(std::string root = "/");
  std::optional<int64_t> IdleMs() override;

 private:
  std::string root_;  // ends with "/"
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
