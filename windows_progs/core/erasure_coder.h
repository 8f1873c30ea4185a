// Systematic Reed-Solomon style dispersal code over GF(2^8) (polynomial 0x11D): a block is cut
// into N data pieces, kept as they are, and M coded pieces, each a fixed linear combination of
// the data pieces; any N of the N + M pieces determine the block. Piece i of every block of a
// file goes to fragment file i, so the coded bytes are a stored format and must never change.
//
// The field tables are process-wide, built on first use (thread-safe). A dispersal_setup belongs
// to one thread at a time. Allocation failures and broken invariants print a message on standard
// error and end the process with exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarn {

inline constexpr int Modar_nwm1 = 255;

// Field tables: B_TO_J[b] = j with 2^j = b (B_TO_J[0] = 255); J_TO_B is addressed from the
// middle of three copies of the 255 powers, so indices -255..509 need no modulo.
extern const uint32_t* B_TO_J;
extern const uint32_t* J_TO_B;

// Builds the tables unless built.
void gf_modar_setup();
// Field elements are 0..255.
// a / b; -1 when b = 0.
int gf_divide(int a, int b);
// Multiplies every byte by factor in place.
void gf_multiply_region(uint8_t* buffer, size_t length, int factor);
// to_modify ^= to_add. Both buffers must have the same address alignment modulo 4.
void gf_add_parity(const uint8_t* to_add, uint8_t* to_modify, size_t length);
// rows x cols, row-major, entry (i, j) = i^j in the field (0^0 = 1). rows and cols < 255.
std::vector<uint32_t> gf_make_vandermonde(int rows, int cols);
// rows x cols, row-major: the top cols rows are the identity, the others give the coded pieces.
std::vector<uint32_t> make_dispersal_matrix(int rows, int cols);

struct dispersal_setup {
  int N = 0;                     // data pieces
  int M = 0;                     // coded pieces
  size_t buffer_size = 0;        // largest block the caller will encode
  std::vector<uint32_t> matrix;  // (N + M) x N, row-major
  // Per coded row and data column, 64 bytes: the coefficient's products with the 16 low
  // nibbles, twice, then with the 16 high nibbles, twice (one 32-byte vector each).
  std::vector<uint8_t> nibble_tables;
  // For the portable kernel: per group of up to four coded rows and data column, 256 words
  // holding the products of one byte with the group's coefficients, one byte per row.
  std::vector<uint32_t> packed_tables;
};

struct DispersalSetupDeleter {
  void operator()(dispersal_setup* setup) const;
};
using DispersalSetupPtr = std::unique_ptr<dispersal_setup, DispersalSetupDeleter>;

// N >= 1, M >= 0, N + M < 255 (else the process ends).
DispersalSetupPtr dispersal_setup_new(int N, int M, size_t buffer_size);
void dispersal_setup_free(dispersal_setup* setup);

// The N + M pieces of one block, each piece_length bytes, stored back to back.
class DispersalPieces {
 public:
  DispersalPieces() = default;
  DispersalPieces(const DispersalPieces&) = delete;
  DispersalPieces& operator=(const DispersalPieces&) = delete;
  DispersalPieces(DispersalPieces&&) = default;
  DispersalPieces& operator=(DispersalPieces&&) = default;

  int count() const { return count_; }
  size_t piece_length() const { return piece_length_; }
  const uint8_t* piece(int i) const { return storage_.get() + static_cast<size_t>(i) * piece_length_; }
  uint8_t* piece(int i) { return storage_.get() + static_cast<size_t>(i) * piece_length_; }

  // Makes room for count pieces of piece_length bytes, reusing the storage when it is big enough.
  void Reset(int count, size_t piece_length);

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], FreeDeleter> storage_;
  size_t capacity_ = 0;
  int count_ = 0;
  size_t piece_length_ = 0;
};

// Encodes one block into out (its storage is reused). The piece length L is length rounded up
// to a multiple of N, divided by N; data piece d holds bytes [d * L, (d + 1) * L) of the block,
// zero beyond its end; pieces N.. are the coded ones. Callers keep blocks within
// setup.buffer_size; a longer one is encoded alike (nothing overflows).
void dispersal_encode(const dispersal_setup& setup, const uint8_t* data, size_t length,
                      DispersalPieces& out);
DispersalPieces dispersal_encode(const dispersal_setup& setup, const uint8_t* data, size_t length);

// The coded pieces are computed by the widest vector kernel the processor offers; all kernels
// give the same bytes. Tests and benchmarks select one explicitly; a change applies to the
// blocks encoded after it, in every thread.
enum class CoderKernel { kPortable, kSsse3, kAvx2 };
std::vector<CoderKernel> AvailableCoderKernels();
CoderKernel GetCoderKernel();
// A kernel the processor lacks selects the best one instead.
void SetCoderKernel(CoderKernel kernel);

}  // namespace zarn
