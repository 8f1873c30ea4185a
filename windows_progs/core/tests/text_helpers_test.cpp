/*
 * Checks the text helpers one behaviour at a time, mostly through tables of input and expected
 * result. SplitString and SplitInPlace split on one delimiter but treat a trailing empty piece
 * differently. Sha1Hex hashes the UTF-8 bytes of its input. EscapeUri percent-escapes code points
 * and drops wider ones, logging each one it drops. The no-case comparisons must agree with their
 * hash so that NoCaseHash and NoCaseEqual can key an unordered_map.
 */
#include "core/text_helpers.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "support/log_capture.h"

namespace zarn {
namespace {

using Pieces = std::vector<std::string>;

TEST(TextHelpersTest, SplitString) {
  struct Case {
    const char* text;
    Pieces pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b"}},
      {",b", {"", "b"}},
      {",", {""}},
      {",,", {"", ""}},
      {"Dokumente,été", {"Dokumente", "été"}},
  };
  // A trailing delimiter adds no piece here, so "," yields one empty piece and "," "," yields two.
  for (const Case& c : cases) EXPECT_EQ(SplitString(c.text, ','), c.pieces) << c.text;
}

TEST(TextHelpersTest, SplitInPlaceKeepsEmptyPiecesAndPointsIntoTheBuffer) {
  struct Case {
    const char* text;
    Pieces pieces;
  } cases[] = {
      {"a,b,", {"a", "b", ""}},
      {"", {""}},
      {"|x||y", {"", "x", "", "y"}},
      {"C:\\a.txt", {"C:\\a.txt"}},
  };
  for (const Case& c : cases) {
    std::string buffer = c.text;
    std::vector<char*> pointers;
    // Cases that begin with '|' are split on '|'; all others are split on ','.
    SplitInPlace(pointers, buffer, c.text[0] == '|' ? '|' : ',');
    Pieces pieces(pointers.begin(), pointers.end());
    EXPECT_EQ(pieces, c.pieces) << c.text;
    for (char* p : pointers) {
      EXPECT_GE(p, buffer.data());
      // The upper bound includes the buffer's end, where a trailing empty piece starts at the
      // terminator.
      EXPECT_LE(p, buffer.data() + buffer.size());
    }
  }
  // Appends to what the array already holds.
  std::string buffer = "x:y";
  std::vector<char*> pointers(1, nullptr);
  // The one nullptr already in the vector stays, and "x:y" appends two pointers, so the size is 3.
  SplitInPlace(pointers, buffer, ':');
  EXPECT_EQ(pointers.size(), 3u);
}

TEST(TextHelpersTest, Sha1HexOfUtf8Bytes) {
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // "é" is hashed as its two UTF-8 bytes.
  EXPECT_EQ(Sha1Hex("é"), "bf15be717ac1b080b4f1c456692825891ff5073d");
}

TEST(TextHelpersTest, EscapeUri) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"AZaz09$_.!*'(),", "AZaz09$_.!*'(),"},
      {"my laptop", "my%20laptop"},
      {"-~;", "%2d%7e%3b"},
      {"a/b?c=d&e%", "a%2fb%3fc%3dd%26e%25"},
      {"café", "caf%e9"},  // U+00E9 by its own code, not its UTF-8 bytes
      {"ÿ", "%ff"},        // the last code that is escaped
      {"\x01\x7f", "%01%7f"},
      {"", ""},
  };
  // Every case here is escapable, so nothing may be logged.
  testing::LogCapture capture;
  for (const Case& c : cases) EXPECT_EQ(EscapeUri(c.text), c.escaped) << c.text;
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(TextHelpersTest, EscapeUriDropsWideCharactersWithOneErrorEach) {
  testing::LogCapture capture;
  // Two Cyrillic letters, a lone invalid byte and U+0100.
  EXPECT_EQ(EscapeUri("aДbж\xff" "Ā"), "ab");
  // Each dropped character, including the invalid byte, logs exactly one error.
  EXPECT_EQ(capture.Lines(), std::vector<std::string>(4, "Error: Unicode character in URI not escaped"));

  std::string out = "x";
  // EscapeUriChar takes a code point and appends to what the string already holds.
  EscapeUriChar(out, U'\u00e9');
  EscapeUriChar(out, U'~');
  EXPECT_EQ(out, "x%e9%7e");
}

TEST(TextHelpersTest, ClientVersion) {
  const ClientVersion v = GetClientVersion();
  EXPECT_EQ(v.a, 1);
  EXPECT_EQ(v.b, 6);
  EXPECT_EQ(v.c, 4);
  EXPECT_EQ(v.d, 6);
  // The fields are packed 16 bits each with a lowest, so d=6, c=4, b=6, a=1 gives
  // 0x0006000400060001.
  EXPECT_EQ(PackClientVersion(v), 0x0006000400060001ull);
  EXPECT_EQ(PackClientVersion({0xFFFF, 0, 0, 0x8000}), 0x800000000000FFFFull);
}

TEST(TextHelpersTest, NoCaseKeys) {
  struct Case {
    const char* x;
    const char* y;
    bool equal;
  } cases[] = {
      {"Report.DOC", "report.doc", true},
      {"Été", "éTÉ", true},
      {"Док", "дОК", true},
      {"Ёлка", "ёЛКА", true},
      {"Σ", "σ", true},
      {"Łódź", "łÓDŹ", true},
      {"Ÿ", "ÿ", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"a", "á", false},
      {"", "", true},
      {"\xff", "\xfe", false},  // distinct invalid bytes stay distinct
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.x, c.y), c.equal) << c.x << " / " << c.y;
    // Comparing in both orders checks that the result is symmetric.
    EXPECT_EQ(EqualsNoCase(c.y, c.x), c.equal) << c.y << " / " << c.x;
    if (c.equal) {
      // Keys that compare equal must hash equal, or the map below could hold both.
      EXPECT_EQ(HashStringNoCase(c.x), HashStringNoCase(c.y)) << c.x;
    }
  }
  EXPECT_NE(HashStringNoCase("abc"), HashStringNoCase("abd"));

  std::unordered_map<std::string, int, NoCaseHash, NoCaseEqual> names;
  names["Documents"] = 1;
  names["DOCUMENTS"] = 2;
  names["Music"] = 3;
  // "Documents" and "DOCUMENTS" are one key, so the second assignment overwrites the first.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("documents"), 2);
}

}  // namespace
}  // namespace zarn
