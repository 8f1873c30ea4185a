// The class factories the module hands out from DllGetClassObject: one makes the context-menu
// object, the other the stub of a class nothing registers. Each factory counts in
// ModuleLockCount while it lives. Used on the thread that obtained it.
#pragma once

#include <cstdint>

#include "brivane_shell/module_lock.h"
#include "platform/com.h"

namespace zarn {

class ClassFactory : public com::IClassFactory {
 public:
  com::HRESULT QueryInterface(const com::GUID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // Null out, no aggregation, then AddRef, QueryInterface, Release on the new object: an
  // unsupported interface leaves no object behind.
  com::HRESULT CreateInstance(com::IUnknown* outer, const com::GUID& iid, void** out) override;
  com::HRESULT LockServer(int32_t lock) override;

 protected:
  ClassFactory() = default;
  virtual ~ClassFactory() = default;
  // A new object with no reference yet, or null when there is no memory.
  virtual com::IUnknown* NewObject() = 0;

 private:
  uint32_t references_ = 0;
  ModuleLock lock_;
};

// A new factory of the class (no reference yet), or null for a class the module does not serve
// or when there is no memory.
ClassFactory* NewClassFactory(const com::GUID& clsid);

// What DllGetClassObject answers: a factory of the class as the interface asked for.
com::HRESULT GetModuleClassObject(const com::GUID& clsid, const com::GUID& iid, void** out);

}  // namespace zarn
