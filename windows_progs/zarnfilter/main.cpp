// zarnfilter: the change-recording filter daemon. Runs in the foreground until SIGTERM or
// SIGINT, then stops in order (the log gets its SHUTDOWN line).
#include <signal.h>

#include <cstdio>
#include <string>

#include "zarnfilter/filter_daemon.h"

int main() {
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zarn::filter::FilterDaemon daemon(zarn::filter::DefaultFilterDaemonOptions());
  std::string error;
  if (!daemon.Start(&error)) {
    std::fprintf(stderr, "zarnfilter: %s\n", error.c_str());
    return 1;
  }
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  daemon.Stop();
  return 0;
}
