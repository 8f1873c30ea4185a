// The files of one restore request that failed for good: counted, and the first kNamed of them
// named in the log (each by the line of its failure), so that a request of many files that all
// fail logs a bounded amount whoever asked. The count goes on from one slice of a request to the
// next. Thread-safe: the batches of a request run side by side.
#pragma once

#include <atomic>
#include <cstddef>

namespace zarn {

class RestoreFailures {
 public:
  static constexpr size_t kNamed = 10;

  explicit RestoreFailures(size_t counted = 0) : count_(counted) {}
  RestoreFailures(const RestoreFailures&) = delete;
  RestoreFailures& operator=(const RestoreFailures&) = delete;

  // Counts a file that failed: true while it is among the first kNamed, whose lines are logged.
  bool Count() { return count_.fetch_add(1) < kNamed; }
  // The lines of a file that fails now are not to be logged.
  bool Quiet() const { return count_.load() >= kNamed; }
  size_t count() const { return count_.load(); }
  // At the request's end, when any failed: "<n> files could not be restored; each is named
  // above" ("the first 10 are named above" beyond that).
  void LogTotal() const;

 private:
  std::atomic<size_t> count_;
};

}  // namespace zarn
