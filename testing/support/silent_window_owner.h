// A process of its own that serves one top-level window which never answers a message, as a
// program that hangs (or another user who forges windows) would: for checks of whoever sends
// window messages. Create it before the calling process starts threads of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zarn::testing {

class SilentWindowOwner {
 public:
  // Starts the process, as the user uid when given (the caller must be root), and waits until
  // it serves its window.
  SilentWindowOwner(const std::string& window_class, const std::string& title,
                    std::optional<uint32_t> uid = std::nullopt);
  // Ends the process.
  ~SilentWindowOwner();
  SilentWindowOwner(const SilentWindowOwner&) = delete;
  SilentWindowOwner& operator=(const SilentWindowOwner&) = delete;

  bool serving() const { return serving_; }

 private:
  pid_t pid_ = -1;
  bool serving_ = false;
};

}  // namespace zarn::testing
