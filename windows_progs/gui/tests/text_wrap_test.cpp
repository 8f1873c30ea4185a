/*
 * Tests WrapText with a width function passed in. Every line must fit the width and the text's own
 * line ends are kept. Breaks fall at the last blank, or after a slash or backslash, when that
 * fits; blanks at a break are dropped, and a word longer than the width is cut.
 */
#include "gui/text_wrap.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// One unit per byte: widths in characters of ASCII text.
int Bytes(const std::string& text) { return static_cast<int>(text.size()); }

TEST(TextWrapTest, EveryLineFitsAndNothingIsLost) {
  const struct {
    const char* text;
    int width;
    const char* wrapped;
  } cases[] = {
      {"", 10, ""},
      {"fits as it is", 20, "fits as it is"},
      {"breaks at the last blank", 12, "breaks at\nthe last\nblank"},
      {"a blank just past the line", 6, "a\nblank\njust\npast\nthe\nline"},
      {"kept\nline ends\n", 20, "kept\nline ends\n"},
      {"1 file could not be backed up; /tmp/root/var/lib/zarn/data/zarn.log names it", 30,
       "1 file could not be backed up;\n/tmp/root/var/lib/zarn/data/\nzarn.log names it"},
      {"C:\\Documents\\letters\\x.txt", 14, "C:\\Documents\\\nletters\\x.txt"},
      {"nothingtobreakat", 6, "nothin\ngtobre\nakat"},
      {"two  blanks", 5, "two\nblank\ns"},
      {"ab c", 0, "a\nb\nc"},  // a width below any character still ends
  };
  for (const auto& c : cases) {
    const std::string wrapped = WrapText(c.text, c.width, Bytes);
    EXPECT_EQ(wrapped, c.wrapped) << c.text;
    // The check measures each line between newlines and skips width 0, where no line can fit and
    // each character gets its own line.
    if (c.width > 0) {
      size_t begin = 0;
      while (begin <= wrapped.size()) {
        size_t end = wrapped.find('\n', begin);
        if (end == std::string::npos) end = wrapped.size();
        EXPECT_LE(static_cast<int>(end - begin), c.width) << c.text;
        begin = end + 1;
      }
    }
  }
}

// A character is never cut in two: widths are asked of whole UTF-8 characters.
TEST(TextWrapTest, CharactersStayWhole) {
  // Counts UTF-8 characters by skipping continuation bytes, the ones of the form 10xxxxxx.
  auto characters = [](const std::string& text) {
    int n = 0;
    for (unsigned char byte : text) n += (byte & 0xC0) != 0x80;
    return n;
  };
  EXPECT_EQ(WrapText("\xc3\xa9t\xc3\xa9\xc3\xa9t\xc3\xa9", 3, characters), "\xc3\xa9t\xc3\xa9\n\xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace zarn
