// UTF-8 <-> UTF-16LE conversion for the byte formats that carry UTF-16 (registry images, the user
// key file, the filter list and log). wchar_t is never used for them. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

// Encodes UTF-8 text as UTF-16LE code units (no byte-order mark, no terminator). Invalid UTF-8
// bytes become U+FFFD.
std::vector<uint8_t> EncodeUtf16Le(std::string_view utf8);
// Decodes UTF-16LE bytes (an odd last byte is ignored) to UTF-8; an unpaired surrogate becomes
// U+FFFD.
std::string DecodeUtf16Le(const uint8_t* bytes, size_t size);
// True when the bytes are whole UTF-16LE code units (an even count) with every surrogate paired.
bool IsWellFormedUtf16Le(const uint8_t* bytes, size_t size);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view text);
// Decodes one code point at text[pos], advancing pos; nullopt (pos advanced by one) when invalid.
std::optional<char32_t> NextCodePoint(std::string_view text, size_t& pos);
void AppendUtf8(std::string& out, char32_t code_point);
// Calls take(code point, its bytes) for each code point of text in order; a byte that does not
// begin a well-formed sequence comes alone, with nullopt.
template <typename Take>
void ForEachCodePoint(std::string_view text, Take take) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const std::optional<char32_t> c = NextCodePoint(text, pos);
    take(c, text.substr(start, pos - start));
  }
}
// The text with every character that is not printable (C0 and C1 controls, DEL) and every byte
// that is not UTF-8 written as "\xNN" per byte; with escape_backslash also "\", so that the
// form reads back unambiguously (names), without it paths stay legible (log texts).
std::string EscapeUnprintable(std::string_view text, bool escape_backslash);

}  // namespace zarn::platform
