#include "brivane/read_rights_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "platform/system_root.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

ReadRights RightsOwnedBy(uint32_t owner) { return ReadRights{owner, owner, 0600, true}; }

void RecordVersion(ReadRightsRecord& record, uint32_t time, const std::string& path, uint32_t owner,
            bool confirm) {
  const std::vector<VersionRead> reads = {{path, RightsOwnedBy(owner)}};
  ASSERT_TRUE(record.RecordPending(time, reads));
  if (confirm) {
    ASSERT_TRUE(record.Confirm(time, reads));
  }
}

// The owners of what Find gives, newest first, then what may lie before them.
std::string DescribeFound(ReadRightsRecord& record, const std::string& path, uint32_t when) {
  RecordedVersions found;
  if (!record.Find(path, when, &found)) return "unreadable";
  std::string text;
  for (const ReadRights& rights : found.rights) text += std::to_string(rights.owner) + " ";
  switch (found.before) {
    case RecordedVersions::Before::kNothing: return text + "-";
    case RecordedVersions::Before::kUnrecorded: return text + "unrecorded";
    case RecordedVersions::Before::kUnknown: return text + "unknown";
  }
  return text;
}

class ReadRightsRecordTest : public ::testing::Test {
 protected:
  testing::TempDataFolder data_;
};

TEST_F(ReadRightsRecordTest, FindGivesEveryVersionTheServerMayGive) {
  ReadRightsRecord record;
  ASSERT_TRUE(record.ok());
  // Nothing recorded yet: every version there is came before the record.
  EXPECT_EQ(DescribeFound(record, "C:\\p", 0), "unrecorded");
  RecordVersion(record, 100, "C:\\p", 1, true);
  RecordVersion(record, 200, "C:\\p", 2, true);
  RecordVersion(record, 300, "C:\\p", 3, false);  // its commit was never confirmed
  RecordVersion(record, 400, "C:\\p", 4, true);
  RecordVersion(record, 500, "C:\\q", 5, false);
  struct Case {
    const char* path;
    uint32_t when;
    const char* found;
  };
  const Case cases[] = {
      {"C:\\p", 0, "4 -"},
      {"C:\\p", 400, "4 -"},
      {"C:\\p", 399, "3 2 -"},  // the unconfirmed one, or the one before it
      {"C:\\p", 250, "2 -"},
      {"C:\\p", 100, "1 -"},
      {"C:\\p", 99, "unrecorded"},  // older than anything recorded
      {"C:\\q", 0, "5 unknown"},    // recorded since: a version before it would be too
      {"C:\\unknown", 0, "unknown"},
      {"C:\\unknown", 50, "unrecorded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeFound(record, c.path, c.when), c.found) << c.path << " " << c.when;
  }
  // The record is the engine's alone.
  struct stat st {};
  ASSERT_EQ(stat((platform::EngineRecordFolder() + "/reads.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ReadRightsRecordTest, PruningKeepsWhatTheManifestKeepsAndNeverGivesMore) {
  ReadRightsRecord record;
  for (uint32_t time : {100u, 200u, 300u}) RecordVersion(record, time, "C:\\kept", time, true);
  RecordVersion(record, 200, "C:\\gone", 7, true);
  Manifest manifest;
  // The server no longer holds the oldest version of one path and nothing of the other.
  for (uint32_t time : {200u, 300u}) {
    manifest.AddVersion("C:\\kept", FileVersion(time, 1, 1, 8, -1, "d", 8, 0));
  }
  ASSERT_TRUE(record.Prune(manifest, /*every_path=*/true, 0));
  EXPECT_EQ(DescribeFound(record, "C:\\kept", 300), "300 -");
  EXPECT_EQ(DescribeFound(record, "C:\\kept", 200), "200 -");
  // What was pruned is no version from before the record: nothing is judged in its place.
  EXPECT_EQ(DescribeFound(record, "C:\\kept", 150), "unknown");
  EXPECT_EQ(DescribeFound(record, "C:\\gone", 0), "unknown");
  // A manifest that lost a version in the middle (a member may shorten the stored one) takes
  // no record out of a path's chain.
  Manifest shortened;
  shortened.AddVersion("C:\\kept", FileVersion(200, 1, 1, 8, -1, "d", 8, 0));
  ASSERT_TRUE(record.Prune(shortened, /*every_path=*/true, 0));
  EXPECT_EQ(DescribeFound(record, "C:\\kept", 0), "300 -");
}

// A run's manifest only gains versions, so a prune looks at the paths recorded since the last
// one (a run that ended before its prune included) and leaves the others to a sweep: when the
// manifest was taken anew, and a week after the last.
TEST_F(ReadRightsRecordTest, PruneFollowsThePathsRecordedSinceTheLast) {
  constexpr int64_t kWeek = 7 * 24 * 3600;
  const int64_t now = 1'800'000'000;
  ReadRightsRecord record;
  RecordVersion(record, 100, "C:\\old", 1, true);
  Manifest empty;
  ASSERT_TRUE(record.Prune(empty, /*every_path=*/false, now));  // never swept: a sweep
  EXPECT_EQ(DescribeFound(record, "C:\\old", 0), "unknown");

  // Recorded by a run that ended before its prune, and by the next run, whose commit failed.
  RecordVersion(record, 200, "C:\\crashed", 2, true);
  RecordVersion(record, 300, "C:\\failed", 3, false);
  RecordVersion(record, 300, "C:\\kept", 4, true);
  Manifest manifest;
  manifest.AddVersion("C:\\kept", FileVersion(300, 1, 1, 8, -1, "d", 8, 0));
  manifest.AddVersion("C:\\crashed", FileVersion(400, 1, 1, 8, -1, "d", 8, 0));
  ASSERT_TRUE(record.Prune(manifest, /*every_path=*/false, now + 10));
  EXPECT_EQ(DescribeFound(record, "C:\\crashed", 0), "unknown");
  EXPECT_EQ(DescribeFound(record, "C:\\failed", 0), "unknown");
  EXPECT_EQ(DescribeFound(record, "C:\\kept", 0), "4 -");

  // Not recorded since: kept by a run's prune, dropped by each kind of sweep.
  struct Case {
    const char* what;
    bool every_path;
    int64_t at;
    bool swept;
  };
  const Case cases[] = {
      {"a run's prune", false, now + kWeek - 1, false},
      {"the manifest taken anew", true, now + 20, true},
      {"a week after the last sweep", false, now + kWeek, true},
      {"the clock set back", false, now - 1, true},
  };
  Manifest holding_p;
  holding_p.AddVersion("C:\\p", FileVersion(500, 1, 1, 8, -1, "d", 8, 0));
  for (const Case& c : cases) {
    ASSERT_TRUE(record.Prune(empty, /*every_path=*/true, now));
    RecordVersion(record, 500, "C:\\p", 5, true);
    ASSERT_TRUE(record.Prune(holding_p, /*every_path=*/false, now));
    EXPECT_EQ(DescribeFound(record, "C:\\p", 0), "5 -");
    // The version leaves the manifest (the server dropped it): only a sweep sees that.
    ASSERT_TRUE(record.Prune(empty, c.every_path, c.at));
    EXPECT_EQ(DescribeFound(record, "C:\\p", 0), c.swept ? "unknown" : "5 -") << c.what;
  }
}

}  // namespace
}  // namespace zarn
