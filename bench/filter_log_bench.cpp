// One filter-log pass folding a raw log of 100,000 lines (writes to 2,000 files with some
// creations, truncations and deletions) into a fresh change database.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/change_database.h"
#include "core/file_id_cache.h"
#include "core/filter_log_updater.h"
#include "core/install_paths.h"
#include "core/tests/fake_filter_log_environment.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

constexpr int kLines = 100000;
constexpr int kFiles = 2000;

// Builds the raw log once, outside the timed loop: line i targets file i % 2000, and the tests run
// in order, so CREATE takes precedence. For example, i=0 gives CREATE, i=194 gives TRUNCATE, and
// i=1001 gives DELETE.
std::string MakeRawLog() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  char param[64];
  for (int i = 0; i < kLines; ++i) {
    int file = i % kFiles;
    // The first field rises with i, so every line is distinct and the lines stay in order.
    std::string prefix = std::to_string(133000000000000000LL + i) + "|" + testing::kVolume +
                         "|\\home\\user\\documents\\project\\file" + std::to_string(file) + ".dat|";
    if (i % 50 == 0) {
      lines.push_back(prefix + "CREATE");
    } else if (i % 97 == 0) {
      std::snprintf(param, sizeof param, "00000000-%08X/00000000-%08X", 1 << 20, i % 9000);
      lines.push_back(prefix + "TRUNCATE|" + param);
    } else if (i % 1001 == 0) {
      lines.push_back(prefix + "DELETE");
    } else {
      // The WRITE parameter's first part cycles through 256 multiples of 4096. For example, i=3
      // gives "00000000-00003000/00001000".
      std::snprintf(param, sizeof param, "00000000-%08X/00001000", (i % 256) * 4096);
      lines.push_back(prefix + "WRITE|" + param);
    }
  }
  return testing::RawLog(lines);
}

void BM_FilterLogPass(benchmark::State& state) {
  testing::TempDataFolder data;
  testing::LogCapture quiet;
  testing::FakeFilterLogEnvironment env;
  testing::FakeFilterControl control;
  FilterLogUpdater updater(control, env);
  const std::string raw = MakeRawLog();
  for (auto _ : state) {
    // The database and the file ID cache are cleared untimed, so every pass folds the same log
    // into an empty state.
    state.PauseTiming();
    ClearChangeDatabase();
    ProcessFileIdCache().Clear();
    control.current = FilterLogName(GetDataFilePath(4), 0);
    // The log is rewritten on each iteration because the pass's file is removed after timing.
    testing::WriteFileOrDie(testing::PosixOf(control.current), raw);
    state.ResumeTiming();
    if (updater.UpdateFilterLog(true, nullptr) != 0) state.SkipWithError("pass failed");
    state.PauseTiming();
    std::remove(testing::PosixOf(control.current).c_str());
    state.ResumeTiming();
  }
  state.counters["lines"] = kLines;
  // This counts the changed files left by the final pass only.
  state.counters["changed_files"] = static_cast<double>(GetChangedFiles(INT64_MAX).size());
}
BENCHMARK(BM_FilterLogPass)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zarn

BENCHMARK_MAIN();
