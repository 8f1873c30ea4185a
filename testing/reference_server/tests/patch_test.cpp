/*
 * Runs ApplyPatch on a 10000-byte base of 4096 'a', 4096 'b' and 1808 'c', one row per patch text.
 * As the rows show, a patch is a count line, that many offset:type:length entries, then all data
 * bytes; type 0 writes the next length data bytes at the offset and type 2 sets the result size.
 */
#include <gtest/gtest.h>

#include "server/patch_apply.h"

namespace zarn::refserver {
namespace {

TEST(PatchApplyTest, Cases) {
  const std::string base = std::string(4096, 'a') + std::string(4096, 'b') + std::string(1808, 'c');
  struct Case {
    const char* name;
    std::string patch;
    int64_t expected_size;
    bool ok;
    std::string result;
  } cases[] = {
      {"replace first and last block",
       "3\n0:0:4\n8192:0:3\n10000:2:0\nWXYZ123", 10000, true,
       "WXYZ" + std::string(4092, 'a') + std::string(4096, 'b') + "123" + std::string(1805, 'c')},
      {"truncate only", "1\n5000:2:0\n", 5000, true, base.substr(0, 5000)},
      {"grow with a new block", "2\n10000:0:5\n10005:2:0\nhello", 10005, true, base + "hello"},
      {"size line missing keeps the base size", "1\n0:0:1\nZ", 10000, true, "Z" + base.substr(1)},
      {"later entries win where they overlap", "3\n100:0:4\n98:0:4\n10000:2:0\nAAAABBBB", 10000,
       true, base.substr(0, 98) + "BBBBAA" + base.substr(104)},
      {"a write past the end leaves zeros before it", "2\n10004:0:2\n10006:2:0\nzz", 10006, true,
       base + std::string(4, '\0') + "zz"},
      {"cut, then grown with zeros", "2\n5000:2:0\n6000:2:0\n", 6000, true,
       base.substr(0, 5000) + std::string(1000, '\0')},
      {"data shorter than the header", "2\n0:0:4\n10000:2:0\nWXY", 10000, false, ""},
      {"data longer than the header", "2\n0:0:4\n10000:2:0\nWXYZZ", 10000, false, ""},
      {"result size differs from the version", "1\n4000:2:0\n", 5000, false, ""},
      {"unknown entry type", "2\n0:1:4\n10000:2:0\nWXYZ", 10000, false, ""},
      {"count larger than the lines", "4\n0:0:4\n10000:2:0\nWXYZ", 10000, false, ""},
      {"not a number", "x\n", 10000, false, ""},
      {"negative offset", "2\n-4:0:4\n10000:2:0\nWXYZ", 10000, false, ""},
      {"empty patch", "", 10000, false, ""},
  };
  // Traced: in the overlap row AAAA lands at 100..103, then BBBB at 98..101, so 98..103 reads
  // BBBBAA; in the past-end row zz is written at 10004, leaving bytes 10000 to 10003 as zeros.
  for (const Case& c : cases) {
    std::string why;
    auto result = ApplyPatch(base, c.patch, c.expected_size, &why);
    // ASSERT stops at the first case accepted or refused wrongly, printing its name and the reason
    // given.
    ASSERT_EQ(result.has_value(), c.ok) << c.name << ": " << why;
    if (c.ok) {
      EXPECT_EQ(*result, c.result) << c.name;
    } else {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zarn::refserver
