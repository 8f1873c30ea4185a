// Whole-file preparation (read, encipher, digest, disperse, write twelve fragments) of a
// 256 MiB file against single-core Blowfish-ECB over the same amount of data, measured in the
// same run (BM_BlowfishEcbSingleCore: our enciphering; BM_LibraryEcbPerBlock: the library's
// call per block). Blowfish is the floor: the "vs_blowfish" counter gives preparation's throughput as a
// fraction of the cipher's alone.
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brivane/encrypt_blocks.h"
#include "brivane/file_preparation.h"
#include "brivane/prepared_file.h"
#include "core/erasure_coder.h"
#include "platform/file_system.h"
#include "platform/last_input.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

constexpr size_t kFileSize = 256u << 20;
constexpr size_t kChunk = 294912;

BF_KEY BenchKey() {
  BF_KEY key;
  static const unsigned char kBytes[] = "benchmark data key";
  BF_set_key(&key, sizeof kBytes - 1, kBytes);
  return key;
}

// Seconds to encipher kFileSize bytes on one core, 288 KiB at a time, in place.
double BlowfishSeconds(const BF_KEY& key, std::vector<uint8_t>& buffer) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t done = 0; done < kFileSize; done += kChunk) {
    size_t length = buffer.size();
    EncryptBlocks(&key, buffer.data(), kChunk, buffer.data(), &length, false);
    benchmark::DoNotOptimize(buffer.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BlowfishEcbSingleCore(benchmark::State& state) {
  const BF_KEY key = BenchKey();
  std::vector<uint8_t> buffer(kChunk + 8, 0x5a);
  for (auto _ : state) {
    size_t length = buffer.size();
    EncryptBlocks(&key, buffer.data(), kChunk, buffer.data(), &length, false);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}
BENCHMARK(BM_BlowfishEcbSingleCore);

// The library's ECB call per 8-byte block, as enciphering was done before the blocks were
// taken several at a time: the reference for BM_BlowfishEcbSingleCore.
void BM_LibraryEcbPerBlock(benchmark::State& state) {
  const BF_KEY key = BenchKey();
  std::vector<uint8_t> buffer(kChunk, 0x5a);
  for (auto _ : state) {
    for (size_t i = 0; i < kChunk; i += 8) {
      BF_ecb_encrypt(buffer.data() + i, buffer.data() + i, &key, BF_ENCRYPT);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}
BENCHMARK(BM_LibraryEcbPerBlock);

void BM_PrepareWholeFile256MiB(benchmark::State& state) {
  testing::TempDataFolder installation;
  platform::FakeLastInput idle(int64_t{3600000});
  platform::ScopedLastInputOverride use_idle(idle);
  const std::string posix = installation.root().Under("bench.bin");
  {
    std::FILE* f = std::fopen(posix.c_str(), "wb");
    std::mt19937 rng(1);
    std::vector<uint8_t> block(1 << 20);
    for (size_t done = 0; done < kFileSize; done += block.size()) {
      for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  const std::string path = *platform::ToWindowsPath(posix);
  const BF_KEY key = BenchKey();
  DispersalSetupPtr coder = dispersal_setup_new(9, 3, kEncoderBlockSize);
  std::vector<uint8_t> cipher_buffer(kChunk + 8, 0x5a);

  double prepare_seconds = 0, blowfish_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    blowfish_seconds += BlowfishSeconds(key, cipher_buffer);
    std::unique_ptr<platform::File> file;
    platform::CurrentFileSystem().Open(path, platform::OpenOptions{}, &file);
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    std::optional<PreparedFile> prepared = PrepareWholeFile(*coder, path, *file, &key, 1, nullptr);
    prepare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    if (!prepared) state.SkipWithError("preparation failed");
    else RemovePreparedFile(*prepared);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
  const double n = static_cast<double>(state.iterations());
  state.counters["blowfish_MiBps"] = kFileSize * n / blowfish_seconds / (1 << 20);
  state.counters["prepare_MiBps"] = kFileSize * n / prepare_seconds / (1 << 20);
  state.counters["vs_blowfish"] = blowfish_seconds / prepare_seconds;
}
BENCHMARK(BM_PrepareWholeFile256MiB)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarn

BENCHMARK_MAIN();
