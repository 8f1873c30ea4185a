// A zlib stream that inflates to far more than its size, for checks that a stored row is never
// inflated whole: the head, then `copies` times the piece. Each is compressed on its own and
// ends on a full flush, so the piece's compressed bytes can simply be repeated (each copy
// inflates on its own after the one before); the checksum is right, so only the size is wrong
// with it. A mebibyte of one byte compresses to about 1 KiB.
#pragma once

#include <zlib.h>

#include <string>

#include "support/deflated.h"

namespace zarn::testing {

namespace inflation_bomb_detail {

inline uLong Adler(const std::string& text) {
  return adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()),
                 static_cast<uInt>(text.size()));
}

}  // namespace inflation_bomb_detail

inline std::string InflationBomb(const std::string& head, const std::string& piece, int copies) {
  using namespace inflation_bomb_detail;
  std::string bomb = Deflated(head, Z_FULL_FLUSH, Z_BEST_COMPRESSION);
  const std::string repeated =
      Deflated(piece, Z_FULL_FLUSH, Z_BEST_COMPRESSION).substr(2);  // without the zlib header
  const uLong piece_sum = Adler(piece);
  uLong sum = Adler(head);
  for (int i = 0; i < copies; ++i) {
    bomb += repeated;
    sum = adler32_combine(sum, piece_sum, static_cast<z_off_t>(piece.size()));
  }
  bomb += std::string("\x03\x00", 2);  // the final, empty block
  for (int shift = 24; shift >= 0; shift -= 8) bomb += static_cast<char>((sum >> shift) & 0xff);
  return bomb;
}

}  // namespace zarn::testing
