/*
 * Splits a manifest reply into its length line and body, then parses the body, turning every
 * failure into RESULT_BAD_REPLY.
 */
#include "core/manifest_reply.h"

#include "core/result_codes.h"

namespace zarn {

int32_t ParseManifestLength(std::string_view reply, int64_t* length, size_t* body_offset) {
  size_t line_end = reply.find('\n');
  if (line_end == std::string_view::npos) return RESULT_BAD_REPLY;
  std::string_view text = reply.substr(0, line_end);
  // Only blanks around the number are trimmed, so "12\r\n" gives 12 while "1 2" fails on the inner
  // space.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return RESULT_BAD_REPLY;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return RESULT_BAD_REPLY;  // a sign included: no negative lengths
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the value at most 2^30 before the next multiply, so value *
    // 10 + 9 never overflows int64_t.
    if (value > kMaxManifestLength) return RESULT_BAD_REPLY;
  }
  *length = value;
  *body_offset = line_end + 1;
  return RESULT_OK;
}

int32_t ParseManifestReply(std::string_view bytes, std::unique_ptr<Manifest>* manifest) {
  // ParseManifest refuses invalid UTF-8 itself, logging why.
  *manifest = ParseManifest(bytes);
  return *manifest ? RESULT_OK : RESULT_BAD_REPLY;
}

}  // namespace zarn
