/*
 * Computes SHA-0 and SHA-1 digests as lowercase hex. Sha0 buffers input into 64-byte blocks and
 * hands whole blocks to Blocks. Blocks uses the processor's SHA round instructions when cpuid
 * reports them and the portable rounds otherwise, deciding once per process. PortableSha0Hex pads
 * and hashes in one pass through the portable rounds only, so its result never depends on the
 * processor. Sha1 and Sha1Hex delegate to OpenSSL's EVP interface, and the Sha1 constructor throws
 * if its context cannot be set up.
 */
#include "server/digest.h"

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zarn::refserver {
namespace {

// n must be 1 to 31; the callers pass only 5 and 30.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Big-endian words of one block and the rest of the schedule. Without the rotation SHA-1 later
// added: this is what makes it SHA-0.
void Schedule(const uint8_t* block, uint32_t w[80]) {
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
}

void PortableBlocks(uint32_t h[5], const uint8_t* p, size_t count) {
  for (; count > 0; --count, p += 64) {
    uint32_t w[80];
    Schedule(p, w);
    // Working variables start from the chaining state. Each step shifts them down one place and
    // puts the new value in a.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // One loop per round function, so that no round branches on its number.
    auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
      uint32_t t = Rotl(a, 5) + f + e + k + word;
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = t;
    };
    // Rounds 0-19 use choose, 20-39 and 60-79 parity, and 40-59 majority, each with its own
    // constant, as SHA-1 does.
    for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5A827999, w[i]);
    for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1, w[i]);
    for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[i]);
    for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6, w[i]);
    // The block's result is added into the chaining state modulo 2^32.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

#if defined(__x86_64__)
// The processor's SHA-1 round instructions do not touch the schedule, so they serve SHA-0 too
// with the schedule computed alongside (its message instructions would add SHA-1's rotation).
// Restoring a GiB spends most of its digest time in the rounds otherwise.
__attribute__((target("sha,sse4.1,ssse3"))) void ShaExtensionBlocks(uint32_t h[5],
                                                                      const uint8_t* p,
                                                                      size_t count) {
  const __m128i word_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  // The state words are loaded and reordered into the lane order the round instructions take; the
  // same shuffle restores them after the last block.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  // e sits in the top lane with the other lanes zero, the form sha1nexte works with.
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; count > 0; --count, p += 64) {
    // w[g] holds words 4g..4g+3 in lanes 0..3.
    __m128i w[20];
    for (int g = 0; g < 4; ++g) {
      w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), word_swap);
    }
    for (int g = 4; g < 20; ++g) {
      // Word i+3 needs word i of this same group: take it as zero, then fold it in.
      __m128i t = _mm_xor_si128(_mm_srli_si128(w[g - 1], 4), w[g - 2]);
      t = _mm_xor_si128(t, _mm_alignr_epi8(w[g - 3], w[g - 4], 8));
      t = _mm_xor_si128(t, w[g - 4]);
      // Word i+3 was computed with word i taken as zero. Shifting t left by three lanes brings
      // lane 0's finished word i into lane 3, which completes word i+3.
      w[g] = _mm_xor_si128(t, _mm_slli_si128(t, 12));
    }
    // The round instructions want the group's first word in lane 3.
    auto group = [&w](int g) { return _mm_shuffle_epi32(w[g], 0x1B); };
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i before = abcd;
    // For the first four rounds, e is added to the first four words directly. Later groups get it
    // from sha1nexte, which derives e from the state four rounds earlier.
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, group(0)), 0);
    __m128i e;
    for (int g = 1; g < 5; ++g) {
      e = _mm_sha1nexte_epu32(before, group(g));
      before = abcd;
      abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
    }
    // The last argument picks the round function and constant: 0 for rounds 0-19 up to 3 for
    // rounds 60-79, with five groups of four rounds each.
    for (int g = 5; g < 10; ++g) {
      e = _mm_sha1nexte_epu32(before, group(g));
      before = abcd;
      abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
    }
    for (int g = 10; g < 15; ++g) {
      e = _mm_sha1nexte_epu32(before, group(g));
      before = abcd;
      abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
    }
    for (int g = 15; g < 20; ++g) {
      e = _mm_sha1nexte_epu32(before, group(g));
      before = abcd;
      abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
    }
    // The e for the next block comes from the state four rounds back plus the block's starting e,
    // which is the feed-forward for e.
    e0 = _mm_sha1nexte_epu32(before, e_saved);
    // Feed-forward of a to d from the block's starting state.
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  // e is read back from its top lane.
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool HasShaExtension() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Without leaf 7 there is no SHA extension. The round code also needs SSE4.1, which is read from
  // leaf 1.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  const bool sha = (b & (1u << 29)) != 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return sha && (c & bit_SSE4_1) != 0;
}
#endif

