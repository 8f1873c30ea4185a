/*
 * Provides the filter-log lock as one process-wide recursive mutex, and empties the file-id cache
 * either under that lock or directly when the caller already holds it.
 */
#include "core/filter_log_lock.h"

#include <mutex>

#include "core/file_id_cache.h"

namespace zarn {
namespace {

std::recursive_mutex& FilterLogMutex() {
  // Allocated on first use and never freed, so the lock stays usable even while static objects are
  // being destroyed.
  static std::recursive_mutex* mutex = new std::recursive_mutex();
  return *mutex;
}

}  // namespace

void LockFilterLog() { FilterLogMutex().lock(); }

void UnlockFilterLog() { FilterLogMutex().unlock(); }

void ClearFileIdCache(bool take_lock) {
  // Without take_lock the caller must already hold the filter-log lock.
  if (!take_lock) {
    ProcessFileIdCache().Clear();
    return;
  }
  FilterLogLockHolder hold;
  ProcessFileIdCache().Clear();
}

}  // namespace zarn
