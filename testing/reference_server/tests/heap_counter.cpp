/*
 * Replaces the program's global operator new and the plain and sized operator delete, so each
 * block's usable size is added to one shared atomic total when allocated and taken off when
 * released. After every change the peak is raised by a compare-and-swap loop that only ever stores
 * a larger value. ResetHeapPeak sets the peak back to the current total.
 */
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace zarn::refserver::testing {
namespace {

// Global by nature: operator new is the whole program's.
std::atomic<int64_t> heap_held{0};
std::atomic<int64_t> heap_peak{0};

void CountHeap(int64_t bytes) {
  const int64_t now = heap_held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  int64_t seen = heap_peak.load(std::memory_order_relaxed);
  while (now > seen && !heap_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

int64_t HeapBytesHeld() { return heap_held.load(); }
void ResetHeapPeak() { heap_peak.store(heap_held.load()); }
int64_t HeapPeak() { return heap_peak.load(); }

}  // namespace zarn::refserver::testing

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  zarn::refserver::testing::CountHeap(static_cast<int64_t>(malloc_usable_size(block)));
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  zarn::refserver::testing::CountHeap(-static_cast<int64_t>(malloc_usable_size(block)));
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
