// The process's heap as the system sees it. Threads of a long-lived process each keep freed
// memory in their allocator's arenas; after a large job that memory would stay resident until
// the next one, and add to its peak.
#pragma once

namespace zarn::platform {

// Gives the memory the process has freed back to the system where the allocator can. Any
// thread; takes a moment in proportion to the heap, so call it between jobs, not inside them.
void ReturnFreedMemory();

}  // namespace zarn::platform
