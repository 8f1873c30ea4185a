#include "platform/windows_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/display_path.h"
#include "platform/utf16.h"

namespace zarn::platform {
namespace {

// U+F000 + n in UTF-8.
std::string Mapped(unsigned n) {
  std::string out;
  AppendUtf8(out, 0xF000 + n);
  return out;
}

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct NameCase {
  const char* what;
  std::string posix;    // the name's bytes
  std::string windows;  // its Windows form
  std::string shown;    // as a window shows it
};

std::vector<NameCase> NameCases() {
  const std::string latin1_255(255, '\xE9');
  std::string mapped_255, shown_255;
  for (int i = 0; i < 255; ++i) {
    mapped_255 += Mapped(0xE9);
    shown_255 += kReplacement;
  }
  const std::string ascii_255(255, 'n');
  return {
      {"plain", "report.doc", "report.doc", "report.doc"},
      {"UTF-8", "na\xC3\xAFve \xE2\x82\xAC.txt", "na\xC3\xAFve \xE2\x82\xAC.txt",
       "na\xC3\xAFve \xE2\x82\xAC.txt"},
      {"colon", "Meeting 10:30.txt", "Meeting 10" + Mapped(':') + "30.txt", "Meeting 10:30.txt"},
      {"tab", "a\tb", "a" + Mapped('\t') + "b", "a\tb"},
      {"backslash", "back\\slash", "back" + Mapped('\\') + "slash", "back\\slash"},
      {"newline", "new\nline", "new" + Mapped('\n') + "line", "new\nline"},
      {"carriage return", "cr\r", "cr" + Mapped('\r'), "cr\r"},
      {"every other character a Windows path cannot hold", "\"*<>?|\x01\x1F",
       Mapped('"') + Mapped('*') + Mapped('<') + Mapped('>') + Mapped('?') + Mapped('|') +
           Mapped(0x01) + Mapped(0x1F),
       "\"*<>?|\x01\x1F"},
      {"DEL stands for itself", "del\x7F", "del\x7F", "del\x7F"},
      {"Latin-1", "caf\xE9.txt", "caf" + Mapped(0xE9) + ".txt", "caf" + kReplacement + ".txt"},
      {"lone continuation byte", "x\x80y", "x" + Mapped(0x80) + "y", "x" + kReplacement + "y"},
      {"overlong slash", "over\xC0\xAFlong", "over" + Mapped(0xC0) + Mapped(0xAF) + "long",
       "over" + kReplacement + kReplacement + "long"},
      {"surrogate", "s\xED\xA0\x80", "s" + Mapped(0xED) + Mapped(0xA0) + Mapped(0x80),
       "s" + kReplacement + kReplacement + kReplacement},
      {"cut sequence", "cut\xE2\x82", "cut" + Mapped(0xE2) + Mapped(0x82),
       "cut" + kReplacement + kReplacement},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", Mapped(0xF4) + Mapped(0x90) + Mapped(0x80) + Mapped(0x80),
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"255 bytes of Latin-1", latin1_255, mapped_255, shown_255},
      {"255 bytes of ASCII", ascii_255, ascii_255, ascii_255},
      // A reserved private-use character of the name itself goes byte by byte, so that it
      // never reads back as the colon it would stand for.
      {"reserved private-use character", "pua\xEF\x80\xBA",
       "pua" + Mapped(0xEF) + Mapped(0x80) + Mapped(0xBA), "pua\xEF\x80\xBA"},
      {"other private-use characters stand for themselves", "\xEF\x81\x81\xEE\x80\x80",
       "\xEF\x81\x81\xEE\x80\x80", "\xEF\x81\x81\xEE\x80\x80"},
  };
}

TEST(WindowsNameTest, EveryNameMapsThereAndBackByteForByte) {
  for (const NameCase& c : NameCases()) {
    const std::string windows = ToWindowsName(c.posix);
    EXPECT_EQ(windows, c.windows) << c.what;
    EXPECT_TRUE(IsValidUtf8(windows)) << c.what;
    EXPECT_EQ(windows.find_first_of(std::string("\\/:*?\"<>|\n\r\t\0", 13)), std::string::npos)
        << c.what;
    EXPECT_EQ(ToPosixName(windows), c.posix) << c.what;
    EXPECT_EQ(DisplayName(windows), c.shown) << c.what;

    // The same name as a folder holding a file, and as a file in it.
    const std::string posix_path = "/home/alice/" + c.posix + "/" + c.posix;
    const std::string windows_path = "C:\\home\\alice\\" + c.windows + "\\" + c.windows;
    EXPECT_EQ(ToWindowsPath(posix_path), windows_path) << c.what;
    EXPECT_EQ(ToPosixPath(windows_path), posix_path) << c.what;
    EXPECT_EQ(DisplayPath(windows_path), "/home/alice/" + c.shown + "/" + c.shown) << c.what;
  }
}

// No two names share a Windows form, and each comes back whole: names of random bytes, biased
// towards the edges of UTF-8 and the reserved characters' own bytes.
TEST(WindowsNameTest, RandomNamesComeBackWholeAndApart) {
  const unsigned char pieces[] = {'a', ':', '\\', '\n', 0x7F, 0x80, 0xBF, 0xC0, 0xC3, 0xA9,
                                  0xE2, 0x82, 0xAC, 0xED, 0xA0, 0xEF, 0x80, 0x81, 0x83, 0xBA,
                                  0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x90, 0xF5, 0xFF, '.', ' '};
  uint32_t x = 20261231;
  std::set<std::string> forms;
  for (int n = 0; n < 20000; ++n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::string name;
    for (uint32_t length = 1 + x % 9, y = x; length > 0; --length, y = y * 1103515245u + 12345u)
      name += static_cast<char>(pieces[(y >> 16) % sizeof pieces]);
    const std::string windows = ToWindowsName(name);
    ASSERT_TRUE(IsValidUtf8(windows)) << n;
    ASSERT_EQ(ToPosixName(windows), name) << n;
    forms.insert(name + '/' + windows);
  }
  std::set<std::string> names, windows_forms;
  for (const std::string& pair : forms) {
    const size_t slash = pair.find('/');
    names.insert(pair.substr(0, slash));
    windows_forms.insert(pair.substr(slash + 1));
  }
  EXPECT_EQ(names.size(), windows_forms.size());
}

TEST(WindowsNameTest, WindowsFormsThatNameNoFile) {
  EXPECT_EQ(ToPosixName(""), std::nullopt);
  EXPECT_EQ(ToPosixName("a/b"), std::nullopt);
  EXPECT_EQ(ToPosixName(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(ToPosixPath("C:\\a\\b/c"), std::nullopt);
  EXPECT_EQ(ToPosixPath("D:\\a"), std::nullopt);
  EXPECT_EQ(ToPosixPath("a\\b"), std::nullopt);
  EXPECT_EQ(ToWindowsPath("relative/a"), std::nullopt);
  // Neither "/" nor NUL has a reserved character: U+F02F and U+F000 stand for themselves.
  EXPECT_EQ(ToPosixName(Mapped('/')), Mapped('/'));
  EXPECT_EQ(ToPosixName(Mapped(0)), Mapped(0));
  // A character a name never shows raw in Windows form still reads back as itself.
  EXPECT_EQ(ToPosixPath("C:\\a:b"), "/a:b");
}

TEST(WindowsPathTest, DrivesSeparatorsAndRoots) {
  const struct {
    std::string windows;
    std::string posix;
  } cases[] = {
      {"C:", "/"},          {"C:\\", "/"},           {"c:\\x", "/x"},
      {"C:\\a\\", "/a"},    {"C:\\data\\\\zarn.log", "/data/zarn.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToPosixPath(c.windows), c.posix) << c.windows;
  EXPECT_EQ(ToWindowsPath("/"), "C:\\");
  EXPECT_EQ(ToWindowsPath("//a//b/"), "C:\\a\\b");
}

// Paths stored before names were mapped whole held " * < > ? as they are.
TEST(WindowsPathTest, StoredPathsComeInTheirCurrentForm) {
  const struct {
    std::string stored;
    std::string current;
  } cases[] = {
      {"C:\\x\\What?.txt", "C:\\x\\What" + Mapped('?') + ".txt"},
      {"C:\\a*\\\"b\" <c>\\", "C:\\a" + Mapped('*') + "\\" + Mapped('"') + "b" + Mapped('"') + " " +
                                   Mapped('<') + "c" + Mapped('>') + "\\"},
      {"C:\\", "C:\\"},
      {"C:\\home\\alice\\report.doc", "C:\\home\\alice\\report.doc"},
      {"C:\\x\\caf" + Mapped(0xE9), "C:\\x\\caf" + Mapped(0xE9)},
      {"simple.map", "simple.map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CurrentWindowsForm(c.stored), c.current) << c.stored;
    EXPECT_EQ(CurrentWindowsForm(c.current), c.current) << c.current;
  }
}

TEST(DisplayPathTest, PathsAsALinuxUserReadsThem) {
  EXPECT_EQ(DisplayPath("C:\\"), "/");
  EXPECT_EQ(DisplayPath("C:"), "/");
  EXPECT_EQ(DisplayPath("C:\\home\\alice\\"), "/home/alice/");
  EXPECT_EQ(DisplayPath("C:\\home\\alice\\co" + Mapped(':') + "lon"), "/home/alice/co:lon");
  // The engine's own uploads and other texts that are no path stay as they are.
  EXPECT_EQ(DisplayPath("simple.map"), "simple.map");
  EXPECT_EQ(DisplayPath(""), "");
  EXPECT_EQ(DisplayName("zarn.log"), "zarn.log");
}

}  // namespace
}  // namespace zarn::platform
