// A stand-in for a GUI thread's event queue, for tests and benchmarks of code that posts its
// results to the GUI thread: workers post, the test's thread runs what was posted.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace zarn::testing {

class GuiQueue {
 public:
  // What the code under test is given to post with (any thread).
  std::function<void(std::function<void()>)> Poster() {
    return [this](std::function<void()> call) {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(std::move(call));
    };
  }
  // Runs everything posted so far; the number run.
  int RunPending() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls.swap(calls_);
    }
    for (auto& call : calls) call();
    return static_cast<int>(calls.size());
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> calls_;
};

}  // namespace zarn::testing
