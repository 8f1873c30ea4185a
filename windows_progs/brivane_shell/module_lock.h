// ModuleLockCount: what keeps the extension's module loaded. Every live object a host holds
// (class factories, context-menu objects), every open versions dialog with its job, the restore
// progress window, and every result on its way to the GUI thread counts one; the module agrees
// to be unloaded only at 0. Any thread.
#pragma once

#include <cstdint>

namespace zarn {

int32_t ModuleLockCount();
void LockModule();
void UnlockModule();

// One count for the lifetime of the object that holds it.
class ModuleLock {
 public:
  ModuleLock() { LockModule(); }
  ~ModuleLock() { UnlockModule(); }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
};

}  // namespace zarn
