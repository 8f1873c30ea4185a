// The exports of the zarnbackup library: the entry the service host calls, and the load-time
// hook that records the library's own handle.
#include <dlfcn.h>

#include <cstdint>

#include "brivane/service_entry.h"
#include "platform/process_memory.h"

#define ZARN_EXPORT extern "C" __attribute__((visibility("default")))

ZARN_EXPORT int DllWinMain(void* window, void* instance, const char* command_line, int show) {
  (void)window;
  (void)instance;
  (void)show;
  zarn::platform::KeepFewAllocatorArenas();
  return zarn::RunEntry(command_line, zarn::DefaultEntryActions());
}

ZARN_EXPORT int DllMain(void* instance, uint32_t reason, void* reserved) {
  (void)reason;
  (void)reserved;
  zarn::SetModuleHandle(instance);
  return 1;
}

namespace {

constexpr uint32_t kProcessAttach = 1;

__attribute__((constructor)) void OnLibraryLoad() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OnLibraryLoad), &info) != 0) {
    DllMain(info.dli_fbase, kProcessAttach, nullptr);
  }
}

}  // namespace