void Blocks(uint32_t h[5], const uint8_t* p, size_t count) {
#if defined(__x86_64__)
  // A function-local static: the processor is probed once, on first use, and thread-safely.
  static const bool accelerated = HasShaExtension();
  if (accelerated) return ShaExtensionBlocks(h, p, count);
#endif
  PortableBlocks(h, p, count);
}

}  // namespace

// Two lowercase hex digits per byte, high nibble first.
std::string ToHex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// SHA-0 starts from the same chaining values as SHA-1.
Sha0::Sha0() : h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha0::Update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Counts every byte fed in, including the padding that FinishHex feeds.
  total_ += size;
  // With 60 bytes buffered and 10 arriving, 4 complete the block, which is hashed, and the
  // remaining 6 are buffered.
  if (buffered_ > 0) {
    size_t take = std::min(size, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    // The buffer is still short of a block, so nothing more can be hashed yet.
    if (buffered_ < sizeof buffer_) return;
    Blocks(h_, buffer_, 1);
    buffered_ = 0;
  }
  // Whole blocks straight from the caller's bytes.
  const size_t whole = size / sizeof buffer_;
  Blocks(h_, p, whole);
  p += whole * sizeof buffer_;
  size -= whole * sizeof buffer_;
  if (size > 0) std::memcpy(buffer_, p, size);
  buffered_ = size;
}

std::string Sha0::FinishHex() {
  // The bit length is taken before padding, since the padding Updates below also raise total_.
  uint64_t bits = total_ * 8;
  uint8_t pad = 0x80;
  // The padding is 0x80, then zeros until 56 bytes of a block are filled, then the length. With 55
  // bytes of input no zeros follow; with 56, a whole extra block of padding results.
  Update(&pad, 1);
  uint8_t zero = 0;
  while (buffered_ != 56) Update(&zero, 1);
  uint8_t length[8];
  // The 64-bit length is written big-endian.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(length, 8);
  uint8_t out[20];
  for (int i = 0; i < 5; ++i) {
    // The chaining words are written out big-endian.
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h_[i] >> (24 - 8 * j));
  }
  return ToHex(out, sizeof out);
}

std::string Sha0Hex(std::string_view bytes) {
  Sha0 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.FinishHex();
}

std::string PortableSha0Hex(std::string_view bytes) {
  // Padding as FinishHex does it, every block through the plain rounds.
  std::string padded(bytes);
  padded.push_back('\x80');
  while (padded.size() % 64 != 56) padded.push_back('\0');
  // Bit length of the input alone, appended big-endian so the padded size is a whole number of
  // blocks.
  const uint64_t bits = uint64_t{bytes.size()} * 8;
  for (int i = 0; i < 8; ++i) padded.push_back(static_cast<char>(bits >> (56 - 8 * i)));
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  PortableBlocks(h, reinterpret_cast<const uint8_t*>(padded.data()), padded.size() / 64);
  uint8_t out[20];
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  }
  return ToHex(out, sizeof out);
}

// Throws when OpenSSL cannot allocate or initialise the context.
Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 unavailable");
  }
}

// Frees the context allocated in the constructor.
Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha1::FinishHex() {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // OpenSSL sets size to the digest's length, so ToHex emits exactly that many bytes.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &size);
  return ToHex(out, size);
}

std::string Sha1Hex(std::string_view bytes) {
  Sha1 sha;
  sha.Update(bytes);
  return sha.FinishHex();
}

}  // namespace zarn::refserver
