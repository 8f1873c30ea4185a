// A plain encoder of the 9-of-12 dispersal code, written independently of the server's decoder
// from the code's published coded rows, and a content's fragments built with it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zarn::refserver::testing {

// Carry-less multiply modulo x^8 + x^4 + x^3 + x^2 + 1.
inline uint8_t SlowMultiply(uint8_t a, uint8_t b) {
  unsigned result = 0, x = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) result ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(result);
}

inline constexpr std::array<std::array<uint8_t, 9>, 3> kCodedRows = {{
    {158, 158, 137, 137, 247, 247, 225, 225, 1},
    {160, 183, 160, 183, 33, 55, 33, 55, 1},
    {41, 62, 62, 41, 192, 214, 214, 192, 1},
}};

// Piece i (0..11) of one block of at most 4608 bytes: a ninth of the block, zero-padded, or one
// of the three coded rows over those ninths.
inline std::string EncodePiece(std::string_view block, int i) {
  static const auto product = [] {
    std::array<std::array<uint8_t, 256>, 256> table{};
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        table[a][b] = SlowMultiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      }
    }
    return table;
  }();
  const size_t piece = (block.size() + 8) / 9;
  auto byte = [&](size_t at) { return at < block.size() ? static_cast<uint8_t>(block[at]) : 0; };
  std::string out(piece, '\0');
  for (size_t k = 0; k < piece; ++k) {
    if (i < 9) {
      out[k] = static_cast<char>(byte(i * piece + k));
      continue;
    }
    uint8_t v = 0;
    for (int d = 0; d < 9; ++d) v ^= product[kCodedRows[i - 9][d]][byte(d * piece + k)];
    out[k] = static_cast<char>(v);
  }
  return out;
}

// Fragment i = piece i of every block of at most 4608 bytes, in block order.
inline std::map<int, std::string> EncodeFragments(const std::string& content) {
  std::map<int, std::string> fragments;
  for (int i = 0; i < 12; ++i) fragments[i];
  for (size_t offset = 0; offset < content.size(); offset += 4608) {
    const std::string_view block = std::string_view(content).substr(offset, 4608);
    for (int i = 0; i < 12; ++i) fragments[i] += EncodePiece(block, i);
  }
  return fragments;
}

}  // namespace zarn::refserver::testing
