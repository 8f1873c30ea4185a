// The extension module's life in a host: which hosts it agrees to load into, what it starts and
// stops there, and its four exported answers. In a file manager ("explorer.exe") the module logs,
// keeps the manifest cache refreshed and follows the status pipe from attach to detach; in a
// registration tool it only answers the exports. The exports themselves (module_exports.cpp,
// in the shared library alone) forward here. Calls come from the host's GUI thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/com.h"

namespace zarn {

enum class ShellHost { kRefused, kRegistrationTool, kFileManager };

// By the host program's file name (the text after its last "\"), ignoring case and comparing
// only each allowed name's own length: "explorer.exe" is the file manager; "regsvr32.exe",
// "verclsid.exe" and "_RegDLL.tmp" are registration tools; anything else is refused.
ShellHost ClassifyHost(std::string_view host_path);

// The attach: false refuses the host. module is what the loader calls the module.
bool AttachShellModule(void* module, const std::string& host_path);
// The detach: background threads stopped and joined, pictures freed, log closed.
void DetachShellModule();
ShellHost CurrentShellHost();

// DllCanUnloadNow: S_FALSE while ModuleLockCount is not 0. At 0 the background threads are told
// to stop, and S_OK comes once they have ended (S_FALSE until then). Using the module again
// starts them anew.
com::HRESULT ShellModuleCanUnloadNow();
// DllGetClassObject. Also starts the background threads again after a stop.
com::HRESULT ShellModuleGetClassObject(const com::GUID& clsid, const com::GUID& iid, void** out);
// DllRegisterServer / DllUnregisterServer: 0 or the error code of the step that failed.
com::HRESULT ShellModuleRegisterServer();
com::HRESULT ShellModuleUnregisterServer();

}  // namespace zarn
