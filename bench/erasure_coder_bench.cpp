// Encoding throughput of the 9-of-12 dispersal coder on full 4608-byte blocks, per core, for
// each kernel the processor offers, and the reference server's rebuild of a content from nine
// fragments (as it checks every upload: from fragments 3 to 11, three pieces of each block
// through the inverse). Bytes counted are input bytes, or rebuilt content bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <random>
#include <vector>

#include "core/erasure_coder.h"
#include "server/fragment_decoder.h"

namespace {

constexpr size_t kBlock = 4608;
constexpr size_t kBlocks = 64;  // 288 KiB of input, cycled

const std::vector<uint8_t>& Input() {
  static const std::vector<uint8_t> input = [] {
    std::vector<uint8_t> b(kBlock * kBlocks);
    std::mt19937 rng(11);
    for (uint8_t& byte : b) byte = static_cast<uint8_t>(rng());
    return b;
  }();
  return input;
}

void EncodeWith(benchmark::State& state, zarn::CoderKernel kernel, size_t block) {
  zarn::CoderKernel saved = zarn::GetCoderKernel();
  zarn::SetCoderKernel(kernel);
  if (zarn::GetCoderKernel() != kernel) {
    state.SkipWithError("kernel not available on this processor");
    zarn::SetCoderKernel(saved);
    return;
  }
  zarn::DispersalSetupPtr setup = zarn::dispersal_setup_new(9, 3, kBlock);
  zarn::DispersalPieces pieces;
  size_t index = 0;
  for (auto _ : state) {
    zarn::dispersal_encode(*setup, Input().data() + index * kBlock, block, pieces);
    benchmark::DoNotOptimize(pieces.piece(11));
    index = (index + 1) % kBlocks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
  zarn::SetCoderKernel(saved);
}

void BM_EncodeAvx2(benchmark::State& state) {
  EncodeWith(state, zarn::CoderKernel::kAvx2, static_cast<size_t>(state.range(0)));
}
void BM_EncodeSsse3(benchmark::State& state) {
  EncodeWith(state, zarn::CoderKernel::kSsse3, static_cast<size_t>(state.range(0)));
}
void BM_EncodePortable(benchmark::State& state) {
  EncodeWith(state, zarn::CoderKernel::kPortable, static_cast<size_t>(state.range(0)));
}

// The allocating form, as one call per block with fresh pieces.
void BM_EncodeFreshPieces(benchmark::State& state) {
  zarn::DispersalSetupPtr setup = zarn::dispersal_setup_new(9, 3, kBlock);
  size_t index = 0;
  for (auto _ : state) {
    zarn::DispersalPieces pieces = zarn::dispersal_encode(*setup, Input().data() + index * kBlock, kBlock);
    benchmark::DoNotOptimize(pieces.piece(11));
    index = (index + 1) % kBlocks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}

// 64 blocks (288 KiB) of content rebuilt per iteration from the fragments state.range(0) to
// state.range(0) + 8: 0 copies the data pieces only, 3 rebuilds three of the nine.
void BM_ServerRebuild(benchmark::State& state) {
  zarn::DispersalSetupPtr setup = zarn::dispersal_setup_new(9, 3, kBlock);
  std::map<int, std::string> fragments;
  zarn::DispersalPieces pieces;
  for (size_t b = 0; b < kBlocks; ++b) {
    zarn::dispersal_encode(*setup, Input().data() + b * kBlock, kBlock, pieces);
    for (int i = 0; i < 12; ++i)
      fragments[i].append(reinterpret_cast<const char*>(pieces.piece(i)), pieces.piece_length());
  }
  const int first = static_cast<int>(state.range(0));
  std::map<int, std::string> nine;
  for (int i = first; i < first + 9; ++i) nine[i] = fragments[i];
  for (auto _ : state) {
    auto content = zarn::refserver::DecodeFragments(nine, static_cast<int64_t>(Input().size()));
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Input().size()));
}

BENCHMARK(BM_EncodeAvx2)->Arg(4608)->Arg(4000);
BENCHMARK(BM_EncodeSsse3)->Arg(4608);
BENCHMARK(BM_EncodePortable)->Arg(4608);
BENCHMARK(BM_EncodeFreshPieces);
BENCHMARK(BM_ServerRebuild)->Arg(0)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
