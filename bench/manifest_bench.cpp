// Manifest of 100,000 files with three versions each: parse, hash-chain update over every file,
// loading the stored copy, storing it, and writing it back. Resident memory is the process's high-water mark (VmHWM), restarted once
// the input text is built: it counts the text itself plus what the case adds. Run one case per
// process (--benchmark_filter) to read it per case.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/manifest.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "support/temp_data_folder.h"

namespace {

constexpr int kFiles = 100'000;

std::string Digest(uint64_t seed) {
  static const char kHex[] = "0123456789abcdef";
  std::string digest(40, '0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : digest) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = kHex[x & 15];
  }
  return digest;
}

std::string Path(int i) {
  char path[96];
  std::snprintf(path, sizeof path, "C:\\home\\user%d\\Documents\\project%03d\\report-%06d.docx",
                i % 7, i % 500, i);
  return path;
}

// The text the data server would send for kFiles files of three versions each.
std::string MakeManifestText() {
  return [] {
    zarn::Manifest manifest;
    manifest.SetUserText("USERS|All Users|alice\nalice\\Documents|C:\\home\\alice\\Documents\n");
    for (int i = 0; i < kFiles; ++i) {
      std::string path = Path(i);
      for (uint32_t v = 0; v < 3; ++v) {
        int64_t size = 1000 + i * 13 + v;
        manifest.AddVersion(path, zarn::FileVersion(1140000000 + v * 86400, 1139990000 + v * 86400,
                                                    1130000000, size, v == 0 ? -1 : 4096,
                                                    Digest(i * 3 + v), size, 040));
      }
    }
    return manifest.Write();
  }();
}

const std::string& ManifestText() {
  static const std::string text = MakeManifestText();
  return text;
}

int64_t ReadStatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

// Starts a new high-water mark, so that what the generator used does not count.
void ResetPeakMemory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void ReportMemory(benchmark::State& state) {
  state.counters["VmHWM_MiB"] = static_cast<double>(ReadStatusKb("VmHWM:")) / 1024.0;
  state.counters["VmRSS_MiB"] = static_cast<double>(ReadStatusKb("VmRSS:")) / 1024.0;
}

// The hash chain over the whole manifest, as the sender feeds it: path then digest per file.
void HashAllFiles(zarn::Manifest& manifest) {
  std::vector<std::string> entries;
  entries.reserve(2 * manifest.GetFileCount());
  manifest.ForEachFile([&](const zarn::ManifestFile& file) {
    entries.emplace_back(file.GetPath());
    entries.push_back(file.GetNewest().GetDigest());
  });
  manifest.UpdateHash(nullptr, &entries);
}

void BM_ParseAndHash(benchmark::State& state) {
  const std::string& text = ManifestText();
  ResetPeakMemory();
  for (auto _ : state) {
    std::unique_ptr<zarn::Manifest> manifest = zarn::ParseManifest(text);
    HashAllFiles(*manifest);
    benchmark::DoNotOptimize(manifest->GetHash());
  }
  ReportMemory(state);
}
BENCHMARK(BM_ParseAndHash)->Unit(benchmark::kMillisecond);

// The engine's start of a run: the stored copy from the state database, parsed and hashed.
void BM_LoadParseAndHash(benchmark::State& state) {
  zarn::testing::TempDataFolder data;
  zarn::ScopedLogSuppressor quiet;
  zarn::OpenStateDatabase();
  zarn::StoreManifestText(MakeManifestText());
  ResetPeakMemory();
  for (auto _ : state) {
    std::string text = zarn::LoadManifestText();
    std::unique_ptr<zarn::Manifest> manifest = zarn::ParseManifest(text);
    text = std::string();
    HashAllFiles(*manifest);
    benchmark::DoNotOptimize(manifest->GetHash());
  }
  ReportMemory(state);
}
BENCHMARK(BM_LoadParseAndHash)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  zarn::testing::TempDataFolder data;
  zarn::ScopedLogSuppressor quiet;
  zarn::OpenStateDatabase();
  zarn::StoreManifestText(MakeManifestText());
  ResetPeakMemory();
  for (auto _ : state) {
    std::string text = zarn::LoadManifestText();
    benchmark::DoNotOptimize(text.data());
  }
  ReportMemory(state);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Store(benchmark::State& state) {
  zarn::testing::TempDataFolder data;
  zarn::ScopedLogSuppressor quiet;
  zarn::OpenStateDatabase();
  ResetPeakMemory();
  for (auto _ : state) zarn::StoreManifestText(ManifestText());
  ReportMemory(state);
}
BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& text = ManifestText();
  ResetPeakMemory();
  for (auto _ : state) {
    std::unique_ptr<zarn::Manifest> manifest = zarn::ParseManifest(text);
    benchmark::DoNotOptimize(manifest->GetFileCount());
  }
  ReportMemory(state);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  std::unique_ptr<zarn::Manifest> manifest = zarn::ParseManifest(ManifestText());
  ResetPeakMemory();
  for (auto _ : state) {
    std::string text = manifest->Write();
    benchmark::DoNotOptimize(text.data());
  }
  ReportMemory(state);
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
