/*
 * Works out GetSetsFilesFigures on its own worker whenever a generation newer than the last one
 * handled is requested, and hands the result to deliver on that thread; the destructor's stop
 * request and join end the loop.
 */
#include "brivane_configuration/model/set_states_worker.h"

namespace zarn {

SetStatesWorker::SetStatesWorker(const SelectionSync& sync, Deliver deliver)
    : sync_(sync), deliver_(std::move(deliver)) {
  worker_.Start([this] { Run(); });
}

SetStatesWorker::~SetStatesWorker() {
  worker_.RequestStop();
  worker_.Join();
}

void SetStatesWorker::Request(uint64_t generation) {
  requested_.store(generation);
  worker_.Notify();
}

void SetStatesWorker::Run() {
  uint64_t done = 0;
  while (!ThreadShouldStop()) {
    const uint64_t wanted = requested_.load();
    // Nothing new has been asked for: wait for Request's notification, then look again.
    if (wanted == done) {
      SleepUntilNotified(60000);
      continue;
    }
    std::vector<FilesFigures> figures = sync_.GetSetsFilesFigures();
    // A stop cuts GetSetsFilesFigures short, so its figures may be incomplete and are not
    // delivered.
    if (ThreadShouldStop()) return;
    done = wanted;
    // A newer request came meanwhile: this result would be dropped, work that one out instead.
    if (requested_.load() != wanted) continue;
    deliver_(wanted, std::move(figures));
  }
}

}  // namespace zarn
