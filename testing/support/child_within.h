// Runs a call that might never return in a child process, so that a test of it fails instead of
// hanging the suite, and a call left waiting holds nothing of the test's process.
#pragma once

#include <cstdint>
#include <functional>

namespace zarn::testing {

enum class ChildOutcome { kTrue, kFalse, kCrashed, kTimedOut };

// Forks; the child runs work and ends with its result (an exception or a signal: kCrashed).
// Waits for the child at most timeout_ms of real time (a FakeClock the test installed goes on
// in the child), then kills it.
ChildOutcome RunInChildWithin(int64_t timeout_ms, const std::function<bool()>& work);

}  // namespace zarn::testing
