#include "brivane_configuration/model/file_sizes.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/worker_thread.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

// Paths a thread takes at a time: few enough that the threads end together.
constexpr size_t kBatch = 256;

}  // namespace

std::vector<std::optional<int64_t>> ReadFileSizes(const std::vector<std::string>& paths, int helpers) {
  std::vector<std::optional<int64_t>> sizes(paths.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  platform::FileSystem& files = platform::CurrentFileSystem();
  // Reads the next batch; false when none is left.
  auto read_batch = [&] {
    const size_t begin = next.fetch_add(kBatch);
    if (begin >= paths.size()) return false;
    const size_t end = std::min(begin + kBatch, paths.size());
    for (size_t i = begin; i < end; ++i) {
      platform::FileInfo info;
      if (files.Stat(paths[i], true, &info) == 0) sizes[i] = info.size;
    }
    return true;
  };
  // A worker already asked to stop starts no helpers, which could otherwise read every batch
  // before the caller has seen the request.
  if (ThreadShouldStop()) return sizes;
  std::vector<std::thread> threads;
  const size_t wanted = std::min<size_t>(static_cast<size_t>(std::max(helpers, 0)), paths.size() / kBatch);
  for (size_t t = 0; t < wanted; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed) && read_batch()) {
      }
    });
  }
  // The caller reads too, and is the one that sees its own stop request.
  while (read_batch()) {
    if (ThreadShouldStop()) {
      stop = true;
      break;
    }
  }
  for (std::thread& thread : threads) thread.join();
  return sizes;
}

int FileSizeHelpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 2u, 8u)) - 1;
}

}  // namespace zarn
