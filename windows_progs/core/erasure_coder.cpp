/*
 * Turns a block into N data pieces plus M coded pieces with arithmetic in GF(2^8). BuildTables
 * fills process-wide log and power tables once. make_dispersal_matrix reduces a Vandermonde matrix
 * until its top N rows are the identity, and dispersal_setup_new turns the coded rows into two
 * lookup layouts per coefficient. dispersal_encode lays the block out as the data pieces, runs the
 * selected vector kernel over as much of each piece as it can, and runs the portable kernel over
 * the rest. The kernel choice is a process-wide atomic read at each encode.
 */
#include "core/erasure_coder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZARN_CODER_X86 1
#endif

namespace zarn {

// These are set only by BuildTables, after its round-trip check passes; callers reach them through
// gf_modar_setup.
const uint32_t* B_TO_J = nullptr;
const uint32_t* J_TO_B = nullptr;

namespace {

[[noreturn]] void DieWithSystemError(const char* text) {
  std::perror(text);
  std::exit(1);
}

[[noreturn]] void DieWithMessage() { std::exit(1); }

// Static storage: the tables can never fail to allocate.
uint32_t g_b_to_j[256];
uint32_t g_j_to_b[3 * 255];

// Walks the powers of 2: each step doubles b and, when bit 7 was set, reduces by 0x11D, so 2^7 =
// 0x80 and 2^8 = 0x100 ^ 0x11D = 0x1D. Zero is never reached, so it keeps the log 255.
void BuildTables() {
  for (uint32_t& v : g_b_to_j) v = 255;
  for (int i = 0; i < 256; ++i) g_j_to_b[i] = 0;
  uint32_t b = 1;
  for (uint32_t j = 0; j < 255; ++j) {
    g_b_to_j[b] = j;
    g_j_to_b[j] = b;
    const bool carry = (b & 0x80) != 0;
    b <<= 1;
    if (carry) b = (b ^ 0x11D) & 0xFF;
  }
  // Three copies let J_TO_B take any log sum or difference from the middle copy: 254 + 254 = 508
  // and 0 - 254 = -254 both land inside.
  for (int j = 0; j < 255; ++j) {
    g_j_to_b[255 + j] = g_j_to_b[j];
    g_j_to_b[510 + j] = g_j_to_b[j];
  }
  // Round-trip check: every nonzero byte must have a log below 255 that maps back to it, else the
  // process ends.
  for (uint32_t v = 1; v < 256; ++v) {
    const uint32_t j = g_b_to_j[v];
    if (j >= 255 || g_j_to_b[j] != v) {
      std::fprintf(stderr, "Error: j=%d, b=%d, B->J[b]=%d, J->B[j]=%d (0%o)\n",
                   static_cast<int>(j), static_cast<int>(v), static_cast<int>(g_b_to_j[v]),
                   static_cast<int>(j < 255 ? g_j_to_b[j] : 0), static_cast<unsigned>(v));
      DieWithMessage();
    }
  }
  B_TO_J = g_b_to_j;
  J_TO_B = g_j_to_b + 255;
}

// Multiplies by adding logs; zero has no log, hence the early return.
inline uint32_t Multiply(uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) return 0;
  return J_TO_B[B_TO_J[a] + B_TO_J[b]];
}

// ---- Coded-piece kernels -------------------------------------------------------------------
// out[r] = XOR over w of coefficient(r, w) * data[w]. The vector kernels take each product as
// table_lo[x & 15] ^ table_hi[x >> 4] (one byte shuffle per nibble, 16 or 32 bytes at a time)
// from the 64-byte table block of (r, w); the portable one looks up up to four rows' products
// of a byte at once in the packed tables.

constexpr size_t kTableBlock = 64;

// Up to four coded rows are accumulated per pass over the data pieces.
constexpr int kRowsPerPass = 4;

// The view one encode call works on: n data pieces in, m coded pieces out, and the setup's two
// table layouts.
struct KernelArgs {
  const uint8_t* const* data;  // N pointers
  uint8_t* const* out;         // M pointers
  const uint8_t* tables;       // M x N nibble table blocks
  const uint32_t* packed;      // ceil(M / 4) x N x 256 packed products
  int n;
  int m;
};

// For each group of up to four coded rows, every byte offset XORs one packed word per data piece.
// Byte r of the result is coded row r0 + r at that offset, because XOR acts on each byte of the
// word separately.
void EncodeRangePortable(const KernelArgs& k, size_t begin, size_t end) {
  for (int r0 = 0; r0 < k.m; r0 += kRowsPerPass) {
    const int rows = k.m - r0 < kRowsPerPass ? k.m - r0 : kRowsPerPass;
    const uint32_t* group = k.packed + static_cast<size_t>(r0 / kRowsPerPass) *
                                           static_cast<size_t>(k.n) * 256;
    for (size_t i = begin; i < end; ++i) {
      uint32_t acc = 0;
      for (int w = 0; w < k.n; ++w) acc ^= group[static_cast<size_t>(w) * 256 + k.data[w][i]];
      for (int r = 0; r < rows; ++r) k.out[r0 + r][i] = static_cast<uint8_t>(acc >> (8 * r));
    }
  }
}

#ifdef ZARN_CODER_X86
// Each output vector depends only on the input bytes at the same offsets, so a piece whose
// length is not a multiple of the vector width ends with one vector overlapping the previous.
__attribute__((target("ssse3"))) size_t EncodeSsse3(const KernelArgs& k, size_t length) {
  // Returning 0 leaves a piece shorter than one vector entirely to the portable kernel.
  if (length < 16) return 0;
  const size_t end = length & ~size_t{15};
  const __m128i mask = _mm_set1_epi8(0x0F);
  for (int r0 = 0; r0 < k.m; r0 += kRowsPerPass) {
    const int rows = k.m - r0 < kRowsPerPass ? k.m - r0 : kRowsPerPass;
    for (size_t next = 0; next < length;) {
      // With length 40, end is 32, so vectors start at 0 and 16; the tail vector then starts at
      // 24, rewrites bytes 24..31 with the same values and covers 32..39.
      const size_t i = next < end ? next : length - 16;
      next = i + 16;
      __m128i acc[kRowsPerPass] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                                   _mm_setzero_si128()};
      for (int w = 0; w < k.n; ++w) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.data[w] + i));
        const __m128i lo = _mm_and_si128(x, mask);
        // The 64-bit shift moves each byte's high nibble down; bits shifted in from the next byte
        // sit above bit 3, and the mask drops them.
        const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
        for (int r = 0; r < rows; ++r) {
          const uint8_t* t = k.tables + (static_cast<size_t>(r0 + r) * static_cast<size_t>(k.n) +
                                         static_cast<size_t>(w)) * kTableBlock;
          const __m128i tlo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
          const __m128i thi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 32));
          // Multiplication distributes over XOR, so c * x = c * (x & 15) ^ c * (x & 0xF0), and
          // each half is a 16-entry lookup done by one shuffle.
          acc[r] = _mm_xor_si128(acc[r], _mm_xor_si128(_mm_shuffle_epi8(tlo, lo),
                                                       _mm_shuffle_epi8(thi, hi)));
        }
      }
      for (int r = 0; r < rows; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(k.out[r0 + r] + i), acc[r]);
    }
  }
  return length;
}

