// Fragment upload over TLS on loopback to the reference server: the rate SendPreparedFile
// reaches with the throttle off, and how closely the throttle holds a configured rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "brivane/backup_commands.h"
#include "brivane/server_connection.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/result_codes.h"
#include "engine_support/prepared_file_maker.h"
#include "engine_support/reference_server_rig.h"
#include "support/temp_root.h"

namespace {

using namespace zarn;

struct Rig {
  zarn::testing::TempRoot root;
  zarn::testing::ReferenceServerRig server{root.Under("refserver"), /*fixed_time=*/false};
  std::unique_ptr<ServerConnection> connection;
  Manifest manifest;
  int serial = 0;

  Rig() {
    std::string error;
    if (!server.Start(&error)) std::fprintf(stderr, "server: %s\n", error.c_str());
    connection = server.Connect();
  }

  // A fresh content of the given size, encoded into twelve fragment files.
  PreparedFile Make(size_t size) {
    std::string content(size, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(++serial);
    for (size_t i = 0; i < size; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(content.data() + i, &x, std::min<size_t>(8, size - i));
    }
    return zarn::testing::MakePreparedFile("C:\\bench\\file" + std::to_string(serial), content);
  }

  // One "backup" of one file; the fragment bytes sent and the milliseconds the upload took.
  bool Send(const PreparedFile& file, int64_t* bytes, int64_t* upload_ms) {
    PreparedFileArray batch = {file};
    HistoryDetails details;
    details[file.path];
    int64_t files = 0;
    int32_t result = SendBackup(*connection, zarn::testing::kTestUser, zarn::testing::kTestPassword,
                                zarn::testing::kTestMachine, batch, &files, bytes, nullptr, &details,
                                manifest);
    *upload_ms = details[file.path].send_time;
    RemovePreparedFile(file);
    return result == RESULT_OK && files == 1;
  }
};

std::unique_ptr<Rig> the_rig;

Rig& TheRig() {
  if (!the_rig) the_rig = std::make_unique<Rig>();
  return *the_rig;
}

// Throttle off: fragment bytes per second of upload time, and of the whole command.
void BM_SendPreparedFile(benchmark::State& state) {
  Rig& rig = TheRig();
  ScopedUploadLimitOverride unlimited([] { return -1; });
  int64_t total_bytes = 0;
  int64_t total_upload_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PreparedFile file = rig.Make(static_cast<size_t>(state.range(0)));
    state.ResumeTiming();
    int64_t bytes = 0;
    int64_t upload_ms = 0;
    if (!rig.Send(file, &bytes, &upload_ms)) {
      state.SkipWithError("backup command failed");
      return;
    }
    total_bytes += bytes;
    total_upload_ms += upload_ms;
  }
  state.SetBytesProcessed(total_bytes);
  state.counters["upload_MBps"] =
      total_upload_ms > 0 ? static_cast<double>(total_bytes) / 1e3 / total_upload_ms : 0;
}
BENCHMARK(BM_SendPreparedFile)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->Iterations(6);

// Throttle at range(0) bit/s for about 10 s: achieved rate and its deviation in percent.
void BM_ThrottledUpload(benchmark::State& state) {
  Rig& rig = TheRig();
  const int32_t limit = static_cast<int32_t>(state.range(0));
  ScopedUploadLimitOverride fixed([limit] { return limit; });
  // Fragments are 12/9 of the content: 10 s worth of fragment bytes.
  const size_t content = static_cast<size_t>(int64_t{limit} / 8 * 10 * 9 / 12);
  for (auto _ : state) {
    state.PauseTiming();
    PreparedFile file = rig.Make(content);
    state.ResumeTiming();
    int64_t bytes = 0;
    int64_t upload_ms = 0;
    if (!rig.Send(file, &bytes, &upload_ms)) {
      state.SkipWithError("backup command failed");
      return;
    }
    double rate = upload_ms > 0 ? bytes * 8000.0 / upload_ms : 0;
    state.counters["seconds"] = upload_ms / 1000.0;
    state.counters["bits_per_s"] = rate;
    state.counters["deviation_pct"] = (rate - limit) * 100.0 / limit;
  }
}
BENCHMARK(BM_ThrottledUpload)
    ->Arg(0x100000)
    ->Arg(8000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  ScopedLogSuppressor quiet;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_rig.reset();
  return 0;
}
