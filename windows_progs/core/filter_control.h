// The two calls the filter-log updater makes to the change watcher ("filter") device. The
// device module implements them; tests pass a fake. Implementations serialise their calls
// (the filter-device lock), so any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

class FilterControl {
 public:
  virtual ~FilterControl() = default;

  // The device's status word: 0 while the watcher works, anything else when it does not (a
  // missing device answers 0xfffffffe).
  virtual uint32_t GetFilterStatus() = 0;

  // Tells the watcher to log into new_log (Windows-form, absolute) from now on. True when it
  // took the file; previous is then the log it wrote until now, Windows-form without a
  // leading "\??\", or empty when it had none. False when the device cannot be reached or
  // refused the file.
  virtual bool SwitchFilterLogFile(const std::string& new_log, std::string& previous) = 0;
};

}  // namespace zarn
