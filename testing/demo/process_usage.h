// What another process of the end-to-end checks uses, from /proc: processor time and peak
// resident memory, whose high-water mark a step may start afresh (root only).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace zarn::demo {

// Processor seconds (user + system) of a process, -1 when unknown.
double CpuSeconds(pid_t pid);
// Its peak resident memory (VmHWM) in KiB, -1 when unknown.
int64_t PeakResidentKib(pid_t pid);
// Starts the peak afresh from what the process holds now; nothing without the right to.
void ResetPeakResident(pid_t pid);

}  // namespace zarn::demo
