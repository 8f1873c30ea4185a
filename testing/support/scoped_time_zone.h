// Local time in a given zone (a TZ value such as "Europe/Berlin" or "XXX-1") for the object's
// life; the previous zone comes back afterwards. Tests only; set it up before other threads
// read the local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zarn::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_)
      setenv("TZ", previous_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace zarn::testing
