#include "platform/process_memory.h"

#include <malloc.h>

namespace zarn::platform {

namespace {

// Two rather than one: the preparer's workers and the sender allocate at once, and a single
// arena would have them wait on its lock.
constexpr int kAllocatorArenas = 2;

}  // namespace

void KeepFewAllocatorArenas() { mallopt(M_ARENA_MAX, kAllocatorArenas); }

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace zarn::platform
