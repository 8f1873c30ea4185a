// The file-system scan against find(1) over the same tree of files (warm cache), and the scan's
// peak memory. The scan includes its writes to the scan cache (a fresh cache file each run).
// Times are wall-clock (the scan writes on a helper thread). find runs through the shell, so its
// time includes starting two processes: BM_Find/0 (an empty folder) shows that part.
// Trees: 50,000 and 200,000 empty files, 1,000 per folder, two folder levels. The counter
// "peak_rss_mb" is the process's peak resident size after the run: it should not grow from the
// small tree to the large one beyond the cache's own pages. BM_ScanCacheBatches times the cache
// writes alone (second argument 0: batches as listed, each through its own connection; 1: each
// batch sorted first; 2: sorted and all written through one ScanCacheWriter, as the scan does).
// BM_FileSystemRescan scans again over the rows of an earlier scan, as every later scan does.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/black_list.h"
#include "core/configuration_store.h"
#include "core/install_paths.h"
#include "core/scan_cache.h"
#include "platform/registry.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"

namespace {

namespace fs = std::filesystem;

struct Installation {
  Installation() {
    std::string config = data.root().Under("var/lib/zarn/config");
    fs::create_directories(config);
    zarn::platform::WriteRegString(zarn::GetProductKeyPath(), zarn::GetConfigPathValueName(),
                                   *zarn::platform::ToWindowsPath(config));
    // The trees lie below /tmp, which is the system's temporary folder and black-listed.
    fs::create_directories(data.root().Under("tmp"));
    setenv("TEMP", data.root().Under("tmp").c_str(), 1);
    zarn::AcquireBlackList(true);
  }
  zarn::testing::TempDataFolder data;
};

// Removed with its trees when the program ends.
Installation& Install() {
  static Installation installation;
  return installation;
}

// Builds (once per size) a tree of files and gives its POSIX path.
const std::string& Tree(int64_t files) {
  static std::map<int64_t, std::string> trees;
  auto found = trees.find(files);
  if (found != trees.end()) return found->second;
  std::string top = Install().data.root().Under("tree" + std::to_string(files));
  fs::create_directories(top);
  int64_t made = 0;
  for (int a = 0; made < files; ++a) {
    for (int b = 0; b < 10 && made < files; ++b) {
      std::string folder = top + "/d" + std::to_string(a) + "/e" + std::to_string(b);
      fs::create_directories(folder);
      for (int f = 0; f < 1000 && made < files; ++f, ++made)
        std::ofstream(folder + "/file" + std::to_string(f) + ".dat");
    }
  }
  return trees[files] = top;
}

double PeakRssMb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Find(benchmark::State& state) {
  std::string command = "find '" + Tree(state.range(0)) + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.counters["files"] = static_cast<double>(state.range(0));
}

void BM_FileSystemScan(benchmark::State& state) {
  std::string top = *zarn::platform::ToWindowsPath(Tree(state.range(0)));
  size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(zarn::ScanCache::FilePath());
    auto store = std::make_unique<zarn::ConfigurationStore>();
    store->file_system().SetState(top, zarn::FOLDER_INCLUDED);
    state.ResumeTiming();
    store->ScanFileSystem();
    state.PauseTiming();
    {
      zarn::SqlDatabase db;
      db.Open(zarn::ScanCache::FilePath());
      rows = static_cast<size_t>(db.QueryInt("SELECT COUNT(*) FROM fs_contents"));
    }
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_mb"] = PeakRssMb();
}

// A scan over the cache of an earlier scan of the same tree: every path is found present.
void BM_FileSystemRescan(benchmark::State& state) {
  std::string top = *zarn::platform::ToWindowsPath(Tree(state.range(0)));
  fs::remove(zarn::ScanCache::FilePath());
  auto store = std::make_unique<zarn::ConfigurationStore>();
  store->file_system().SetState(top, zarn::FOLDER_INCLUDED);
  store->ScanFileSystem();
  for (auto _ : state) store->ScanFileSystem();
  state.counters["peak_rss_mb"] = PeakRssMb();
}

// The cache writes alone: the same number of paths in the scan's batches.
void BM_ScanCacheBatches(benchmark::State& state) {
  Install();
  std::vector<std::string> batch;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(zarn::ScanCache::FilePath());
    state.ResumeTiming();
    zarn::ScanCacheWriter writer(zarn::ScanKind::kFs);
    auto write = [&] {
      if (state.range(1)) std::sort(batch.begin(), batch.end());
      if (state.range(1) == 2)
        writer.Add(&batch, nullptr);
      else
        zarn::AddCachedFsPaths(batch);
      batch.clear();
    };
    for (int64_t i = 0; i < state.range(0); ++i) {
      batch.push_back("C:\\tmp\\tree\\d" + std::to_string(i / 10000) + "\\e" +
                      std::to_string(i / 1000 % 10) + "\\file" + std::to_string(i % 1000) + ".dat");
      if (batch.size() > 5000) write();
    }
    write();
  }
}

BENCHMARK(BM_ScanCacheBatches)->Args({200000, 0})->Args({200000, 1})->Args({200000, 2})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Find)->Arg(0)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileSystemScan)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FileSystemRescan)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
