// The filter-log lock: serialises filter-log passes (the updater thread's and the backup
// run's) and keeps them away from the backup run's scans. Process-wide and recursive, so a
// caller that holds it may run a pass that would otherwise take it. Any thread; Lock and
// Unlock pair on one thread.
#pragma once

namespace zarn {

void LockFilterLog();
void UnlockFilterLog();

// Empties the parser's file-id cache; with take_lock, under the filter-log lock.
void ClearFileIdCache(bool take_lock);

// Holds the filter-log lock for its lifetime.
class FilterLogLockHolder {
 public:
  FilterLogLockHolder() { LockFilterLog(); }
  ~FilterLogLockHolder() { UnlockFilterLog(); }
  FilterLogLockHolder(const FilterLogLockHolder&) = delete;
  FilterLogLockHolder& operator=(const FilterLogLockHolder&) = delete;
};

}  // namespace zarn
