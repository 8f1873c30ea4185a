// One reply sent as the failure script shapes it, however many pieces it is handed over in:
// whole, in pieces of `split` bytes a short pause apart, or cut off (no TLS close notification)
// once `cut_at` bytes are out. Used by the thread serving the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/connection.h"

namespace zarn::refserver {

class ShapedReply {
 public:
  // split 0: not split; cut_at -1: not cut.
  ShapedReply(Connection& connection, size_t split, int64_t cut_at)
      : connection_(connection), split_(split), cut_at_(cut_at) {}

  // False when the connection failed or the reply has been cut here.
  bool Write(std::string_view bytes);
  // Sends what a split still holds; false when that fails.
  bool Finish();

 private:
  Connection& connection_;
  const size_t split_;
  const int64_t cut_at_;
  int64_t passed_ = 0;  // bytes handed over so far
  std::string held_;    // less than one split piece
};

}  // namespace zarn::refserver
