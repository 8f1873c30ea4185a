// Captures the process log for the lifetime of the object, so tests can assert exact lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace zarn::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record as "<prefix><text>", the prefix being "Error: ", "Warning: " or none.
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& fragment) const;
  void Clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<LogTarget> previous_;
  int previous_threshold_;
};

}  // namespace zarn::testing
