// Total processor load, from the kernel's processor-time counters (/proc/stat). The load is the
// share of processor time spent busy between two samples, like a rate counter: the first
// Sample after Start covers the time since Start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::platform {

// Processor times summed over all processors, in clock ticks.
struct ProcessorTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// Parses the "cpu " line of /proc/stat text; nullopt when it is missing or malformed.
std::optional<ProcessorTimes> ParseProcessorTimes(std::string_view proc_stat);

// One sampler; not copyable. One thread at a time.
class ProcessorLoad {
 public:
  virtual ~ProcessorLoad() = default;
  // Takes the first reading. False when the counters cannot be read (the caller then has no
  // load figure).
  virtual bool Start() = 0;
  // Percent (0 to 100) of processor time busy since the previous reading; nullopt when the
  // counters cannot be read or no time has passed. A failed sample keeps the previous reading.
  virtual std::optional<double> Sample() = 0;
};

// The sampler over /proc/stat, or over another file of that format (tests).
std::unique_ptr<ProcessorLoad> NewProcessorLoad(std::string stat_path = "/proc/stat");

}  // namespace zarn::platform
