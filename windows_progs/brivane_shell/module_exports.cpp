// The exports of the extension's shared library, by name; everything else in it stays hidden.
#include "brivane_shell/shell_module.h"
#include "platform/loaded_module.h"

// extern "C" keeps the names unmangled, so the loader finds each one by its plain name.
#define ZARN_EXPORT extern "C" __attribute__((visibility("default")))

using zarn::com::GUID;
using zarn::com::HRESULT;

ZARN_EXPORT int DllMain(void* module, uint32_t reason, void*) {
  if (reason == zarn::com::DLL_PROCESS_ATTACH) {
    std::optional<std::string> host = zarn::platform::ProgramPath();
    // Returns 0 when the program's path is unknown or attaching fails, which makes the load fail.
    return host && zarn::AttachShellModule(module, *host) ? 1 : 0;
  }
  // Detach and any other reason return 1.
  if (reason == zarn::com::DLL_PROCESS_DETACH) zarn::DetachShellModule();
  return 1;
}

ZARN_EXPORT HRESULT DllCanUnloadNow() { return zarn::ShellModuleCanUnloadNow(); }

ZARN_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** out) {
  return zarn::ShellModuleGetClassObject(clsid, iid, out);
}

ZARN_EXPORT HRESULT DllRegisterServer() { return zarn::ShellModuleRegisterServer(); }

ZARN_EXPORT HRESULT DllUnregisterServer() { return zarn::ShellModuleUnregisterServer(); }
