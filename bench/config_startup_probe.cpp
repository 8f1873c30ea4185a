// config_startup_probe: how long the configuration program takes from its start to the main
// window on a large configuration: 50 backup sets over 200,000 files that the scan cache lists,
// with the stored account logged in through the real engine of config_gui_bench.sh's sandbox.
// Goals: the main window within 2 s, the GUI thread never kept from its loop for more than 50 ms
// (watched until 1.5 s after the main window opened: its first paint included). Then the set
// file list is given 100,000 files and scrolled: only the drawn rows may load their details.
//
//   config_startup_probe SAMPLE_FOLDER    (the account's password is the first line of stdin)
#include <wx/app.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/backup_sets_page.h"
#include "brivane_configuration/config_program.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "engine_session.h"
#include "gui/testing/gui_test.h"
#include "gui/testing/scripted_app.h"
#include "gui/testing/stall_watchdog.h"

namespace zarn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSets = 50;
constexpr int kFilesPerSet = 4000;

constexpr int kSettleMs = 1500;
constexpr size_t kListedFiles = 100'000;

// Runs the event loop for ms.
void Settle(int ms) {
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  testing::WaitFor([&] { return Clock::now() >= until; }, ms + 1000);
}

// The set file list given 100,000 files at once, then scrolled to the middle and the end: how
// long the GUI thread waits and how many rows load their details (only the drawn ones should).
void ShowManyFiles(SetFileListCtrl* list, const std::vector<std::string>& paths) {
  PathSet files(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(std::min(kListedFiles, paths.size())));
  testing::StallWatchdog watchdog;
  watchdog.Start();
  Clock::time_point start = Clock::now();
  list->ShowPaths(files);
  list->Update();
  const double show_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  Settle(500);
  const size_t shown_loaded = list->LoadedRowCount();
  const long rows = list->GetItemCount();
  start = Clock::now();
  for (long row : {rows / 2, rows - 1}) {
    list->EnsureVisible(row);
    list->Update();
    Settle(300);
  }
  const double scroll_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() - 600;
  watchdog.Stop();
  std::printf("set file list: %ld rows shown in %.0f ms with %zu loaded; scrolled to the middle and "
              "the end in %.0f ms with %zu loaded; longest GUI stall %.1f ms\n",
              rows, show_ms, shown_loaded, scroll_ms, list->LoadedRowCount(), watchdog.longest_us() / 1000.0);
}

class ProbeApp : public testing::ScriptedApp {
 protected:
  bool Script() override {
    if (arguments().empty()) return false;
    const std::string sample = arguments()[0];
    const std::string sample_win = demo::WindowsForm(sample);
    std::vector<std::string> names, paths;
    for (int s = 0; s < kSets; ++s) {
      const std::string name = "set" + std::to_string(s);
      names.push_back(name);
      std::filesystem::create_directories(sample + "/" + name);
      for (int f = 0; f < kFilesPerSet; ++f) {
        const std::string file = "/file" + std::to_string(f) + ".txt";
        std::ofstream(sample + "/" + name + file) << "x";
        paths.push_back(sample_win + "\\" + name + "\\file" + std::to_string(f) + ".txt");
      }
    }
    const char* user = std::getenv("ZARN_BENCH_USER");
    if (!demo::WriteBackupSets(demo::SetsOfFolders(sample_win, names)) ||
        ScanCache::Add(&paths, nullptr, ScanKind::kSet) != 0 || !SetAccountUserName(user ? user : "") ||
        !SetAccountPassword(secret()) || !SetEncryptionType(0))
      return false;
    SetConfigured(true);
    SetOptionAutoLogin(true);
    SetSetScanPending(false);
    std::printf("%d sets, %zu files in the scan cache\n", kSets, paths.size());

    // The watchdog starts once the first window is made: what is measured is the GUI thread
    // while the workers load and log in.
    const Clock::time_point start = Clock::now();
    ConfigProgram program;
    const bool started = program.Start();
    const double first_window_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    testing::StallWatchdog watchdog;
    watchdog.Start();
    double step_ms[3] = {-1, -1, -1};
    const bool opened = started && testing::WaitFor([&] {
      for (int i = 0; i < 3; ++i)
        if (step_ms[i] < 0 && program.splash() && program.splash()->step_done(i))
          step_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      return program.main_frame_opened();
    }, 60000);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The main window is built by then; it is painted, and the set list's states come in, while
    // the GUI thread goes on being watched.
    double states_ms = -1;
    if (opened) {
      BackupSetListCtrl* list = program.main_frame()->backup_sets_page()->set_list();
      auto states_known = [&] {
        for (long row = 0; row < list->GetItemCount(); ++row)
          if (list->RowCheckImage(row) == 0) return false;
        return true;
      };
      if (testing::WaitFor(states_known, 30000))
        states_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      Settle(kSettleMs);
    }
    watchdog.Stop();
    std::printf("main window %s after %.0f ms (goal 2000 ms); longest GUI stall %.1f ms over %lld "
                "probes until %d ms after it opened (goal 50 ms)\n",
                opened ? "open" : "NOT open", ms, watchdog.longest_us() / 1000.0,
                static_cast<long long>(watchdog.probes()), kSettleMs);
    std::printf("the splash was made and shown in %.0f ms\n", first_window_ms);
    std::printf("steps done after: configuration %.0f ms, backup sets %.0f ms, login %.0f ms; "
                "every set's check box shown after %.0f ms\n",
                step_ms[0], step_ms[1], step_ms[2], states_ms);
    if (opened) ShowManyFiles(program.main_frame()->backup_sets_page()->file_list(), paths);
    program.Stop();
    return opened;
  }
};

}  // namespace
}  // namespace zarn

wxIMPLEMENT_APP(zarn::ProbeApp);
