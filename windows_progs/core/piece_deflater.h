// Deflate as the text arrives, so that a manifest written in pieces is never held whole; the
// output is kept in pieces of 64 KiB, never grown and copied.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// The stored manifest is compressed at every run's end and its text grows with the history:
// zlib's fastest level takes about a third of the default's time for a row about a sixth
// larger. Any level inflates the same, for every reader.
inline constexpr int kManifestStoreLevel = Z_BEST_SPEED;

class PieceDeflater {
 public:
  // level and window_bits as deflateInit2 takes them (negative bits: raw deflate).
  PieceDeflater(int level, int window_bits);
  ~PieceDeflater();
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  void Add(std::string_view text);
  // Ends the output as flush says (Z_FINISH: the stream's end; Z_SYNC_FLUSH: byte-aligned, the
  // stream left open) and gives it in pieces; none when compressing failed. Call once.
  std::vector<std::string> Finish(int flush);
  bool ok() const { return ok_; }

 private:
  bool Run(std::string_view text, int flush);

  z_stream z_{};
  const bool initialised_;
  bool ok_;
  std::vector<std::string> out_;  // the last one filled up to kPiece - avail_out
};

}  // namespace zarn
