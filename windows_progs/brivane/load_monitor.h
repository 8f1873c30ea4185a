// The processor load that automatic backups wait on: a sampler on a task thread of its own
// reads the total processor time once a second and publishes the mean of the last 60 samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/threaded_task.h"
#include "platform/processor_load.h"

namespace zarn {

// Where the scheduler reads the load from; a fake in tests.
class LoadAverageSource {
 public:
  virtual ~LoadAverageSource() = default;
  // Percent, 0 to 100. Any thread.
  virtual double GetLoadAverage() = 0;
};

class LoadMonitor : public ThreadedTask, public LoadAverageSource {
 public:
  static constexpr size_t kSampleCount = 60;
  static constexpr int64_t kSampleIntervalMs = 1000;

  // Starts sampling the processor counters at once.
  LoadMonitor();
  // Starts sampling from the given source instead (tests).
  explicit LoadMonitor(std::unique_ptr<platform::ProcessorLoad> sampler);
  ~LoadMonitor() override;

  // 0.0 until the sampler first publishes, and for good when the counters cannot be read;
  // 100.0 while fewer than kSampleCount samples exist, so a fresh monitor holds back every
  // load-limited backup for its first minute. Any thread.
  double GetLoadAverage() override;

 protected:
  // Returns 1 at once when the counters cannot be opened; otherwise samples until stopped.
  int Run() override;

 private:
  std::unique_ptr<platform::ProcessorLoad> sampler_;
  std::deque<double> samples_;  // task thread only; oldest first
  std::mutex lock_;
  double average_ = 0.0;  // guarded by lock_
};

}  // namespace zarn
