// The size calculator: how many files and bytes the current selection would back up, kept
// current on a thread of its own while the user keeps clicking.
//
// Every change of the selection is queued as a size operation (size_operations.h); the thread
// takes one queued operation per cycle, merges it into its active list (dropping or absorbing
// what a later click makes pointless), and runs at most two steps of 65 items on the first
// active operation. With nothing to do it sleeps up to 200 ms, and a newly queued operation
// wakes it at once.
//
// The totals always equal the count and summed sizes of the counted files (counted_files.h).
//
// Threads: any thread queues and reads the totals; neither ever waits for the calculation (the
// queue lock is held only to push or pop one operation). Only the calculator's thread touches
// the active list, the operations and the counted files. Destruction asks the thread to stop
// and joins it; the thread tests for the stop after every cycle, and a cycle is short.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brivane_configuration/model/counted_files.h"
#include "brivane_configuration/model/size_operations.h"
#include "core/worker_thread.h"

namespace zarn {

class SizeCalculator {
 public:
  static constexpr int kStepBudget = 65;
  static constexpr int kStepsPerCycle = 2;
  static constexpr int64_t kIdleSleepMs = 200;

  // Starts the thread.
  SizeCalculator();
  ~SizeCalculator();
  SizeCalculator(const SizeCalculator&) = delete;
  SizeCalculator& operator=(const SizeCalculator&) = delete;

  // Queue one operation. Any thread; never blocks on the calculation.
  void QueueFolder(const std::string& path, SizeOpMode mode, bool ignore_black_list);
  void QueuePath(const std::string& path, SizeOpMode mode);
  // One QueuePath for each, in order, with one wake-up of the thread for them all.
  void QueuePaths(const std::vector<std::pair<std::string, SizeOpMode>>& paths);
  void QueueSet(const std::unordered_set<std::string>& paths, SizeOpMode mode);

  // Nothing queued and nothing being worked. Any thread.
  bool IsIdle() const { return outstanding_.load(std::memory_order_acquire) == 0; }
  // Any thread.
  SizeTotals GetTotals() const { return counted_.Totals(); }

 private:
  void Queue(std::unique_ptr<SizeOperation> operation);
  void Run();
  void Merge(std::unique_ptr<SizeOperation> operation);
  void Done() { outstanding_.fetch_sub(1, std::memory_order_acq_rel); }
  // The active list's changes, keeping the count of path operations per path.
  void Append(std::unique_ptr<SizeOperation> operation);
  std::list<std::unique_ptr<SizeOperation>>::iterator Remove(
      std::list<std::unique_ptr<SizeOperation>>::iterator it);

  // Operations queued or active; decremented when one finishes or is merged away.
  std::atomic<int64_t> outstanding_{0};
  mutable std::mutex queue_lock_;
  std::deque<std::unique_ptr<SizeOperation>> incoming_;  // guarded by queue_lock_
  // The calculator's thread only.
  std::list<std::unique_ptr<SizeOperation>> active_;
  // How many path operations of each path the active list holds: a click on one file merges
  // without walking a long list.
  std::unordered_map<std::string, int> active_paths_;
  CountedFiles counted_;
  std::unordered_set<std::string> pseudo_mounts_;
  WorkerThread thread_;  // last: stopped before the rest goes
};

}  // namespace zarn
