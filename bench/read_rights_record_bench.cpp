// What the engine's record of who could read each version costs a backup run: one batch of 50
// files recorded before the server's commit and confirmed after (two transactions, the first on
// the sender's way to the commit, each on a connection kept for the run, as the sender and its
// commit thread keep theirs), the prune at the end of a run (of the paths it recorded, and of
// every path as after a manifest taken anew or a week), and the look-up of one version when a
// member asks for a restore, over a record of 10,000 and 1,000,000 versions (one per file,
// 1,000 files a folder). The record lives on the disk of the temporary root.
//
// The yardstick: the whole preparation of one small file (2 KiB, opened by the walk from "/",
// read, enciphered, dispersed into twelve fragment files), which every version recorded had.
// The record's cost per file is the batch's time over its 50 files.
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <memory>
#include <string>
#include <vector>

#include "brivane/file_preparation.h"
#include "brivane/prepared_file.h"
#include "brivane/read_rights_record.h"
#include "core/erasure_coder.h"
#include "core/manifest.h"
#include "platform/file_system.h"
#include "platform/last_input.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"

namespace {

constexpr size_t kBatchFiles = 50;
constexpr size_t kSmallFile = 2048;

std::string FilePath(int64_t i) {
  return "C:\\home\\alice\\docs\\folder" + std::to_string(i / 1000) + "\\file" +
         std::to_string(i) + ".txt";
}

// A record and a manifest of `versions` files, each with one version.
struct Filled {
  explicit Filled(int64_t versions) {
    zarn::ReadRightsRecord record;
    std::vector<zarn::VersionRead> reads;
    for (int64_t i = 0; i < versions; ++i) {
      reads.push_back({FilePath(i), zarn::ReadRights{1000, 1000, 0644, true}, 8, 1});
      manifest.AddVersion(reads.back().path, zarn::FileVersion(100, 1, 1, 8, -1, "d", 8, 0));
      if (reads.size() == 10000 || i + 1 == versions) {
        record.RecordPending(100, reads);
        record.Confirm(100, reads);
        reads.clear();
      }
    }
  }
  zarn::testing::TempDataFolder data;
  zarn::Manifest manifest;
};

void BM_RecordBatch(benchmark::State& state) {
  Filled filled(state.range(0));
  zarn::ReadRightsRecord record;
  uint32_t time = 200;
  int64_t next = state.range(0);
  for (auto _ : state) {
    std::vector<zarn::VersionRead> reads;
    for (size_t i = 0; i < kBatchFiles; ++i) {
      reads.push_back({FilePath(next++), zarn::ReadRights{1000, 1000, 0644, true}, 8, 1});
    }
    benchmark::DoNotOptimize(record.RecordPending(time, reads) && record.Confirm(time, reads));
    ++time;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatchFiles));
}
BENCHMARK(BM_RecordBatch)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The sweep over every path: after a manifest was taken anew, and once a week.
void BM_PruneEveryPath(benchmark::State& state) {
  Filled filled(state.range(0));
  zarn::ReadRightsRecord record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.Prune(filled.manifest, /*every_path=*/true, 0));
  }
}
BENCHMARK(BM_PruneEveryPath)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A run's prune: the paths of the batch it recorded.
void BM_PruneAfterBatch(benchmark::State& state) {
  Filled filled(state.range(0));
  zarn::ReadRightsRecord record;
  record.Prune(filled.manifest, /*every_path=*/true, 0);
  uint32_t time = 200;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<zarn::VersionRead> reads;
    for (size_t i = 0; i < kBatchFiles; ++i) {
      reads.push_back({FilePath(static_cast<int64_t>(i) * 997 % state.range(0)),
                       zarn::ReadRights{1000, 1000, 0644, true}, 8, 1});
    }
    record.RecordPending(time, reads);
    record.Confirm(time, reads);
    ++time;
    state.ResumeTiming();
    benchmark::DoNotOptimize(record.Prune(filled.manifest, /*every_path=*/false, 0));
  }
}
BENCHMARK(BM_PruneAfterBatch)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& state) {
  Filled filled(state.range(0));
  zarn::ReadRightsRecord record;
  int64_t i = 0;
  for (auto _ : state) {
    zarn::RecordedVersions found;
    benchmark::DoNotOptimize(record.Find(FilePath(i++ % state.range(0)), 100, &found));
  }
}
BENCHMARK(BM_Find)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_PrepareSmallFile(benchmark::State& state) {
  zarn::testing::TempDataFolder installation;
  zarn::platform::FakeLastInput idle(int64_t{3600000});
  zarn::platform::ScopedLastInputOverride use_idle(idle);
  const std::string posix = installation.root().Under("small.txt");
  zarn::testing::WriteFileOrDie(posix, std::string(kSmallFile, 'x'));
  const std::string path = *zarn::platform::ToWindowsPath(posix);
  BF_KEY key;
  static const unsigned char kKey[] = "benchmark data key";
  BF_set_key(&key, sizeof kKey - 1, kKey);
  zarn::DispersalSetupPtr coder = zarn::dispersal_setup_new(9, 3, zarn::kEncoderBlockSize);
  zarn::platform::OpenOptions walked;
  walked.walk_from_root = true;
  for (auto _ : state) {
    std::unique_ptr<zarn::platform::File> file;
    zarn::platform::CurrentFileSystem().Open(path, walked, &file);
    std::optional<zarn::PreparedFile> prepared =
        zarn::PrepareWholeFile(*coder, path, *file, &key, 1, nullptr);
    state.PauseTiming();
    if (!prepared) state.SkipWithError("preparation failed");
    else zarn::RemovePreparedFile(*prepared);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PrepareSmallFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
