#include "server/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace zarn::refserver {

void ReserveLarge(std::string& buffer, size_t size) {
  buffer.reserve(size);
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (size < 4 * kHugePage) return;
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + size) & ~(kHugePage - 1);
  // Only advice: without it (or without huge pages) the buffer is merely slower to fill.
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace zarn::refserver