__attribute__((target("avx2"))) size_t EncodeAvx2(const KernelArgs& k, size_t length) {
  // Pieces of 16 to 31 bytes still get the SSSE3 path, which in turn leaves anything under 16
  // bytes to the portable kernel.
  if (length < 32) return EncodeSsse3(k, length);
  const size_t end = length & ~size_t{31};
  const __m256i mask = _mm256_set1_epi8(0x0F);
  for (int r0 = 0; r0 < k.m; r0 += kRowsPerPass) {
    const int rows = k.m - r0 < kRowsPerPass ? k.m - r0 : kRowsPerPass;
    for (size_t next = 0; next < length;) {
      const size_t i = next < end ? next : length - 32;
      next = i + 32;
      __m256i acc[kRowsPerPass] = {_mm256_setzero_si256(), _mm256_setzero_si256(),
                                   _mm256_setzero_si256(), _mm256_setzero_si256()};
      for (int w = 0; w < k.n; ++w) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.data[w] + i));
        const __m256i lo = _mm256_and_si256(x, mask);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
        for (int r = 0; r < rows; ++r) {
          const uint8_t* t = k.tables + (static_cast<size_t>(r0 + r) * static_cast<size_t>(k.n) +
                                         static_cast<size_t>(w)) * kTableBlock;
          const __m256i tlo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
          // Each 256-bit shuffle looks up only within its own 128-bit lane, which is why every
          // 16-entry table is stored twice in the block.
          const __m256i thi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 32));
          acc[r] = _mm256_xor_si256(acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo),
                                                             _mm256_shuffle_epi8(thi, hi)));
        }
      }
      for (int r = 0; r < rows; ++r)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(k.out[r0 + r] + i), acc[r]);
    }
  }
  return length;
}
#endif

