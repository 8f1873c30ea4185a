// The process's heap as the system sees it. Threads of a long-lived process each keep freed
// memory in their allocator's arenas; after a large job that memory would stay resident until
// the next one, and add to its peak.
#pragma once

namespace zarn::platform {

// Keeps the allocator to few arenas for the whole process. By default every thread that
// allocates at once gets an arena of its own, and each keeps the pages its freed blocks
// leave: a run over many files then holds about twice its live heap. Call it first, before
// the process starts any thread.
void KeepFewAllocatorArenas();

// Gives the memory the process has freed back to the system where the allocator can. Any
// thread; takes a moment in proportion to the heap, so call it between jobs, not inside them.
void ReturnFreedMemory();

}  // namespace zarn::platform
