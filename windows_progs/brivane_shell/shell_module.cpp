/*
 * Classifies the host at attach and keeps that class and the module handle for the process. Only
 * inside the file manager does it run background work: the manifest refresher and the status
 * listener. That work starts at attach and again whenever a class object is handed out. It stops
 * either at detach or through the two-step stop in ShellModuleCanUnloadNow, which asks first and
 * finishes on a later call. The listener is a function-local static, built on first use, that
 * hands its messages to DeliverToProgressWindow.
 */
#include "brivane_shell/shell_module.h"

#include <cctype>
#include <memory>

#include "brivane_shell/class_factory.h"
#include "brivane_shell/command_sender.h"
#include "brivane_shell/manifest_cache.h"
#include "brivane_shell/menu_bitmaps.h"
#include "brivane_shell/module_lock.h"
#include "brivane_shell/registration.h"
#include "brivane_shell/restore_progress_window.h"
#include "brivane_shell/status_listener.h"
#include "core/log.h"
#include "core/log_file.h"
#include "platform/loaded_module.h"

namespace zarn {

namespace {

// Returned from registration when the module's own path cannot be found.
constexpr long kErrorModNotFound = 126;

// Stays kRefused until an attach accepts the host, and becomes kRefused again at detach.
ShellHost host = ShellHost::kRefused;
void* module_handle = nullptr;

StatusListener& Listener() {
  static StatusListener listener(DeliverToProgressWindow);
  return listener;
}

// Compares only allowed.size() characters, ignoring case. "Explorer.EXE" matches "explorer.exe",
// and so does "explorer.exe.old".
bool SameIgnoringCase(std::string_view name, std::string_view allowed) {
  if (name.size() < allowed.size()) return false;
  for (size_t i = 0; i < allowed.size(); ++i) {
    // The casts to unsigned char keep std::tolower away from negative values, which it does not
    // accept.
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(allowed[i])))
      return false;
  }
  return true;
}

void StartBackgroundThreads() {
  // In a registration tool no thread is ever started.
  if (host != ShellHost::kFileManager) return;
  // Starts the manifest refresher when it is not running.
  GetCachedManifest();
  Listener().Start();
}

}  // namespace

ShellHost ClassifyHost(std::string_view host_path) {
  // Takes the text after the last backslash, or the whole path when there is none.
  const size_t slash = host_path.rfind('\\');
  const std::string_view name =
      slash == std::string_view::npos ? host_path : host_path.substr(slash + 1);
  if (SameIgnoringCase(name, "explorer.exe")) return ShellHost::kFileManager;
  for (std::string_view tool : {"regsvr32.exe", "verclsid.exe", "_RegDLL.tmp"}) {
    if (SameIgnoringCase(name, tool)) return ShellHost::kRegistrationTool;
  }
  return ShellHost::kRefused;
}

bool AttachShellModule(void* module, const std::string& host_path) {
  // Stored before the check, so a refused host leaves host at kRefused and module_handle
  // unchanged.
  host = ClassifyHost(host_path);
  if (host == ShellHost::kRefused) return false;
  module_handle = module;
  if (host == ShellHost::kFileManager) {
    OpenLogFile(LOG_MESSAGE);
    LogInfo("Attaching to %s", host_path.c_str());
    StartBackgroundThreads();
  }
  return true;
}

void DetachShellModule() {
  // Stops only what the file manager started, then clears the state so that CurrentShellHost
  // reports kRefused afterwards.
  if (host == ShellHost::kFileManager) {
    FreeMenuBitmaps();
    ProcessManifestCache().Stop();
    Listener().Stop();
    StopCommandSender();
  }
  module_handle = nullptr;
  host = ShellHost::kRefused;
}

ShellHost CurrentShellHost() { return host; }

com::HRESULT ShellModuleCanUnloadNow() {
  // Live menu objects and progress windows hold module locks, and these keep the module loaded.
  if (ModuleLockCount() != 0) return com::S_FALSE;
  ManifestCache& cache = ProcessManifestCache();
  // Only requests the stop. While either thread still runs the answer is S_FALSE, and a later call
  // finds them ended.
  cache.RequestStop();
  Listener().RequestStop();
  if (!cache.Stopped() || !Listener().Stopped()) return com::S_FALSE;
  // Both threads have ended by now, so these calls only join them.
  cache.Stop();
  Listener().Stop();
  return com::S_OK;
}

com::HRESULT ShellModuleGetClassObject(const com::GUID& clsid, const com::GUID& iid, void** out) {
  com::HRESULT result = GetModuleClassObject(clsid, iid, out);
  // Restarts the threads that a CanUnloadNow stop ended; outside the file manager nothing starts.
  if (com::Succeeded(result)) StartBackgroundThreads();
  return result;
}

com::HRESULT ShellModuleRegisterServer() {
  // Finds the module that contains this very function, so the registered path is this module's
  // own.
  std::optional<std::string> path =
      platform::ModulePathOf(reinterpret_cast<const void*>(&ShellModuleRegisterServer));
  if (!path) return kErrorModNotFound;
  return static_cast<com::HRESULT>(RegisterShellExtension(*path));
}

com::HRESULT ShellModuleUnregisterServer() {
  return static_cast<com::HRESULT>(UnregisterShellExtension());
}

}  // namespace zarn
