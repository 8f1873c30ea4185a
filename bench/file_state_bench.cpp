// FileStateDb::Synchronize over 100,000 paths, each a single transaction:
// - FirstRun: empty table, 100,000 selected paths not yet on the server (100,000 inserts);
// - SteadyState: 100,000 tracked rows, all selected and live; 1,000 left the selection and
//   1,000 new ones joined (reads every row, writes 2,000).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/file_state_db.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "support/temp_data_folder.h"

namespace {

constexpr int kPaths = 100'000;

std::string Path(int i) {
  char path[96];
  std::snprintf(path, sizeof path, "C:\\home\\user%d\\Documents\\project%03d\\report-%06d.docx",
                i % 7, i % 500, i);
  return path;
}

// Opens its own connection and deletes every row, so each timed Synchronize starts from an empty
// table.
void ClearTable() {
  zarn::SqlDatabase db;
  zarn::OpenStateDatabaseConnection(db);
  db.Execute("DELETE FROM file_states");
}

void BM_SynchronizeFirstRun(benchmark::State& state) {
  zarn::testing::TempDataFolder data;
  zarn::ScopedLogSuppressor quiet;
  zarn::OpenStateDatabase();
  zarn::BackupSetPaths selected;
  for (int i = 0; i < kPaths; ++i) selected.Insert(Path(i));
  zarn::Manifest manifest;
  for (auto _ : state) {
    state.PauseTiming();
    ClearTable();
    // Built only after the table is cleared, and while timing is paused.
    zarn::FileStateDb states;
    state.ResumeTiming();
    if (!states.Synchronize(manifest, selected)) state.SkipWithError("Synchronize failed");
  }
}
BENCHMARK(BM_SynchronizeFirstRun)->Unit(benchmark::kMillisecond);

void BM_SynchronizeSteadyState(benchmark::State& state) {
  zarn::testing::TempDataFolder data;
  zarn::ScopedLogSuppressor quiet;
  zarn::OpenStateDatabase();
  zarn::Manifest manifest;
  zarn::PathList tracked;
  zarn::BackupSetPaths selected;
  for (int i = 0; i < kPaths; ++i) {
    std::string path = Path(i);
    // Every tracked path gets one version in the manifest; indices 0 to 999 stay tracked but are
    // left out of the selection.
    manifest.AddVersion(path, zarn::FileVersion(1, 2, 3, 4, -1, "d", 4, 0));
    tracked.push_back(path);
    if (i >= 1000) selected.Insert(path);
  }
  // Indices 100,000 to 100,999 join the selection with no manifest version and no row.
  for (int i = kPaths; i < kPaths + 1000; ++i) selected.Insert(Path(i));
  for (auto _ : state) {
    state.PauseTiming();
    ClearTable();
    zarn::FileStateDb states;
    // Rebuilt in paused time each iteration, because ClearTable emptied the table.
    states.SetStates(tracked, zarn::FILE_STATE_TRACKED);
    state.ResumeTiming();
    if (!states.Synchronize(manifest, selected)) state.SkipWithError("Synchronize failed");
  }
}
BENCHMARK(BM_SynchronizeSteadyState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
