/*
 * Converts between UTF-8 text and UTF-16LE bytes, and checks or escapes UTF-8. NextCodePoint is
 * the one UTF-8 decoder: validation, encoding and escaping all walk the text through it. Because a
 * bad byte advances pos by one, each of them handles invalid input one byte at a time.
 */
#include "platform/utf16.h"

namespace zarn::platform {

std::optional<char32_t> NextCodePoint(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int extra;
  char32_t cp;
  // For "é", bytes C3 A9, the lead byte gives cp 0x03 and one extra byte; then (0x03 << 6) | 0x29
  // is 0xE9. Continuation bytes 0x80 to 0xBF and leads from 0xF8 up reach the else branch.
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    ++pos;
    return std::nullopt;
  }
  // The last extra byte sits at pos + extra, which must lie inside the text.
  if (pos + static_cast<size_t>(extra) >= s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (int i = 1; i <= extra; ++i) {
    unsigned char cc = byte(pos + static_cast<size_t>(i));
    if ((cc & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 gives 0, below the two-byte minimum 0x80), values past U+10FFFF,
  // and surrogates.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += static_cast<size_t>(extra) + 1;
  return cp;
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size())
    if (!NextCodePoint(text, pos)) return false;
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<uint8_t> EncodeUtf16Le(std::string_view utf8) {
  std::vector<uint8_t> out;
  // Each input byte yields at most two output bytes: ASCII gives one unit, a bad byte one U+FFFD
  // unit, and four bytes give two units.
  out.reserve(utf8.size() * 2);
  const auto unit = [&](uint16_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = NextCodePoint(utf8, pos).value_or(0xFFFD);
    // U+1F600 becomes 0xF600 after the subtraction, which gives high unit D83D and low unit DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 | (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

bool IsWellFormedUtf16Le(const uint8_t* bytes, size_t size) {
  if (size % 2 != 0) return false;
  const size_t n = size / 2;
  for (size_t i = 0; i < n; ++i) {
    const unsigned u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    // A low surrogate reaching this point has no high one before it, because the low half of a
    // valid pair is skipped by ++i.
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == n) return false;
      const unsigned lo = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

std::string DecodeUtf16Le(const uint8_t* bytes, size_t size) {
  std::string out;
  out.reserve(size / 2);
  // Halving the size drops an odd last byte.
  size_t n = size / 2;
  for (size_t i = 0; i < n; ++i) {
    char32_t u = static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char32_t lo = static_cast<char32_t>(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // Any surrogate left here is unpaired: a high one without a low one after it, or a lone low
    // one.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

std::string EscapeUnprintable(std::string_view text, bool escape_backslash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    std::optional<char32_t> c = NextCodePoint(text, pos);
    // An invalid byte, the C0 controls, DEL and the C1 range count as control. U+0085 is escaped
    // byte by byte as "\xC2\x85".
    const bool control = !c || *c < 0x20 || *c == 0x7F || (*c >= 0x80 && *c < 0xA0);
    if (!control && !(escape_backslash && *c == '\\')) {
      out.append(text, start, pos - start);
      continue;
    }
    for (size_t i = start; i < pos; ++i) {
      const unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace zarn::platform
