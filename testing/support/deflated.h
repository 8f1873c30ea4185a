// Text compressed in one deflate call, for tests that store or feed compressed bytes.
#pragma once

#include <zlib.h>

#include <string>

namespace zarn::testing {

// text as a zlib stream ended as flush says: Z_FINISH gives a whole stream, Z_FULL_FLUSH one cut
// after a full flush (header and blocks, neither final nor closed). window_bits as deflateInit2
// takes them (15 + 16: a gzip stream).
inline std::string Deflated(const std::string& text, int flush, int level = Z_DEFAULT_COMPRESSION,
                            int window_bits = 15) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace zarn::testing
