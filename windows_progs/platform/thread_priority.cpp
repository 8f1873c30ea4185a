#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarn::platform {
namespace {

// From linux/ioprio.h, which the C library does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioNormalLevel = 4;

}  // namespace

bool SetCurrentThreadBackground(bool background) {
  // On Linux both calls address a single thread by its thread id.
  const pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
  const bool niced = setpriority(PRIO_PROCESS, static_cast<id_t>(thread), background ? 19 : 0) == 0;
  const int io_priority = background ? kIoprioClassIdle << kIoprioClassShift
                                     : (kIoprioClassBestEffort << kIoprioClassShift) |
                                           kIoprioNormalLevel;
  const bool io = syscall(SYS_ioprio_set, kIoprioWhoProcess, thread, io_priority) == 0;
  return niced && io;
}

}  // namespace zarn::platform
