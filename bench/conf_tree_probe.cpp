// conf_tree_probe: the File System tab's folder tree on large folders, with the real toolkit.
// (1) How long a folder of 10,000 sub-folders takes from the click on its button to its first
// rows shown and to all its children in the tree (listed on a worker): empty sub-folders
// ("wide"), and sub-folders that hold one folder each ("deep"), whose buttons a second worker
// settles. (2) A folder of 200,000 files (20 x 10 folders of
// 1,000) is toggled; until the size calculation is idle a watchdog thread posts a call to the
// GUI thread every 5 ms and waits for it to run: the longest wait is the longest time any GUI
// event waited. Goals: under 300 ms and under 50 ms.
//
//   conf_tree_probe FOLDER    (FOLDER under ZARN_ROOT and outside the system's temporary folder;
//                              conf_tree_probe.sh makes both)
#include <wx/frame.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/folder_tree_ctrl_model.h"
#include "brivane_configuration/model/selection_sync.h"
#include "core/black_list.h"
#include "core/configuration_store.h"
#include "core/install_paths.h"
#include "gui/testing/gui_test.h"
#include "gui/testing/scripted_app.h"
#include "gui/testing/stall_watchdog.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Watchdog = testing::StallWatchdog;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class ProbeApp : public testing::ScriptedApp {
 protected:
  bool Script() override {
    if (arguments().empty()) return false;
    const fs::path top = arguments()[0];
    const fs::path wide = top / "wide";
    const fs::path files = top / "files";
    const fs::path deep = top / "deep";
    if (!fs::exists(deep)) {
      for (int i = 0; i < 10000; ++i) fs::create_directories(deep / ("folder" + std::to_string(i)) / "inner");
    }
    if (!fs::exists(wide)) {
      for (int i = 0; i < 10000; ++i) fs::create_directories(wide / ("folder" + std::to_string(i)));
      for (int a = 0; a < 20; ++a)
        for (int b = 0; b < 10; ++b) {
          const fs::path folder = files / ("f" + std::to_string(a)) / ("g" + std::to_string(b));
          fs::create_directories(folder);
          for (int c = 0; c < 1000; ++c) std::ofstream(folder / ("file" + std::to_string(c) + ".txt")) << "x";
        }
    }
    const std::string config = platform::UnderRoot("var/lib/zarn/config");
    fs::create_directories(config);
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), *platform::ToWindowsPath(config));
    ConfigurationStore::CreateSchema();
    AcquireBlackList(true);
    ConfigurationStore store;
    SelectionSync sync(store, [](std::function<void()> run) { wxTheApp->CallAfter(std::move(run)); });
    testing::WaitFor([&] { return sync.IsIdle(); }, 60000);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "probe", wxDefaultPosition, wxSize(800, 600));
    auto* page = new FileSystemPanel(frame, wxID_ANY, &sync, nullptr);
    frame->Show();
    testing::FlushEvents();
    FolderTreeCtrl* tree = page->tree();

    // Down to the probe's folder, one level at a time.
    const std::string top_win = *platform::ToWindowsPath(top.string());
    wxTreeItemId item;
    for (size_t end = top_win.find('\\');; end = top_win.find('\\', end + 1)) {
      const std::string prefix = end == std::string::npos ? top_win : top_win.substr(0, end == 2 ? 3 : end);
      testing::WaitFor([&] { return !tree->IsListing() && tree->FindItem(prefix).IsOk(); }, 30000);
      item = tree->FindItem(prefix);
      if (!item.IsOk()) return false;
      tree->Expand(item);
      if (end == std::string::npos) break;
    }
    testing::WaitFor([&] { return !tree->IsListing(); }, 30000);
    const wxTreeItemId wide_item = tree->FindItem(*platform::ToWindowsPath(wide.string()));
    const wxTreeItemId files_item = tree->FindItem(*platform::ToWindowsPath(files.string()));
    const wxTreeItemId deep_item = tree->FindItem(*platform::ToWindowsPath(deep.string()));
    if (!wide_item.IsOk() || !files_item.IsOk() || !deep_item.IsOk()) return false;

    {
      const Clock::time_point start = Clock::now();
      const size_t listed = ListSubfolders(*platform::ToWindowsPath(wide.string())).size();
      std::printf("listing 10,000 folders (the worker's part, here on the GUI thread): %zu in %.0f ms\n", listed,
                  MsSince(start));
    }
    auto expand = [&](const wxTreeItemId& node, const char* what) {
      tree->Collapse(node);
      testing::FlushEvents();
      Watchdog watchdog;
      watchdog.Start();
      const Clock::time_point start = Clock::now();
      tree->Expand(node);
      const bool shown = testing::WaitFor(
          [&] { return tree->IsExpanded(node) && tree->GetChildrenCount(node, false) > 0; }, 60000);
      const double first_ms = MsSince(start);
      const bool all = testing::WaitFor(
          [&] { return !tree->IsListing() && tree->GetChildrenCount(node, false) == 10000; }, 60000);
      const double ms = MsSince(start);
      watchdog.Stop();
      std::printf("expand 10,000 %s folders: first rows %s in %.0f ms, all in and settled %s %.0f ms "
                  "(longest GUI wait %.1f ms)\n",
                  what, shown ? "shown" : "NOT SHOWN", first_ms, all ? "after" : "NOT DONE after", ms,
                  watchdog.longest_us() / 1000.0);
      tree->Collapse(node);
      testing::FlushEvents();
    };
    for (int round = 0; round < 3; ++round) expand(wide_item, "empty");
    for (int round = 0; round < 2; ++round) expand(deep_item, "non-empty");
    {
      // Every shown child of the folder changes its picture.
      tree->Expand(wide_item);
      testing::WaitFor([&] { return !tree->IsListing() && tree->GetChildrenCount(wide_item, false) == 10000; }, 60000);
      for (const char* how : {"in", "out"}) {
        const Clock::time_point start = Clock::now();
        tree->ToggleCheckBox(wide_item);
        std::printf("toggle the open folder of 10,000 folders %s: the click's own work %.0f ms\n", how, MsSince(start));
        testing::WaitFor([&] { return sync.IsIdle(); }, 60000);
      }
      tree->Collapse(wide_item);
      testing::FlushEvents();
    }

    tree->Collapse(wide_item);
    testing::FlushEvents();
    Watchdog watchdog;
    watchdog.Start();
    const Clock::time_point start = Clock::now();
    tree->ToggleCheckBox(files_item);
    const double toggle_ms = MsSince(start);
    const bool idle = testing::WaitFor([&] { return sync.IsIdle(); }, 600000);
    const double total_ms = MsSince(start);
    watchdog.Stop();
    int64_t count = 0;
    int64_t bytes = 0;
    sync.GetTotals(&count, &bytes);
    std::printf("toggle 200,000 files: the click's own work %.0f ms; size %s after %.0f ms (%lld files); "
                "%lld probes, longest GUI wait %.1f ms\n",
                toggle_ms, idle ? "computed" : "NOT DONE", total_ms, static_cast<long long>(count),
                static_cast<long long>(watchdog.probes()), watchdog.longest_us() / 1000.0);
    frame->Destroy();
    testing::FlushEvents();
    return idle;
  }
};

}  // namespace
}  // namespace zarn

wxIMPLEMENT_APP(zarn::ProbeApp);
