// The host's side of in-process servers: finding a class's server through the registry
// ("HKCR\CLSID\{class id}\InProcServer32", default value = the module's path), loading it with
// its attach call, getting class objects and instances, and unloading servers that agree
// (DllCanUnloadNow) with their detach call.
//
// One ComRuntime per host, used on one thread (the host's GUI thread, where the servers'
// objects live).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/com.h"
#include "platform/loaded_module.h"

namespace zarn::platform {

// One loaded server module.
class InprocServer {
 public:
  // Loads the module and calls its attach. Null with *error when it does not load, lacks an
  // export, or refuses this host.
  static std::unique_ptr<InprocServer> Load(const std::string& path, std::string* error);
  // Calls the detach, then unloads.
  ~InprocServer();
  InprocServer(const InprocServer&) = delete;
  InprocServer& operator=(const InprocServer&) = delete;

  com::HRESULT GetClassObject(const com::GUID& clsid, const com::GUID& iid, void** out) const;
  com::HRESULT CanUnloadNow() const;
  // The module's registration exports; 0 or a system error code.
  com::HRESULT RegisterServer() const;
  com::HRESULT UnregisterServer() const;
  // Calls the detach but keeps the module loaded for the rest of the process (for a module
  // whose objects may still be in use when the host ends).
  void DetachAndKeep();

  const std::string& path() const { return module_->path(); }

 private:
  explicit InprocServer(std::unique_ptr<LoadedModule> module);
  std::unique_ptr<LoadedModule> module_;
  com::DllMainFn main_ = nullptr;
  com::DllGetClassObjectFn get_class_object_ = nullptr;
  com::DllCanUnloadNowFn can_unload_now_ = nullptr;
  com::DllRegisterServerFn register_server_ = nullptr;
  com::DllUnregisterServerFn unregister_server_ = nullptr;
  bool attached_ = false;
};

// The registry key of a class ("HKCR\CLSID\{...}").
std::string ClassKey(const com::GUID& clsid);

class ComRuntime {
 public:
  ComRuntime() = default;
  // Unloads every server that agrees; the others are detached and kept loaded.
  ~ComRuntime();
  ComRuntime(const ComRuntime&) = delete;
  ComRuntime& operator=(const ComRuntime&) = delete;

  // The class's class object: REGDB_E_CLASSNOTREG when the class has no registered server or
  // its module does not load (*error then says why), else the server's own answer.
  com::HRESULT GetClassObject(const com::GUID& clsid, const com::GUID& iid, void** out,
                              std::string* error = nullptr);
  // A new object of the class through its class factory.
  com::HRESULT CreateInstance(const com::GUID& clsid, const com::GUID& iid, void** out,
                              std::string* error = nullptr);
  // Asks each loaded server whether it can be unloaded and unloads those that agree.
  void FreeUnusedLibraries();
  size_t LoadedServerCount() const { return servers_.size(); }

 private:
  std::map<std::string, std::unique_ptr<InprocServer>> servers_;  // by module path
};

}  // namespace zarn::platform
