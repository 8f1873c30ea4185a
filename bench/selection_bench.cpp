// The configuration program's selection model on a home folder of 200,000 files (20 folders of
// 10 sub-folders of 1,000 files, sizes 1 to 8 KiB, extensions .e0 to .e49; warm cache).
//
// BM_SelectHome: IncludeFolder on the home folder until the calculator is idle, while this
//   thread plays the GUI thread: every millisecond GetFileState, GetFilesState (2,000 files) and
//   GetFolderState, every 20 ms ExcludeFile and IncludeFile of a file. "calculator_cpu_ms" is
//   the processor time of the calculator's thread: the wall time on a machine that is not loaded.
//   "gui_p999_ms" and "gui_max_ms": how long those calls took. "exact": 1 when the total equals
//   the tree's files and bytes. On a loaded machine run it with `chrt -f 1` so that other
//   programs do not preempt its threads in the middle of a measured call.
// BM_Pass50Sets: one pass of the synchroniser over the set-file table of 50 sets (each takes
//   one extension: every file is in one set, 25 sets selected) after folders were excluded and
//   included in the file-system tree; the GUI thread's calls as above while the pass runs.
// BM_SaveConfiguration: SaveConfiguration of 50 sets with 20 rules each and 10,000 folder
//   states; BM_SaveSelection the synchroniser's whole save of the same, including the new
//   watched-folder list and its reload by the filter daemon (run in this process).
// BM_FileSystemTree/N: the file-system tree as the synchroniser fills it with N set files (the
//   first N of the home folder, each set included); the time is the filling. "heap_MB" and
//   "bytes_per_node": the heap the tree holds (malloc's bytes in use); "lookup_ns": GetState of
//   a file, over all N.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brivane_configuration/model/save_configuration.h"
#include "brivane_configuration/model/selection_sync.h"
#include "core/black_list.h"
#include "core/configuration_store.h"
#include "core/filter_list.h"
#include "core/install_paths.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "support/gui_queue.h"
#include "support/temp_data_folder.h"
#include "zarnfilter/filter_daemon.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 20;
constexpr int kSubFolders = 10;
constexpr int kFilesPerFolder = 1000;
constexpr int kSets = 50;

std::string Win(const std::string& posix) { return *zarn::platform::ToWindowsPath(posix); }

struct Installation {
  Installation() {
    std::string config = data.root().Under("var/lib/zarn/config");
    fs::create_directories(config);
    fs::create_directories(data.root().Under("var/lib/zarn/system"));
    zarn::platform::WriteRegString(zarn::GetProductKeyPath(), zarn::GetConfigPathValueName(), Win(config));
    fs::create_directories(data.root().Under("tmp"));
    setenv("TEMP", data.root().Under("tmp").c_str(), 1);
    zarn::AcquireBlackList(true);
    home = data.root().Under("home/alice");
    for (int a = 0, n = 0; a < kFolders; ++a) {
      for (int b = 0; b < kSubFolders; ++b) {
        std::string folder = home + "/f" + std::to_string(a) + "/s" + std::to_string(b);
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f, ++n) {
          std::string path = folder + "/file" + std::to_string(f) + ".e" + std::to_string(n % kSets);
          int64_t size = (n * 37) % 8192 + 1;
          { std::ofstream touch(path); }
          fs::resize_file(path, static_cast<uintmax_t>(size));
          files += 1;
          bytes += size;
        }
      }
    }
    // Warm the cache: one listing and status of everything.
    for (const auto& entry : fs::recursive_directory_iterator(home)) (void)entry.symlink_status();
  }
  zarn::testing::TempDataFolder data;
  zarn::platform::FakeUserProfiles profiles{{}};
  zarn::platform::ScopedUserProfilesOverride use_profiles{profiles};
  std::string home;
  int64_t files = 0;
  int64_t bytes = 0;
};

Installation& Install() {
  static Installation installation;
  return installation;
}

int64_t ProcessCpuUs() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

int64_t ThreadCpuUs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1'000'000 + now.tv_nsec / 1000;
}

// How long each GUI-thread call took, in milliseconds. On a loaded machine the longest ones
// include the thread being descheduled, so the 99.9th percentile is reported beside the maximum.
struct GuiWaits {
  std::vector<double> ms;
  void Report(benchmark::State& state) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["gui_calls"] = static_cast<double>(ms.size());
    state.counters["gui_p999_ms"] = ms[ms.size() * 999 / 1000];
    state.counters["gui_max_ms"] = ms.back();
  }
};

