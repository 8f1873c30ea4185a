/*
 * Splits text, hex-encodes bytes and SHA-1 digests through OpenSSL's EVP interface,
 * percent-escapes text, parses the built-in version text, and hashes and compares text without
 * regard to case. The case-insensitive pair both walk their texts one code point at a time through
 * NextFolded. Two texts that EqualsNoCase calls equal therefore feed the same sequence of values
 * into the hash. An invalid byte gets a value of its own instead of being folded.
 */
#include "core/text_helpers.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "platform/utf16.h"

namespace zarn {

std::vector<std::string> SplitString(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Each search starts just after the previous separator, so "a,,b" gives "a", "", "b": the second
  // search finds a separator right at start.
  for (size_t pos = text.find(separator); pos != std::string_view::npos;
       pos = text.find(separator, start)) {
    pieces.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

void SplitInPlace(std::vector<char*>& pieces, std::string& buffer, char separator) {
  char* piece = buffer.data();
  for (char& c : buffer) {
    if (c == separator) {
      c = '\0';
      pieces.push_back(piece);
      piece = &c + 1;
    }
  }
  pieces.push_back(piece);
}

std::string HexLower(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, so the byte 0x3A gives "3a".
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A SHA-1 digest is 20 bytes, so a success that reports any other length is treated as a failure
  // too.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
      length != 20) {
    std::fprintf(stderr, "SHA-1 is not available from the crypto library\n");
    std::abort();
  }
  return HexLower(digest, length);
}

void EscapeUriChar(std::string& out, char32_t c) {
  static const char kDigits[] = "0123456789abcdef";
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    out += static_cast<char>(c);
    return;
  }
  switch (c) {
    case '$': case '_': case '.': case '!': case '*': case '\'': case '(': case ')': case ',':
      out += static_cast<char>(c);
      return;
    default:
      break;
  }
  // A code point below 256 is written as its own value: a space (0x20) gives "%20" and 0xE9 gives
  // "%e9".
  if (c < 256) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
    return;
  }
  LogError("Unicode character in URI not escaped");
}

std::string EscapeUri(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  size_t pos = 0;
  while (pos < text.size()) {
    // An invalid byte stands for no code point below 256: it is dropped like one above.
    std::optional<char32_t> c = platform::NextCodePoint(text, pos);
    EscapeUriChar(out, c ? *c : char32_t{0xFFFD});
  }
  return out;
}

char32_t FoldCaseCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Adds 32 across 0xC0..0xDE except 0xD7, so 0xC9 becomes 0xE9.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // In these runs the upper-case form is even and its lower-case partner odd: 0x100 gives 0x101,
    // and 0x101 stays as it is.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
      return c | 1;
    // Here the pairs are shifted by one, with the upper-case form odd: 0x139 gives 0x13A, and
    // 0x13A stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
      return (c & 1) ? c + 1 : c;
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c == 0x386) return 0x3AC;
  // 0x388..0x38A move by 37 to 0x3AD..0x3AF, and 0x38E and 0x38F move by 63 to 0x3CD and 0x3CE.
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x460 && c <= 0x4FF && c != 0x482 && !(c >= 0x483 && c <= 0x489) && c != 0x4C0 &&
      c != 0x4CF) {
    // In 0x4C1..0x4CE the upper-case form is odd; elsewhere in this range it is even, so c | 1
    // folds it.
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : c;
    return c | 1;
  }
  return c;
}

namespace {

ClientVersion ParseClientVersion(std::string_view text) {
  ClientVersion version;
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', start)) {
    tokens.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  tokens.push_back(text.substr(start));
  // With fewer than four dot-separated tokens all fields stay 0, and only the first four tokens
  // are read. A token with no digits leaves its field 0, because from_chars does not touch value
  // when it fails.
  if (tokens.size() <= 3) return version;
  uint16_t* fields[4] = {&version.a, &version.b, &version.c, &version.d};
  for (int i = 0; i < 4; ++i) {
    unsigned long value = 0;
    std::from_chars(tokens[static_cast<size_t>(i)].data(),
                    tokens[static_cast<size_t>(i)].data() + tokens[static_cast<size_t>(i)].size(),
                    value);
    *fields[i] = static_cast<uint16_t>(value);
  }
  return version;
}

// Decodes one code point; an invalid byte stands for itself as U+DC80.. so that texts with
// different invalid bytes stay different.
char32_t NextFolded(std::string_view text, size_t& pos) {
  size_t at = pos;
  std::optional<char32_t> c = platform::NextCodePoint(text, pos);
  return c ? FoldCaseCodePoint(*c) : char32_t{0xDC00} + static_cast<unsigned char>(text[at]);
}

}  // namespace

ClientVersion GetClientVersion() { return ParseClientVersion(kClientVersionText); }

uint64_t PackClientVersion(const ClientVersion& v) {
  return uint64_t{v.a} | uint64_t{v.b} << 16 | uint64_t{v.c} << 32 | uint64_t{v.d} << 48;
}

uint32_t HashStringNoCase(std::string_view text) {
  // One-at-a-time over the folded code points.
  uint32_t h = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    h += NextFolded(text, pos);
    h += h << 10;
    h ^= h >> 6;
  }
  // Final mixing after the last code point; the empty text hashes to 0.
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

bool EqualsNoCase(std::string_view x, std::string_view y) {
  size_t px = 0;
  size_t py = 0;
  while (px < x.size() && py < y.size()) {
    if (NextFolded(x, px) != NextFolded(y, py)) return false;
  }
  // Both texts must run out together: "ab" and "a" differ even though every pair that was compared
  // matched.
  return px == x.size() && py == y.size();
}

}  // namespace zarn
