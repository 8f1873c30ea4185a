// SetStatesWorker: works out what every set's matched files come to, their combined state and the
// count and bytes of those selected (SelectionSync::GetSetsFilesFigures), on a thread of its own,
// so that the set list never looks up a set's files while it paints. Requests carry a generation; while one is being worked
// out, later ones collapse into the latest, which is worked out next. The result goes to the
// deliver function on the worker's thread (it posts it to the GUI thread; it must not touch a
// window). Stopped (stop request and join) when destroyed; create and destroy on one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "brivane_configuration/model/selection_sync.h"
#include "core/worker_thread.h"

namespace zarn {

class SetStatesWorker {
 public:
  using Deliver = std::function<void(uint64_t generation, std::vector<FilesFigures> figures)>;

  // The synchroniser must outlive this object.
  SetStatesWorker(const SelectionSync& sync, Deliver deliver);
  ~SetStatesWorker();
  SetStatesWorker(const SetStatesWorker&) = delete;
  SetStatesWorker& operator=(const SetStatesWorker&) = delete;

  // Asks for the figures of generation (greater than any asked before). Any thread; never
  // blocks.
  void Request(uint64_t generation);

 private:
  void Run();

  const SelectionSync& sync_;
  Deliver deliver_;
  std::atomic<uint64_t> requested_{0};
  WorkerThread worker_;  // last: stopped before the rest goes
};

}  // namespace zarn
