/*
 * Tests for the main frame's quota figures. ComputeQuotaDisplay takes a quota, a second byte count
 * added to the size, a file count and a size, and from them builds status fields, a gauge scaled
 * to 1000, and a label. IsOverQuota and the tab build order are checked alongside it.
 */
#include "brivane_configuration/main_frame_model.h"

#include <gtest/gtest.h>

#include "support/temp_data_folder.h"

namespace zarn {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(MainFrameModel, UnknownQuotaShowsTheSizeAlone) {
  QuotaDisplay d = ComputeQuotaDisplay(kQuotaUnknown, 0, 12, 3 * kMiB);
  EXPECT_EQ(d.fields, (std::vector<std::string>{"Backup Size: 3.0 MB", "Files: 12"}));
  EXPECT_FALSE(d.has_gauge);
  // The second argument is added to the size and shown in parentheses: 3 MiB plus 1 MiB gives (4.0
  // MB).
  d = ComputeQuotaDisplay(kQuotaUnknown, kMiB, 12, 3 * kMiB);
  EXPECT_EQ(d.fields[0], "Backup Size: 3.0 MB (4.0 MB)");
  EXPECT_FALSE(IsOverQuota(kQuotaUnknown, 100, 1LL << 50));
}

TEST(MainFrameModel, KnownQuotaShowsFourFieldsGaugeAndLabel) {
  QuotaDisplay d = ComputeQuotaDisplay(10 * kMiB, 0, 7, 4 * kMiB);
  EXPECT_EQ(d.fields, (std::vector<std::string>{"Quota: 10.0 MB", "Used: 4.0 MB", "Remaining: 6.0 MB",
                                                "Files: 7"}));
  EXPECT_TRUE(d.has_gauge);
  // The gauge runs to 1000, so 4 of 10 MiB gives 400.
  EXPECT_EQ(d.gauge_value, 400);
  EXPECT_EQ(d.label, "40.0% of quota used");
  EXPECT_FALSE(d.label_red);

  // With 2 MiB added, 6 of 10 MiB count as used, leaving 4.0 MB remaining and a gauge of 600.
  d = ComputeQuotaDisplay(10 * kMiB, 2 * kMiB, 7, 4 * kMiB);
  EXPECT_EQ(d.fields[1], "Used: 4.0 MB (6.0 MB)");
  EXPECT_EQ(d.fields[2], "Remaining: 4.0 MB");
  EXPECT_EQ(d.gauge_value, 600);
}

TEST(MainFrameModel, ExactlyTheQuotaIsNotOverIt) {
  QuotaDisplay d = ComputeQuotaDisplay(10 * kMiB, 4 * kMiB, 1, 6 * kMiB);
  EXPECT_EQ(d.label, "100.0% of quota used");
  EXPECT_FALSE(d.label_red);
  EXPECT_FALSE(IsOverQuota(10 * kMiB, 4 * kMiB, 6 * kMiB));
  d = ComputeQuotaDisplay(10 * kMiB, 4 * kMiB, 1, 7 * kMiB);
  EXPECT_EQ(d.label, "110.0% of quota used - over quota");
  EXPECT_TRUE(d.label_red);
  // At 11 of 10 MiB the gauge stops at 1000, and the remaining amount shows 0 rather than a
  // negative figure.
  EXPECT_EQ(d.gauge_value, 1000);
  EXPECT_EQ(d.fields[2], "Remaining: 0 bytes");
  EXPECT_TRUE(IsOverQuota(10 * kMiB, 4 * kMiB, 7 * kMiB));
}

TEST(MainFrameModel, NoQuotaAtAll) {
  // A quota of 0 is not kQuotaUnknown: it gets its own red label instead of a percentage.
  QuotaDisplay d = ComputeQuotaDisplay(0, 0, 1, 10);
  EXPECT_EQ(d.gauge_value, 100);
  EXPECT_EQ(d.label, "No available quota");
  EXPECT_TRUE(d.label_red);
}

TEST(MainFrameModel, NoFilesOrANegativeSizeCountsNothing) {
  EXPECT_EQ(ComputeQuotaDisplay(kQuotaUnknown, 0, 0, 5000).fields[0], "Backup Size: 0 bytes");
  EXPECT_EQ(ComputeQuotaDisplay(kQuotaUnknown, 0, 3, -5).fields[0], "Backup Size: 0 bytes");
}

TEST(MainFrameModel, TheQuotaPageOpensOverHttps) {
  testing::TempDataFolder data;
  EXPECT_EQ(QuotaPurchaseAddress().rfind("https://", 0), 0u);
  EXPECT_NE(QuotaPurchaseAddress().find("/buyquota.html"), std::string::npos);
}

TEST(MainFrameModel, ShownTabIsBuiltFirstThenTheOthersInOrder) {
  // The shown tab comes first and the rest follow in order. An index outside 0 to count-1 leaves
  // the plain order.
  EXPECT_EQ(TabBuildOrder(0, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(TabBuildOrder(3, 5), (std::vector<int>{3, 0, 1, 2, 4}));
  EXPECT_EQ(TabBuildOrder(4, 5), (std::vector<int>{4, 0, 1, 2, 3}));
  EXPECT_EQ(TabBuildOrder(7, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(TabBuildOrder(-1, 5), (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace zarn
