#include "gui/text_wrap.h"

#include <algorithm>
#include <vector>

namespace zarn {
namespace {

// Where the UTF-8 characters of text start.
std::vector<size_t> CharacterStarts(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// One paragraph (no line ends) broken into lines.
void WrapParagraph(const std::string& text, int width, const MeasureText& measure, std::string& out) {
  std::string rest = text;
  while (!rest.empty() && measure(rest) > width) {
    const std::vector<size_t> starts = CharacterStarts(rest);
    // Where the first n characters end.
    auto end_of = [&](size_t n) { return n < starts.size() ? starts[n] : rest.size(); };
    // The longest head that fits, one character at least.
    size_t fits = 1;
    while (fits < starts.size() && measure(rest.substr(0, end_of(fits + 1))) <= width) ++fits;
    const size_t end = end_of(fits);
    if (end >= rest.size()) break;  // one character wider than the line: it stands alone
    size_t cut = rest.rfind(' ', end);
    size_t next = cut;
    if (cut != std::string::npos && cut > 0 && cut <= end) {
      next = cut + 1;  // the blank goes
    } else {
      // A word wider than the line: after a folder separator when one fits, else where it stops.
      const size_t separator = rest.find_last_of("/\\", end - 1);
      cut = separator != std::string::npos && separator + 1 < end ? separator + 1 : end;
      next = cut;
    }
    const size_t kept = rest.find_last_not_of(' ', cut == 0 ? 0 : cut - 1);
    out += rest.substr(0, kept == std::string::npos ? cut : std::min(cut, kept + 1));
    out += '\n';
    rest.erase(0, next);
    rest.erase(0, rest.find_first_not_of(' '));  // no line starts with the blanks it broke at
  }
  out += rest;
}

}  // namespace

std::string WrapText(const std::string& text, int width, const MeasureText& measure) {
  std::string out;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find('\n', begin);
    WrapParagraph(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin), width,
                  measure, out);
    if (end == std::string::npos) break;
    out += '\n';
    begin = end + 1;
  }
  return out;
}

}  // namespace zarn
