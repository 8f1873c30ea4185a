/*
 * A process-wide atomic counter that LockModule raises and UnlockModule lowers, from any thread.
 */
#include "brivane_shell/module_lock.h"

#include <atomic>

namespace zarn {
namespace {
std::atomic<int32_t> lock_count{0};
}  // namespace

int32_t ModuleLockCount() { return lock_count.load(); }
void LockModule() { lock_count.fetch_add(1); }
void UnlockModule() { lock_count.fetch_sub(1); }

}  // namespace zarn
