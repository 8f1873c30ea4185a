#include "core/history_details.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn {
namespace {

// Enough paths to fill several blocks and grow the table many times, with an empty path and
// paths longer than a block's share among them.
std::vector<std::string> ManyPaths() {
  std::vector<std::string> paths = {"", std::string(300 * 1024, 'L'), "C:\\a", "C:\\A"};
  for (int i = 0; i < 20000; ++i) {
    paths.push_back("C:\\home\\ann\\tree\\d" + std::to_string(i % 97) + "\\file" +
                    std::to_string(i) + ".bin");
  }
  paths.push_back(std::string(70 * 1024, 'M'));
  return paths;
}

TEST(HistoryDetailsTest, EachPathOnceInTheOrderAddedWithDetailsThatStayPut) {
  const std::vector<std::string> paths = ManyPaths();
  HistoryDetails details;
  EXPECT_EQ(details.Find("C:\\a"), nullptr);
  EXPECT_FALSE(details.StoredPath("C:\\a"));
  HistoryFigures& first = details[paths[2]];
  first.flags = 7;
  for (size_t i = 0; i < paths.size(); ++i) details[paths[i]].patch_size = static_cast<int64_t>(i);
  details["C:\\a"].file_size = 9;  // already there: the same detail

  ASSERT_EQ(details.size(), paths.size());
  EXPECT_EQ(&first, details.Find("C:\\a"));
  EXPECT_EQ(first.flags, 7u);
  EXPECT_EQ(first.file_size, 9);
  EXPECT_EQ(details.Find("C:\\A")->patch_size, 3);  // paths are compared exactly
  EXPECT_EQ(details.Find("C:\\b"), nullptr);
  size_t i = 0;
  for (const auto& [path, detail] : details) {
    const size_t expected = i == 0 ? 2 : i <= 2 ? i - 1 : i;  // "C:\\a" came first
    EXPECT_EQ(path, paths[expected]);
    EXPECT_EQ(detail.patch_size, static_cast<int64_t>(expected));
    EXPECT_EQ(details.StoredPath(paths[expected])->data(), path.data());
    ++i;
  }
}

TEST(HistoryDetailsTest, MovedDetailsKeepTheirPaths) {
  HistoryDetails details;
  details["C:\\x"].flags = 1;
  const std::string_view stored = *details.StoredPath("C:\\x");
  HistoryDetails moved = std::move(details);
  EXPECT_EQ(moved.Find("C:\\x")->flags, 1u);
  EXPECT_EQ(moved.StoredPath("C:\\x")->data(), stored.data());
}

}  // namespace
}  // namespace zarn