bool Supports(CoderKernel kernel) {
#ifdef ZARN_CODER_X86
  // __builtin_cpu_init is called first so that the feature queries below have data to read.
  __builtin_cpu_init();
  if (kernel == CoderKernel::kAvx2) return __builtin_cpu_supports("avx2");
  if (kernel == CoderKernel::kSsse3) return __builtin_cpu_supports("ssse3");
#endif
  return kernel == CoderKernel::kPortable;
}

CoderKernel BestKernel() {
  if (Supports(CoderKernel::kAvx2)) return CoderKernel::kAvx2;
  if (Supports(CoderKernel::kSsse3)) return CoderKernel::kSsse3;
  return CoderKernel::kPortable;
}

std::atomic<CoderKernel>& SelectedKernel() {
  // Initialized once, on first use, with the best supported kernel; after that it changes only
  // through SetCoderKernel.
  static std::atomic<CoderKernel> selected{BestKernel()};
  return selected;
}

// The selected vector kernel; the rest of each piece goes through the portable one.
void EncodeCodedPieces(const KernelArgs& k, size_t length) {
  size_t done = 0;
  switch (SelectedKernel().load(std::memory_order_relaxed)) {
#ifdef ZARN_CODER_X86
    case CoderKernel::kAvx2:
      done = EncodeAvx2(k, length);
      break;
    case CoderKernel::kSsse3:
      done = EncodeSsse3(k, length);
      break;
#endif
    default:
      break;
  }
  // This covers the whole piece when no vector kernel ran or the piece was too short for one.
  if (done < length) EncodeRangePortable(k, done, length);
}

}  // namespace

void gf_modar_setup() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the tables are built.
  std::call_once(once, BuildTables);
}

int gf_divide(int a, int b) {
  gf_modar_setup();
  if (b == 0) return -1;
  if (a == 0) return 0;
  // The log difference ranges over -254..254, which the middle-addressed J_TO_B accepts; for
  // example, 1 / 2 = J_TO_B[0 - 1] = 2^254.
  return static_cast<int>(J_TO_B[static_cast<int>(B_TO_J[a]) - static_cast<int>(B_TO_J[b])]);
}

void gf_multiply_region(uint8_t* buffer, size_t length, int factor) {
  gf_modar_setup();
  if (factor == 1) return;
  if (factor == 0) {
    std::memset(buffer, 0, length);
    return;
  }
  const uint32_t log_factor = B_TO_J[factor];
  for (size_t i = 0; i < length; ++i) {
    // Zero bytes stay zero, since they have no log to add to.
    if (buffer[i] != 0) buffer[i] = static_cast<uint8_t>(J_TO_B[B_TO_J[buffer[i]] + log_factor]);
  }
}

void gf_add_parity(const uint8_t* to_add, uint8_t* to_modify, size_t length) {
  const uintptr_t add_address = reinterpret_cast<uintptr_t>(to_add);
  const uintptr_t modify_address = reinterpret_cast<uintptr_t>(to_modify);
  // Equal residues mod 4 mean that once the head loop brings to_add to a 4-byte boundary,
  // to_modify is on one too. With both at residue 1, three bytes go singly before the word loop
  // starts.
  if (add_address % 4 != modify_address % 4) {
    std::fprintf(stderr, "Error: gf_add_parity: to_add and to_modify are not aligned\n");
    DieWithMessage();
  }
  size_t i = 0;
  for (; i < length && (add_address + i) % 4 != 0; ++i) to_modify[i] ^= to_add[i];
  for (; i + 4 <= length; i += 4) {
    uint32_t a;
    uint32_t m;
    std::memcpy(&a, to_add + i, 4);
    std::memcpy(&m, to_modify + i, 4);
    m ^= a;
    std::memcpy(to_modify + i, &m, 4);
  }
  for (; i < length; ++i) to_modify[i] ^= to_add[i];
}

