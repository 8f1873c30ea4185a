/*
 * Logs the request's closing failure total, worded by whether the count stays within the kNamed
 * files the log names.
 */
#include "brivane/restore_failures.h"

#include "core/log.h"

namespace zarn {

void RestoreFailures::LogTotal() const {
  const size_t n = count();
  if (n == 0) return;
  if (n <= kNamed) {
    LogError("%zu files could not be restored; each is named above", n);
  } else {
    LogError("%zu files could not be restored; the first %zu are named above", n, kNamed);
  }
}

}  // namespace zarn
