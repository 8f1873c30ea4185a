/*
 * Streams text through one zlib deflate stream into 64 KiB strings. Add feeds input with no flush,
 * while Finish feeds none, applies the caller's flush, trims the last piece and hands all pieces
 * over. Run serves both; a zlib error clears ok_ for good, so later calls return at once.
 */
#include "core/piece_deflater.h"

#include <algorithm>
#include <limits>

namespace zarn {
namespace {
constexpr size_t kPiece = 64 * 1024;
}  // namespace

PieceDeflater::PieceDeflater(int level, int window_bits)
    : initialised_(deflateInit2(&z_, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) ==
                   Z_OK),
      ok_(initialised_) {}

PieceDeflater::~PieceDeflater() {
  if (initialised_) deflateEnd(&z_);
}

void PieceDeflater::Add(std::string_view text) {
  if (!text.empty()) Run(text, Z_NO_FLUSH);
}

std::vector<std::string> PieceDeflater::Finish(int flush) {
  if (!Run({}, flush)) return {};
  // avail_out is the last piece's unused room: 1000 left gives 64536 bytes.
  if (!out_.empty()) out_.back().resize(kPiece - z_.avail_out);
  return std::move(out_);
}

bool PieceDeflater::Run(std::string_view text, int flush) {
  if (!ok_) return false;
  size_t fed = 0;
  for (;;) {
    if (z_.avail_in == 0 && fed < text.size()) {
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + fed));
      // avail_in is a uInt, so longer text is fed in parts.
      z_.avail_in = static_cast<uInt>(
          std::min<size_t>(text.size() - fed, std::numeric_limits<uInt>::max()));
      fed += z_.avail_in;
    }
    if (out_.empty() || z_.avail_out == 0) {
      out_.emplace_back(kPiece, '\0');
      z_.next_out = reinterpret_cast<Bytef*>(out_.back().data());
      z_.avail_out = static_cast<uInt>(kPiece);
    }
    // The flush is asked for only once every byte has been given to zlib.
    const int status = deflate(&z_, fed == text.size() ? flush : Z_NO_FLUSH);
    if (status == Z_STREAM_END) return true;
    if (status != Z_OK && status != Z_BUF_ERROR) {
      ok_ = false;
      return false;
    }
    // All taken and nothing left pending (a flush short of the end is done once deflate leaves
    // output room unused).
    if (flush != Z_FINISH && fed == text.size() && z_.avail_in == 0 && z_.avail_out != 0) {
      return true;
    }
  }
}

}  // namespace zarn
