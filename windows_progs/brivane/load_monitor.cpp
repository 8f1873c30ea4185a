#include "brivane/load_monitor.h"

#include <numeric>
#include <optional>

#include "core/worker_thread.h"

namespace zarn {

LoadMonitor::LoadMonitor() : LoadMonitor(platform::NewProcessorLoad()) {}

LoadMonitor::LoadMonitor(std::unique_ptr<platform::ProcessorLoad> sampler)
    : sampler_(std::move(sampler)) {
  Start();
}

// The sampler must be gone before the samples and the lock it uses.
LoadMonitor::~LoadMonitor() { Stop(); }

double LoadMonitor::GetLoadAverage() {
  std::lock_guard<std::mutex> guard(lock_);
  return average_;
}

int LoadMonitor::Run() {
  if (!sampler_ || !sampler_->Start()) return 1;
  while (!ThreadShouldStop()) {
    // A failed reading counts as an idle second rather than leaving a gap in the window.
    samples_.push_back(sampler_->Sample().value_or(0.0));
    while (samples_.size() > kSampleCount) samples_.pop_front();
    double average = 100.0;
    if (samples_.size() == kSampleCount)
      average = std::accumulate(samples_.begin(), samples_.end(), 0.0) / kSampleCount;
    {
      std::lock_guard<std::mutex> guard(lock_);
      average_ = average;
    }
    SleepUnlessStopped(kSampleIntervalMs);
  }
  return 0;
}

}  // namespace zarn
