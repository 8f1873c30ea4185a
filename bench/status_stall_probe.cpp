// status_stall_probe: how long the status program's GUI thread is ever kept from its event loop
// while the status window follows a large backup. It runs the status program against the real
// engine of status_gui_bench.sh's sandbox, starts a backup of the sample folder with the
// window's button, and until the backup ends a watchdog thread posts a call to the GUI thread
// every 5 ms and waits for it to run: the longest wait is the longest stall. Goal: under 50 ms.
//
//   status_stall_probe SAMPLE_FOLDER        (the account's password is the first line of stdin)
#include <wx/app.h>
#include <wx/button.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "brivane_status/progress_panel.h"
#include "brivane_status/status_frame.h"
#include "brivane_status/status_program.h"
#include "core/parameters.h"
#include "engine_session.h"
#include "gui/testing/gui_test.h"
#include "gui/testing/scripted_app.h"
#include "gui/testing/stall_watchdog.h"
#include "gui/wx_support.h"

namespace zarn {
namespace {

using Clock = std::chrono::steady_clock;

class ProbeApp : public testing::ScriptedApp {
 protected:
  bool Script() override {
    if (arguments().empty()) return false;
    const std::string sample = arguments()[0];
    const char* user = std::getenv("ZARN_BENCH_USER");
    if (!demo::ConfigureEngine(user ? user : "", secret(), demo::WindowsForm(sample))) return false;
    program_ = std::make_unique<StatusProgram>(StatusProgram::Options{});
    program_->Start();
    program_->ShowStatusWindow();
    ProgressPanel* p = program_->status_frame()->panel();
    if (!testing::WaitFor([&] { return !p->state().connecting && p->start_button()->IsEnabled(); }, 60000))
      return false;
    if (std::getenv("BENCH_STALL_BASELINE")) {
      // The same probes with the window open and the engine idle: what the machine itself costs.
      testing::StallWatchdog idle;
      idle.Start();
      const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
      testing::WaitFor([&] { return Clock::now() > until; }, 70000);
      idle.Stop();
      std::printf("baseline: window open, engine idle, 60 s; %lld probes, longest stall %.1f ms\n",
                  static_cast<long long>(idle.probes()), idle.longest_us() / 1000.0);
    }
    const Clock::time_point start = Clock::now();
    int64_t sent_bytes = 0;
    testing::ClickOn(p->start_button());
    // BENCH_STALL_SECONDS bounds the measurement: then the run is cancelled from the window.
    const char* limit = std::getenv("BENCH_STALL_SECONDS");
    const int limit_ms = limit ? std::atoi(limit) * 1000 : 1800000;
    bool ran = testing::WaitFor([&] { return p->transfer().backup_running; }, 60000);
    // The probes cover the run, not the simulated click that started it.
    testing::StallWatchdog watchdog;
    watchdog.Start();
    auto ended = [&] {
      sent_bytes = std::max(sent_bytes, p->transfer().sent);
      return !p->transfer().backup_running;
    };
    if (ran && !testing::WaitFor(ended, limit_ms)) {
      // The Cancel button's own event: no simulated input inside the measurement.
      wxCommandEvent cancel(wxEVT_BUTTON, ProgressPanel::kStartId);
      cancel.SetEventObject(p->start_button());
      p->start_button()->GetEventHandler()->ProcessEvent(cancel);
      ran = testing::WaitFor(ended, 120000);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    watchdog.Stop();
    std::printf("backup %s after %.1f s (result %d, %.0f MiB sent); %lld probes of the GUI "
                "thread, longest stall %.1f ms\n",
                ran ? "ended" : "DID NOT END", seconds, p->state().last_result,
                static_cast<double>(sent_bytes) / 1048576.0,
                static_cast<long long>(watchdog.probes()), watchdog.longest_us() / 1000.0);
    program_->Stop();
    program_.reset();
    testing::FlushEvents();
    return ran;
  }

  std::unique_ptr<StatusProgram> program_;
};

}  // namespace
}  // namespace zarn

wxIMPLEMENT_APP(zarn::ProbeApp);