std::vector<uint32_t> gf_make_vandermonde(int rows, int cols) {
  gf_modar_setup();
  // rows must stay below 255; dispersal_setup_new asks for N + M rows, so this check also bounds
  // the pointer arrays in dispersal_encode.
  if (rows >= Modar_nwm1 || cols >= Modar_nwm1) {
    std::fprintf(stderr,
                 "Error: gf_make_vandermonde: rows (%d) >= Modar_nwm1 (%d) || cols (%d) >= "
                 "Modar_nwm1 (%d)\n",
                 rows, Modar_nwm1, cols, Modar_nwm1);
    DieWithMessage();
  }
  std::vector<uint32_t> v;
  try {
    v.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), 0);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    DieWithSystemError("Malloc: Vandermonde matrix");
  }
  for (int i = 0; i < rows; ++i) {
    uint32_t power = 1;
    for (int j = 0; j < cols; ++j) {
      v[static_cast<size_t>(i * cols + j)] = power;
      // Row i holds 1, i, i^2, and so on; in row 0 the first step makes the power 0, so that row
      // is a 1 followed by zeros.
      power = Multiply(power, static_cast<uint32_t>(i));
    }
  }
  return v;
}

std::vector<uint32_t> make_dispersal_matrix(int rows, int cols) {
  std::vector<uint32_t> v = gf_make_vandermonde(rows, cols);
  const auto at = [&](int r, int c) -> uint32_t& { return v[static_cast<size_t>(r * cols + c)]; };
  // Column-wise Gauss-Jordan elimination: for each column r, a row with a nonzero entry there is
  // swapped into place, column r is scaled so the pivot is 1, and multiples of column r are XORed
  // out of every other column to clear row r. Column operations multiply the matrix on the right
  // by an invertible one, so they keep which sets of rows are linearly independent, and the top
  // cols rows end as the identity.
  for (int r = 0; r < cols; ++r) {
    int l = r;
    while (l < rows && at(l, r) == 0) ++l;
    if (l >= rows) {
      std::fprintf(stderr, "Error: make_dispersal_matrix.  Can't find swap row %d\n", r);
      DieWithMessage();
    }
    if (l != r) {
      for (int c = 0; c < cols; ++c) std::swap(at(l, c), at(r, c));
    }
    const uint32_t p = at(r, r);
    if (p != 1) {
      const uint32_t inverse = static_cast<uint32_t>(gf_divide(1, static_cast<int>(p)));
      for (int k = 0; k < rows; ++k) at(k, r) = Multiply(inverse, at(k, r));
    }
    if (at(r, r) != 1) {
      std::fprintf(stderr, "Internal error -- this shouldn't happen #2)\n");
      DieWithMessage();
    }
    for (int i = 0; i < cols; ++i) {
      const uint32_t u = at(r, i);
      if (i == r || u == 0) continue;
      // Subtraction is XOR in this field; in row r itself this turns u into u ^ u * 1 = 0.
      for (int k = 0; k < rows; ++k) at(k, i) ^= Multiply(u, at(k, r));
    }
  }
  for (int r = 0; r < cols; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (at(r, c) != (r == c ? 1u : 0u)) {
        std::fprintf(stderr, "Internal error -- this shouldn't happen\n");
        DieWithMessage();
      }
    }
  }
  return v;
}

void DispersalSetupDeleter::operator()(dispersal_setup* setup) const {
  dispersal_setup_free(setup);
}

