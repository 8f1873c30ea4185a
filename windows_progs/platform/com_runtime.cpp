/*
 * Loads in-process servers named in the registry, each module once per path. GetClassObject reads
 * the class's InProcServer32 default value and loads that module through InprocServer::Load on
 * first use. It then asks the module for the class object, and CreateInstance goes on through that
 * object's class factory. A server gets DllMain's attach on load and its detach when destroyed.
 * FreeUnusedLibraries and the destructor ask DllCanUnloadNow first, and a server that does not
 * answer S_OK is detached with its module kept loaded.
 */
#include "platform/com_runtime.h"

#include "platform/registry.h"

namespace zarn::platform {

using com::HRESULT;

std::unique_ptr<InprocServer> InprocServer::Load(const std::string& path, std::string* error) {
  std::unique_ptr<LoadedModule> module = LoadedModule::Load(path, error);
  if (!module) return nullptr;
  std::unique_ptr<InprocServer> server(new InprocServer(std::move(module)));
  // Only these three exports are required. A missing register or unregister export shows up later
  // as E_FAIL.
  if (!server->main_ || !server->get_class_object_ || !server->can_unload_now_) {
    if (error) *error = path + " is not an in-process server";
    return nullptr;
  }
  // attached_ is set only after the attach succeeds, so a refused module is destroyed without
  // being sent a detach.
  if (!server->main_(server->module_->handle(), com::DLL_PROCESS_ATTACH, nullptr)) {
    if (error) *error = path + " refuses to load into this program";
    return nullptr;
  }
  server->attached_ = true;
  return server;
}

InprocServer::InprocServer(std::unique_ptr<LoadedModule> module) : module_(std::move(module)) {
  main_ = reinterpret_cast<com::DllMainFn>(module_->Find("DllMain"));
  get_class_object_ = reinterpret_cast<com::DllGetClassObjectFn>(module_->Find("DllGetClassObject"));
  can_unload_now_ = reinterpret_cast<com::DllCanUnloadNowFn>(module_->Find("DllCanUnloadNow"));
  register_server_ = reinterpret_cast<com::DllRegisterServerFn>(module_->Find("DllRegisterServer"));
  unregister_server_ =
      reinterpret_cast<com::DllUnregisterServerFn>(module_->Find("DllUnregisterServer"));
}

InprocServer::~InprocServer() {
  if (attached_) main_(module_->handle(), com::DLL_PROCESS_DETACH, nullptr);
}

void InprocServer::DetachAndKeep() {
  if (attached_) main_(module_->handle(), com::DLL_PROCESS_DETACH, nullptr);
  attached_ = false;
  module_->KeepLoaded();  // code of it may still be referenced
}

HRESULT InprocServer::GetClassObject(const com::GUID& clsid, const com::GUID& iid,
                                     void** out) const {
  return get_class_object_(clsid, iid, out);
}

HRESULT InprocServer::CanUnloadNow() const { return can_unload_now_(); }

HRESULT InprocServer::RegisterServer() const {
  return register_server_ ? register_server_() : com::E_FAIL;
}

HRESULT InprocServer::UnregisterServer() const {
  return unregister_server_ ? unregister_server_() : com::E_FAIL;
}

std::string ClassKey(const com::GUID& clsid) { return "HKCR\\CLSID\\" + com::GuidText(clsid); }

ComRuntime::~ComRuntime() {
  for (auto& [path, server] : servers_) {
    // Anything but S_OK, S_FALSE included, counts as still in use.
    if (server->CanUnloadNow() != com::S_OK) server->DetachAndKeep();
  }
  servers_.clear();
}

HRESULT ComRuntime::GetClassObject(const com::GUID& clsid, const com::GUID& iid, void** out,
                                   std::string* error) {
  if (out) *out = nullptr;
  std::optional<std::string> path = ReadRegString(ClassKey(clsid) + "\\InProcServer32", "");
  if (!path || path->empty()) {
    if (error) *error = "class " + com::GuidText(clsid) + " is not registered";
    // An unregistered class and a module that fails to load both return this code. Only the error
    // text tells them apart.
    return com::REGDB_E_CLASSNOTREG;
  }
  // Servers are keyed by module path, so classes registered to one module share a single load.
  auto found = servers_.find(*path);
  if (found == servers_.end()) {
    std::unique_ptr<InprocServer> server = InprocServer::Load(*path, error);
    if (!server) return com::REGDB_E_CLASSNOTREG;
    found = servers_.emplace(*path, std::move(server)).first;
  }
  return found->second->GetClassObject(clsid, iid, out);
}

HRESULT ComRuntime::CreateInstance(const com::GUID& clsid, const com::GUID& iid, void** out,
                                   std::string* error) {
  if (out) *out = nullptr;
  void* factory_pointer = nullptr;
  HRESULT result = GetClassObject(clsid, com::IID_IClassFactory, &factory_pointer, error);
  if (!com::Succeeded(result)) return result;
  auto* factory = static_cast<com::IClassFactory*>(factory_pointer);
  // The null outer asks for no aggregation. The factory's reference is given back whatever the
  // outcome, and *out holds its own reference.
  result = factory->CreateInstance(nullptr, iid, out);
  factory->Release();
  return result;
}

void ComRuntime::FreeUnusedLibraries() {
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (it->second->CanUnloadNow() == com::S_OK) {
      // Erasing destroys the InprocServer, which sends DllMain its detach.
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zarn::platform
