/*
 * Reads /proc/<pid>/stat and /proc/<pid>/status as text to report a process's processor seconds
 * and its VmHWM peak, and writes its clear_refs file to restart that peak. Each function opens its
 * file anew and shares no state. A pid of zero or below gives -1, or nothing in the reset.
 */
#include "process_usage.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace zarn::demo {

double CpuSeconds(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so the last ')' is where the fixed
  // fields begin; close + 2 skips ") " and lands on field 3.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields are counted from 3 as proc(5) numbers them: 14 is utime and 15 is stime, both in clock
  // ticks. A short line leaves them at zero.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // For example, 250 ticks at 100 ticks per second gives 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t PeakResidentKib(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 tests only the prefix; atoll skips the spaces after "VmHWM:" and stops
    // at " kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

void ResetPeakResident(pid_t pid) {
  if (pid <= 0) return;
  // The Linux value 5 resets the peak to the current resident size. A failed open or write is
  // ignored.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

}  // namespace zarn::demo