// Builds the (N + M) x N matrix, then precomputes both table layouts from its coded rows N..N+M-1;
// the data rows are the identity and need no tables.
DispersalSetupPtr dispersal_setup_new(int N, int M, size_t buffer_size) {
  if (N < 1 || M < 0) {
    std::fprintf(stderr, "Internal error -- this shouldn't happen\n");
    DieWithMessage();
  }
  DispersalSetupPtr setup;
  try {
    setup.reset(new dispersal_setup);
    setup->N = N;
    setup->M = M;
    setup->buffer_size = buffer_size;
    setup->matrix = make_dispersal_matrix(N + M, N);
    setup->nibble_tables.resize(static_cast<size_t>(M) * static_cast<size_t>(N) * kTableBlock);
    setup->packed_tables.resize(static_cast<size_t>((M + kRowsPerPass - 1) / kRowsPerPass) *
                                static_cast<size_t>(N) * 256);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    DieWithSystemError("Allocating buffer");
  }
  uint8_t* base = setup->nibble_tables.data();
  for (int r = 0; r < M; ++r) {
    for (int w = 0; w < N; ++w) {
      const uint32_t c = setup->matrix[static_cast<size_t>((N + r) * N + w)];
      uint8_t* t = base + (static_cast<size_t>(r * N + w)) * kTableBlock;
      for (uint32_t x = 0; x < 16; ++x) {
        // Low-nibble products fill bytes 0..15 and again 16..31; high-nibble products (x << 4)
        // fill 32..47 and 48..63, at the offsets the vector kernels load.
        t[x] = t[16 + x] = static_cast<uint8_t>(Multiply(c, x));
        t[32 + x] = t[48 + x] = static_cast<uint8_t>(Multiply(c, x << 4));
      }
      uint32_t* packed = setup->packed_tables.data() +
                         (static_cast<size_t>(r / kRowsPerPass) * static_cast<size_t>(N) +
                          static_cast<size_t>(w)) * 256;
      // packed_tables was sized by resize on an empty vector, so it starts all zero. Each of up to
      // four rows then ORs its products into its own byte, row r at bit 8 * (r % 4).
      for (uint32_t x = 0; x < 256; ++x) packed[x] |= Multiply(c, x) << (8 * (r % kRowsPerPass));
    }
  }
  return setup;
}

void dispersal_setup_free(dispersal_setup* setup) { delete setup; }

void DispersalPieces::FreeDeleter::operator()(uint8_t* p) const { std::free(p); }

void DispersalPieces::Reset(int count, size_t piece_length) {
  const size_t needed = static_cast<size_t>(count) * piece_length;
  if (needed > capacity_ || !storage_) {
    // Storage grows only when needed exceeds capacity and is never shrunk. A size of 0 still
    // allocates one byte, so storage_ is non-null and a later call for 0 bytes reuses it.
    storage_.reset(static_cast<uint8_t*>(std::malloc(needed > 0 ? needed : 1)));
    if (!storage_) DieWithSystemError("malloc - block");
    capacity_ = needed;
  }
  count_ = count;
  piece_length_ = piece_length;
}

void dispersal_encode(const dispersal_setup& setup, const uint8_t* data, size_t length,
                      DispersalPieces& out) {
  const size_t n = static_cast<size_t>(setup.N);
  // For example, length 10 with N = 3 gives piece_length 4; the 10 bytes are copied into pieces
  // 0..2, and the last 2 bytes of piece 2 are zeroed.
  const size_t piece_length = (length + n - 1) / n;
  out.Reset(setup.N + setup.M, piece_length);
  // Data pieces are the block itself, back to back, zero-filled to N pieces.
  if (length > 0) std::memcpy(out.piece(0), data, length);
  std::memset(out.piece(0) + length, 0, n * piece_length - length);
  // Nothing coded to compute: with length 0 every piece is empty, and with M = 0 there are no
  // coded pieces.
  if (piece_length == 0 || setup.M == 0) return;

  // N + M is below 255, as checked when the setup was built, so these fixed arrays hold every
  // piece pointer.
  const uint8_t* inputs[Modar_nwm1];
  uint8_t* outputs[Modar_nwm1];
  for (int w = 0; w < setup.N; ++w) inputs[w] = out.piece(w);
  for (int r = 0; r < setup.M; ++r) outputs[r] = out.piece(setup.N + r);
  const KernelArgs args{inputs, outputs, setup.nibble_tables.data(),
                        setup.packed_tables.data(), setup.N, setup.M};
  EncodeCodedPieces(args, piece_length);
}

DispersalPieces dispersal_encode(const dispersal_setup& setup, const uint8_t* data,
                                 size_t length) {
  DispersalPieces pieces;
  dispersal_encode(setup, data, length, pieces);
  return pieces;
}

std::vector<CoderKernel> AvailableCoderKernels() {
  std::vector<CoderKernel> kernels;
  for (CoderKernel k : {CoderKernel::kPortable, CoderKernel::kSsse3, CoderKernel::kAvx2})
    if (Supports(k)) kernels.push_back(k);
  return kernels;
}

CoderKernel GetCoderKernel() { return SelectedKernel().load(); }

void SetCoderKernel(CoderKernel kernel) {
  // An unsupported request falls back to BestKernel, not to the current selection.
  SelectedKernel().store(Supports(kernel) ? kernel : BestKernel());
}

}  // namespace zarn