// The GUI thread's calls, one round: reads as for painting, and every 20th round a click that
// takes a file out and puts it back.
void GuiRound(zarn::SelectionSync& sync, const std::vector<std::string>& files,
              const zarn::PathSet& some, size_t round, GuiWaits& waits) {
  auto timed = [&waits](auto&& call) {
    auto start = Clock::now();
    call();
    waits.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  };
  const std::string& file = files[round % files.size()];
  timed([&] { benchmark::DoNotOptimize(sync.GetFileState(file)); });
  timed([&] { benchmark::DoNotOptimize(sync.GetFilesState(some)); });
  timed([&] { benchmark::DoNotOptimize(sync.GetFolderState(file)); });
  if (round % 20 == 0) {
    timed([&] { sync.ExcludeFile(file, true); });
    timed([&] { sync.IncludeFile(file, true); });
  }
}

// A synchroniser over the home folder with the given sets, its set files, and a sample of them.
struct Selection {
  explicit Selection(std::vector<zarn::BackupSet> sets) {
    Install();
    zarn::ConfigurationStore::CreateSchema();
    store = std::make_unique<zarn::ConfigurationStore>();
    for (auto& set : sets) store->sets().sets.push_back(std::move(set));
    zarn::SetSetScanPending(true);
    sync = std::make_unique<zarn::SelectionSync>(*store, gui.Poster());
    for (const zarn::BackupSet& set : store->sets().sets) {
      for (const std::string& file : set.GetFiles()) {
        if (files.size() < 4096) files.push_back(file);
      }
    }
    std::sort(files.begin(), files.end());
    some.insert(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(files.size(), 2000)));
    while (!sync->IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  zarn::testing::GuiQueue gui;
  std::unique_ptr<zarn::ConfigurationStore> store;
  std::unique_ptr<zarn::SelectionSync> sync;
  std::vector<std::string> files;
  zarn::PathSet some;
};

zarn::BackupSet ExtensionSet(int i, bool selected) {
  return zarn::BackupSet("Set " + std::to_string(i), {zarn::Rule::FileType(true, {"e" + std::to_string(i)}, 0)},
                         zarn::FolderTree::FromList({{Win(Install().home), zarn::FOLDER_INCLUDED}}, false),
                         selected, true);
}

void BM_SelectHome(benchmark::State& state) {
  std::vector<zarn::BackupSet> sets;
  sets.push_back(ExtensionSet(0, false));  // 4,000 set files for the GUI calls to look at
  Selection selection(std::move(sets));
  zarn::SelectionSync& sync = *selection.sync;
  const std::string home = Win(Install().home);
  GuiWaits waits;
  int64_t worker_cpu_us = 0;
  bool exact = true;
  for (auto _ : state) {
    int64_t process_before = ProcessCpuUs(), thread_before = ThreadCpuUs();
    sync.IncludeFolder(home);
    size_t round = 0;
    do {
      GuiRound(sync, selection.files, selection.some, round++, waits);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a busy user, painting
    } while (!sync.IsIdle());
    worker_cpu_us += (ProcessCpuUs() - process_before) - (ThreadCpuUs() - thread_before);
    int64_t files = 0, bytes = 0;
    sync.GetTotals(&files, &bytes);
    exact = exact && files == Install().files && bytes == Install().bytes;
    state.PauseTiming();
    sync.ExcludeFolder(home, false);
    while (!sync.IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  state.counters["exact"] = exact ? 1 : 0;
  waits.Report(state);
  // What the calculator's thread used: the time on a machine with a core to spare for it.
  state.counters["calculator_cpu_ms"] = static_cast<double>(worker_cpu_us) / 1000.0 / static_cast<double>(state.iterations());
}

void BM_Pass50Sets(benchmark::State& state) {
  std::vector<zarn::BackupSet> sets;
  for (int i = 0; i < kSets; ++i) sets.push_back(ExtensionSet(i, i % 2 == 0));
  Selection selection(std::move(sets));
  zarn::SelectionSync& sync = *selection.sync;
  // Some folders left and some taken whole in the file-system tree, so that the pass has both
  // exclusions and inclusions to record.
  for (int a = 0; a < kFolders; a += 4) sync.ExcludeFolder(Win(Install().home + "/f" + std::to_string(a)), false);
  for (int a = 1; a < kFolders; a += 4) sync.IncludeFolder(Win(Install().home + "/f" + std::to_string(a)));
  while (!sync.IsIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  GuiWaits waits;
  for (auto _ : state) {
    bool ended = false;
    sync.Start([&ended] { ended = true; });
    size_t round = 0;
    while (!ended) {
      GuiRound(sync, selection.files, selection.some, round++, waits);
      selection.gui.RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  waits.Report(state);
  state.counters["set_files"] = static_cast<double>(Install().files);
}

// 50 sets of 20 rules (every kind) and 10,000 folder states in the file-system tree.
zarn::ConfigurationStore& LargeConfiguration() {
  static zarn::ConfigurationStore* store = [] {
    Install();
    zarn::ConfigurationStore::CreateSchema();
    auto* made = new zarn::ConfigurationStore();
    for (int i = 0; i < kSets; ++i) {
      std::vector<zarn::Rule> rules;
      for (int r = 0; r < 20; ++r) {
        switch (r % 5) {
          case 0: rules.push_back(zarn::Rule::FileType(true, {"doc", "txt", "e" + std::to_string(r)}, r)); break;
          case 1: rules.push_back(zarn::Rule::Size(false, zarn::OP_GREATER, 1 << 20, r)); break;
          case 2: rules.push_back(zarn::Rule::DateBetween(true, zarn::RULE_MODIFIED, 1'600'000'000'000, 1'700'000'000'000, r)); break;
          case 3: rules.push_back(zarn::Rule::Name(true, zarn::RULE_FILE_NAME, zarn::OP_STARTS_WITH, {"My File", "report"}, r)); break;
          default: rules.push_back(zarn::Rule::Name(false, zarn::RULE_FOLDER_NAME, zarn::OP_IS, {"tmp"}, r)); break;
        }
      }
      zarn::PathStateList folders = {{"C:\\data\\set" + std::to_string(i), zarn::FOLDER_INCLUDED},
                                     {"C:\\data\\set" + std::to_string(i) + "\\cache", zarn::FOLDER_EXCLUDED}};
      made->sets().sets.emplace_back("Set " + std::to_string(i), rules, zarn::FolderTree::FromList(folders, false),
                                     i % 2 == 0, true);
    }
    for (int i = 0; i < 10000; ++i) {
      made->file_system().SetState("C:\\volume\\d" + std::to_string(i / 100) + "\\f" + std::to_string(i % 100),
                                   i % 3 ? zarn::FOLDER_INCLUDED : zarn::FOLDER_EXCLUDED);
    }
    for (int i = 0; i < 200; ++i) made->sets().exclusions.insert("C:\\data\\set0\\x" + std::to_string(i));
    return made;
  }();
  return *store;
}

void BM_SaveConfiguration(benchmark::State& state) {
  zarn::ConfigurationStore& store = LargeConfiguration();
  size_t rows = 0;
  for (auto _ : state) {
    if (!zarn::SaveConfiguration(store)) state.SkipWithError("save failed");
  }
  rows = store.file_system().ListPathsByState(2, -1).size();
  state.counters["filesystem_rows"] = static_cast<double>(rows);
}

void BM_SaveSelection(benchmark::State& state) {
  zarn::ConfigurationStore& store = LargeConfiguration();
  zarn::SetSetScanPending(false);
  zarn::ScanCache::InvalidateSets();  // no set files: only the save is timed
  // The daemon answers the reload of the watched-folder list as it would the engine's.
  fs::create_directories(zarn::platform::WindowsFolder());
  zarn::filter::FilterDaemon filter(zarn::filter::DefaultFilterDaemonOptions());
  std::string error;
  if (!filter.Start(&error)) {
    state.SkipWithError(("filter daemon: " + error).c_str());
    return;
  }
  if (!zarn::WriteFilterList({Win(Install().home)})) {
    state.SkipWithError("the filter daemon does not take a list");
    return;
  }
  zarn::testing::GuiQueue gui;
  zarn::SelectionSync sync(store, gui.Poster());
  for (auto _ : state) {
    if (!sync.SaveSelection()) state.SkipWithError("save failed");
  }
  filter.Stop();
}

// The home folder's files as Windows paths, folder by folder.
const std::vector<std::string>& HomeFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> made;
    for (int a = 0, n = 0; a < kFolders; ++a) {
      for (int b = 0; b < kSubFolders; ++b) {
        const std::string folder = Win(Install().home + "/f" + std::to_string(a) + "/s" + std::to_string(b));
        for (int f = 0; f < kFilesPerFolder; ++f, ++n)
          made.push_back(folder + "\\file" + std::to_string(f) + ".e" + std::to_string(n % kSets));
      }
    }
    return made;
  }();
  return files;
}

// The heap in use on this thread's arena, large blocks included.
double HeapBytes() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_FileSystemTree(benchmark::State& state) {
  const std::vector<std::string>& files = HomeFiles();
  const size_t n = static_cast<size_t>(state.range(0));
  double heap = 0, nodes = 0, lookup_ns = 0;
  for (auto _ : state) {
    const double before = HeapBytes();
    auto tree = std::make_unique<zarn::FolderTree>(false);
    for (size_t i = 0; i < n; ++i) tree->SetState(files[i], zarn::FOLDER_INCLUDED);
    state.PauseTiming();
    heap = HeapBytes() - before;
    nodes = static_cast<double>(tree->ListPathsByState(0, -1).size());
    auto start = Clock::now();
    size_t included = 0;
    for (size_t i = 0; i < n; ++i) included += tree->GetState(files[i]) == zarn::FOLDER_INCLUDED;
    lookup_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
    if (included != n) state.SkipWithError("a file is not included");
    tree.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = nodes;
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["bytes_per_node"] = heap / nodes;
  state.counters["lookup_ns"] = lookup_ns;
}

BENCHMARK(BM_SelectHome)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Pass50Sets)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SaveConfiguration)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SaveSelection)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FileSystemTree)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
