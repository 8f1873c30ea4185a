/*
 * The module's class factories: GetModuleClassObject checks the class id, makes a factory through
 * NewClassFactory and hands it out as the asked interface, and each factory's CreateInstance
 * builds its object through the subclass's NewObject. Factories and the stub object keep their own
 * reference counts and delete themselves when the count falls to zero.
 */
#include "brivane_shell/class_factory.h"

#include <new>

#include "brivane_shell/registration.h"
#include "brivane_shell/shell_extension.h"

namespace zarn {

using com::HRESULT;

HRESULT ClassFactory::QueryInterface(const com::GUID& iid, void** out) {
  if (!out) return com::E_INVALIDARG;
  *out = nullptr;
  if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
    *out = static_cast<com::IClassFactory*>(this);
    AddRef();
    return com::S_OK;
  }
  return com::E_NOINTERFACE;
}

uint32_t ClassFactory::AddRef() { return ++references_; }

uint32_t ClassFactory::Release() {
  if (--references_ == 0) {
    delete this;
    return 0;
  }
  return references_;
}

HRESULT ClassFactory::CreateInstance(com::IUnknown* outer, const com::GUID& iid, void** out) {
  if (!out) return com::E_INVALIDARG;
  *out = nullptr;
  // An outer object asks for aggregation, which neither class supports.
  if (outer) return com::CLASS_E_NOAGGREGATION;
  com::IUnknown* object = NewObject();
  if (!object) return com::E_OUTOFMEMORY;
  // The new object starts at 0 references: AddRef takes it to 1, a successful QueryInterface to 2,
  // and Release back to 1, held by the caller; a failed QueryInterface leaves 1, so Release
  // reaches 0 and deletes it.
  object->AddRef();
  HRESULT result = object->QueryInterface(iid, out);
  object->Release();
  return result;
}

HRESULT ClassFactory::LockServer(int32_t) { return com::S_OK; }

namespace {

// An object of a class that nothing registers: it answers for IUnknown alone.
class ShellFolderStub final : public com::IUnknown {
 public:
  HRESULT QueryInterface(const com::GUID& iid, void** out) override {
    if (!out) return com::E_INVALIDARG;
    *out = nullptr;
    // Any other interface, IClassFactory included, is refused.
    if (!(iid == com::IID_IUnknown)) return com::E_NOINTERFACE;
    *out = static_cast<com::IUnknown*>(this);
    AddRef();
    return com::S_OK;
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    if (--references_ == 0) {
      delete this;
      return 0;
    }
    return references_;
  }

 private:
  uint32_t references_ = 0;
  ModuleLock lock_;
};

class ShellExtensionFactory final : public ClassFactory {
 protected:
  com::IUnknown* NewObject() override {
    return static_cast<com::IShellExtInit*>(new (std::nothrow) ShellExtension());
  }
};

class ShellFolderStubFactory final : public ClassFactory {
 protected:
  com::IUnknown* NewObject() override { return new (std::nothrow) ShellFolderStub(); }
};

}  // namespace

ClassFactory* NewClassFactory(const com::GUID& clsid) {
  if (clsid == kShellExtensionClsid) return new (std::nothrow) ShellExtensionFactory();
  if (clsid == kShellFolderStubClsid) return new (std::nothrow) ShellFolderStubFactory();
  return nullptr;
}

HRESULT GetModuleClassObject(const com::GUID& clsid, const com::GUID& iid, void** out) {
  if (!out) return com::E_INVALIDARG;
  *out = nullptr;
  // Checked first because NewClassFactory returns null both for an unknown class and for no
  // memory; this keeps the two answers apart.
  if (!(clsid == kShellExtensionClsid) && !(clsid == kShellFolderStubClsid)) {
    return com::CLASS_E_CLASSNOTAVAILABLE;
  }
  ClassFactory* factory = NewClassFactory(clsid);
  if (!factory) return com::E_OUTOFMEMORY;
  // The same AddRef, QueryInterface, Release sequence as CreateInstance, so an unsupported iid
  // deletes the factory.
  factory->AddRef();
  HRESULT result = factory->QueryInterface(iid, out);
  factory->Release();
  return result;
}

}  // namespace zarn
