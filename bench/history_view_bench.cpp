// The history window's load and sort over a large history: 10,000 backup runs of 100 files each
// (1,000,000 detail rows) in a temporary state database.
//   BM_LoadHistory: every run with its counts, as the history page loads them (on its worker);
//                   goal, with the first sort: under 300 ms.
//   BM_SortRuns/<column>: one click on a column header of the run list; goal: under 100 ms.
//   BM_LoadAndShowOrder: the load and the page's first sort together (what precedes showing:
//                   the list is virtual and draws only its visible rows).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/history_entry.h"
#include "gui/history_lists_model.h"
#include "gui/history_reader.h"
#include "support/history_seed.h"
#include "support/temp_data_folder.h"

namespace {

constexpr int kRuns = 10000;
constexpr int kFilesPerRun = 100;

void Seed() {
  std::vector<zarn::testing::SeedRun> runs;
  runs.reserve(kRuns);
  const int64_t start = 1'700'000'000;
  for (int r = 0; r < kRuns; ++r) {
    zarn::testing::SeedRun run;
    run.start_s = start + r * 3600;
    run.end_s = run.start_s + 60 + r % 600;
    run.result = r % 17 == 0 ? 10 : 0;
    run.files = kFilesPerRun;
    run.size = int64_t{1024} * (r % 1000 + 1);
    for (int f = 0; f < kFilesPerRun; ++f) {
      zarn::HistoryDetail d;
      d.path = "C:\\home\\ann\\Documents\\folder" + std::to_string(f % 10) + "\\file" + std::to_string(f) + ".txt";
      d.flags = zarn::HISTORY_ENCODED | (f % 7 ? zarn::HISTORY_TRANSFERRED : zarn::HISTORY_FAILED);
      d.patch_size = 100 + f;
      d.file_size = 1000 + f;
      d.send_time = f;
      run.details.push_back(std::move(d));
    }
    runs.push_back(std::move(run));
  }
  zarn::testing::SeedHistory(runs);
}

void BM_LoadHistory(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<zarn::HistoryRow> rows = zarn::LoadHistory(zarn::HistoryFilter::kAll, true, -1);
    if (rows.size() != kRuns) state.SkipWithError("wrong number of runs");
    benchmark::DoNotOptimize(rows.data());
  }
}

void BM_LoadAndShowOrder(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<zarn::HistoryRow> rows = zarn::LoadHistory(zarn::HistoryFilter::kAll, true, -1);
    zarn::ListSort sort(9);
    zarn::SortBackupRows(rows, sort, 0, true);
    benchmark::DoNotOptimize(rows.data());
  }
}

void BM_SortRuns(benchmark::State& state) {
  const std::vector<zarn::HistoryRow> loaded = zarn::LoadHistory(zarn::HistoryFilter::kAll, true, -1);
  const int column = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<zarn::HistoryRow> rows = loaded;
    zarn::ListSort sort(9);
    state.ResumeTiming();
    zarn::SortBackupRows(rows, sort, column, false);
    benchmark::DoNotOptimize(rows.data());
  }
}

BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadAndShowOrder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortRuns)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  zarn::testing::TempDataFolder data;
  std::printf("Seeding %d runs of %d files...\n", kRuns, kFilesPerRun);
  Seed();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
