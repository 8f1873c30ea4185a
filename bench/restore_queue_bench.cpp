// What a request set aside between its slices costs when it is taken again: RestoreQueue::Take
// of a request of N files (continuing: its start kept, nothing marked resumed), the rows read
// back from the state database in a temporary data folder. Items as the restore pipe carries
// them: paths of about 60 bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/restore_queue.h"
#include "core/sql_database.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

void BM_TakeASetAsideRequest(benchmark::State& state) {
  testing::TempDataFolder data;
  CreateStateDatabase();
  const int64_t files = state.range(0);
  int64_t id = 0;
  {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    db.Begin();
    db.Execute("INSERT INTO restores(request_time, machine_id, machine_alias, encryption_key) "
               "VALUES (1, '', '', '')");
    id = db.GetLastRowId();
    SqlStatement insert = db.Prepare(
        "INSERT INTO restore_files(restore_id, manifest_path, file_size, timestamp, ctime, "
        "attributes, target_path, overwrite) VALUES (?,?,2097152,1700000000,0,32,?,1)");
    for (int64_t i = 0; i < files; ++i) {
      const std::string n = std::to_string(i);
      insert.Bind(1, id);
      insert.Bind(2, "C:\\home\\member\\documents\\projects\\copies\\file-" + n + ".bin");
      insert.Bind(3, "C:\\home\\member\\restored\\projects\\copies\\file-" + n + ".bin");
      insert.Execute();
      insert.Reset();
    }
    db.Commit();
  }
  RestoreItemArray items;
  std::string machine, key;
  for (auto _ : state) {
    RestoreQueue queue;
    if (!queue.Take(id, items, machine, key, /*continuing=*/true) ||
        static_cast<int64_t>(items.size()) != files) {
      state.SkipWithError("the request was not taken whole");
      return;
    }
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_TakeASetAsideRequest)
    ->Arg(6000)
    ->Arg(100000)
    ->Arg(890000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace zarn

BENCHMARK_MAIN();
