// Small text operations whose exact results reach the servers or stored data: splitting, the
// SHA-1 hex digest credentials travel in, percent-escaping of query values, the client's own
// version, and case-insensitive keys for user-typed names. All calls are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// Every separator ends a piece (adjacent separators give empty pieces); the rest after the last
// separator is added only when it is not empty. "" gives no pieces, "a,b," gives {"a", "b"}.
std::vector<std::string> SplitString(std::string_view text, char separator);

// Replaces every separator in buffer with '\0' and appends to pieces a pointer to each piece,
// including an empty last one ("a,b," gives "a", "b", ""; "" gives one empty piece). The
// pointers point into buffer: it must outlive them and must not be resized meanwhile.
void SplitInPlace(std::vector<char*>& pieces, std::string& buffer, char separator);

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(const uint8_t* bytes, size_t size);

// SHA-1 of the text's UTF-8 bytes (no terminator) as 40 lower-case hexadecimal digits.
// Aborts the process when the digest cannot be computed: no caller can go on without it.
std::string Sha1Hex(std::string_view text);

// Percent-escapes a UTF-8 text for a query value. Letters, digits and $ _ . ! * ' ( ) , stay;
// other code points below 256 become "%xx" of the code point itself (so U+00E9 gives "%e9", not
// its UTF-8 bytes); code points from 256 up, and invalid UTF-8 bytes, are dropped, each with the
// error "Unicode character in URI not escaped".
std::string EscapeUri(std::string_view text);
// Appends the escape of one code point to out (as EscapeUri does for each).
void EscapeUriChar(std::string& out, char32_t c);

// The client's version "1.6.4.6" as four 16-bit numbers.
struct ClientVersion {
  uint16_t a = 0;
  uint16_t b = 0;
  uint16_t c = 0;
  uint16_t d = 0;
};
inline constexpr const char* kClientVersionText = "1.6.4.6";
ClientVersion GetClientVersion();
// a in bits 0-15, b in 16-31, c in 32-47, d in 48-63: the form stored and compared with the
// server's required version.
uint64_t PackClientVersion(const ClientVersion& version);

// Key functions for hash maps of user-typed names that ignore letter case (Latin, Greek and
// Cyrillic letters fold; other characters compare exactly). Texts equal under EqualsNoCase hash
// alike. Not for file-system paths, whose identity is exact (see platform::SamePath).
// The simple (one-to-one) lower-case mapping of one code point for the scripts user-typed names
// are written in: Latin, Greek (final sigma folds to sigma) and Cyrillic; others stay.
char32_t FoldCaseCodePoint(char32_t c);
uint32_t HashStringNoCase(std::string_view text);
bool EqualsNoCase(std::string_view x, std::string_view y);

struct NoCaseHash {
  size_t operator()(std::string_view text) const { return HashStringNoCase(text); }
};
struct NoCaseEqual {
  bool operator()(std::string_view x, std::string_view y) const { return EqualsNoCase(x, y); }
};

}  // namespace zarn
