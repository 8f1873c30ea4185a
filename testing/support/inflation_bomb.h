// A zlib stream that inflates to far more than its size: `pieces` MiB of one byte, for checks
// that a stored row is never inflated whole. Built from one compressed mebibyte repeated (its
// blocks end on a full flush, so each copy inflates on its own after the one before), with the
// right checksum, so that only its size is wrong with it. About 1 KiB a mebibyte.
#pragma once

#include <zlib.h>

#include <string>

namespace zarn::testing {

inline std::string InflationBomb(int pieces, char byte = '\n') {
  const std::string piece(1 << 20, byte);
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string head(deflateBound(&z, piece.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  z.next_out = reinterpret_cast<Bytef*>(head.data());
  z.avail_out = static_cast<uInt>(head.size());
  deflate(&z, Z_FULL_FLUSH);
  head.resize(z.total_out);
  deflateEnd(&z);
  const uLong piece_sum =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(piece.data()), piece.size());
  uLong sum = piece_sum;
  std::string bomb = head;
  for (int i = 1; i < pieces; ++i) {
    bomb.append(head, 2);  // without the zlib header
    sum = adler32_combine(sum, piece_sum, static_cast<z_off_t>(piece.size()));
  }
  bomb += std::string("\x03\x00", 2);  // the final, empty block
  for (int shift = 24; shift >= 0; shift -= 8) bomb += static_cast<char>((sum >> shift) & 0xff);
  return bomb;
}

}  // namespace zarn::testing
