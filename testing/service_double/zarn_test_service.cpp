// zarn_test_service: a service host for tests of the service manager's callers. It runs the
// service dispatcher like zarnsvc, with start and stop times the test chooses:
//   zarn_test_service [--start-ms N] [--stop-ms N]
// --start-ms: how long it reports start pending before running (default 0);
// --stop-ms: how long it reports stop pending after the stop control before stopped (default 0).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service_control.h"

namespace {

using zarn::platform::ServiceState;
using zarn::platform::ServiceStatus;

ServiceStatus Status(ServiceState state) {
  ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = state == ServiceState::kRunning ? zarn::platform::kServiceAcceptStop : 0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long start_ms = 0, stop_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--start-ms") start_ms = std::atol(argv[i + 1]);
    if (name == "--stop-ms") stop_ms = std::atol(argv[i + 1]);
  }
  const char* service = std::getenv("ZARN_SERVICE_NAME");
  if (!service) return 2;
  const std::string name = service;
  std::mutex lock;
  std::condition_variable stop_asked;
  bool stopping = false;
  const int rc = zarn::platform::RunServiceDispatcher(name, [&](int, char**) {
    zarn::platform::RegisterServiceControlHandler(name, [&](uint32_t control) {
      if (control != zarn::platform::kServiceControlStop) return;
      std::lock_guard<std::mutex> hold(lock);
      stopping = true;
      stop_asked.notify_all();
    });
    zarn::platform::ReportServiceStatus(Status(ServiceState::kStartPending));
    std::this_thread::sleep_for(std::chrono::milliseconds(start_ms));
    zarn::platform::ReportServiceStatus(Status(ServiceState::kRunning));
    std::unique_lock<std::mutex> hold(lock);
    stop_asked.wait(hold, [&] { return stopping; });
    hold.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
    zarn::platform::ReportServiceStatus(Status(ServiceState::kStopped));
  });
  return rc == 0 ? 0 : 1;
}
