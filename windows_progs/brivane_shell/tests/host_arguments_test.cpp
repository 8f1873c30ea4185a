#include "brivane_shell/host/host_arguments.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// A file manager passes names as bytes: each comes to the menu mapped as every reader maps it,
// whether or not it is UTF-8; what has no Windows form is left out and said so.
TEST(HostArguments, EveryNameIsTakenByItsBytes) {
  const std::string latin1 = "caf\xE9.txt";           // not UTF-8
  const std::string mapped = "caf\xEF\x83\xA9.txt";   // U+F0E9 in its place
  struct Case {
    std::vector<std::string> args;
    bool restore;
    std::vector<std::string> items;
    std::vector<std::string> skipped;
    const char* error;  // nullptr: parsed
  };
  const Case cases[] = {
      {{"--restore", "/home/u/" + latin1}, true, {"C:\\home\\u\\" + mapped}, {}, nullptr},
      {{"/d/a", "/d/" + latin1, "/d/b\x7F", "/d/c:d", "/d/\xFF\xFE", "/d/e f ", "/d/g"},
       false,
       {"C:\\d\\a", "C:\\d\\" + mapped, "C:\\d\\b\x7F", "C:\\d\\c\xEF\x80\xBA" "d",
        "C:\\d\\\xEF\x83\xBF\xEF\x83\xBE", "C:\\d\\e f ", "C:\\d\\g"},
       {},
       nullptr},
      {{"/d/a", latin1}, false, {"C:\\d\\a"}, {latin1}, nullptr},
      {{"--restore", latin1}, true, {}, {latin1}, "no file or folder to act on"},
      {{"--bogus", "/d/a"}, false, {}, {}, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::vector<std::string> skipped;
    std::optional<HostArguments> parsed = ParseHostArguments(c.args, &error, &skipped);
    EXPECT_EQ(skipped, c.skipped) << c.args.back();
    if (c.error) {
      EXPECT_FALSE(parsed.has_value()) << c.args.back();
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->restore, c.restore);
    EXPECT_EQ(parsed->selection.items, c.items);
  }
}

TEST(HostArguments, ItemsLeftOutAreNamedAsAFileManagerShowsThem) {
  std::vector<std::string> skipped = {"docs/caf\xE9.txt"};
  EXPECT_EQ(SkippedItemsText(skipped),
            "These items were left out: only an item named by its full path can be restored.\n"
            "docs/caf\xEF\xBF\xBD.txt");
  for (int i = 0; i < 12; ++i) skipped.push_back("n" + std::to_string(i));
  const std::string many = SkippedItemsText(skipped);
  EXPECT_NE(many.find("\nn8\n"), std::string::npos);
  EXPECT_EQ(many.find("\nn9"), std::string::npos);
  EXPECT_NE(many.find("\nand 3 more"), std::string::npos);
}

}  // namespace
}  // namespace zarn
