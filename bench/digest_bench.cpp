// Digest speed against the cipher it runs beside: every prepared block is enciphered with
// Blowfish-ECB and digested with SHA-0, so SHA-0 must stay well ahead of the cipher.
// All benchmarks work over the same buffer in the same run.
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/sha0.h"

namespace {

const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(1 << 20);
    std::mt19937 rng(7);
    for (uint8_t& byte : b) byte = static_cast<uint8_t>(rng());
    return b;
  }();
  return buffer;
}

const BF_KEY& Key() {
  static const BF_KEY key = [] {
    BF_KEY k;
    const unsigned char bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    BF_set_key(&k, sizeof bytes, bytes);
    return k;
  }();
  return key;
}

void BM_Sha0(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* data = Buffer().data();
  for (auto _ : state) {
    zarn::Sha0::Digest digest = zarn::Sha0::Of(data, size);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Sha1Evp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* data = Buffer().data();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(data, size, digest, &length, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The way file preparation enciphers: one BF_ecb_encrypt call per 8-byte block.
void BM_BlowfishEcbEncrypt(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* data = Buffer().data();
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    for (size_t i = 0; i + 8 <= size; i += 8)
      BF_ecb_encrypt(data + i, out.data() + i, &Key(), BF_ENCRYPT);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The raw block function on big-endian words, without the per-call byte handling.
void BM_BlowfishEncryptWords(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* data = Buffer().data();
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    for (size_t i = 0; i + 8 <= size; i += 8) {
      BF_LONG block[2];
      std::memcpy(block, data + i, 8);
      block[0] = __builtin_bswap32(block[0]);
      block[1] = __builtin_bswap32(block[1]);
      BF_encrypt(block, &Key());
      block[0] = __builtin_bswap32(block[0]);
      block[1] = __builtin_bswap32(block[1]);
      std::memcpy(out.data() + i, block, 8);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_Sha0)->Arg(4608)->Arg(1 << 20);
BENCHMARK(BM_Sha1Evp)->Arg(4608)->Arg(1 << 20);
BENCHMARK(BM_BlowfishEcbEncrypt)->Arg(4608)->Arg(1 << 20);
BENCHMARK(BM_BlowfishEncryptWords)->Arg(4608)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
