// The bytes this test program holds through operator new, and the most it has held since a
// reset: lets a test show that memory stays bounded by design, whatever the machine's speed.
// heap_counter.cpp replaces the global operator new and delete of the program it is linked into.
#pragma once

#include <cstdint>

namespace zarn::refserver::testing {

int64_t HeapBytesHeld();
// The high-water mark starts again from what is held now.
void ResetHeapPeak();
int64_t HeapPeak();

}  // namespace zarn::refserver::testing
