#include "brivane/read_rights_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "core/sql_database.h"
#include "platform/clock.h"
#include "platform/system_root.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

ReadRights RightsOwnedBy(uint32_t owner) { return ReadRights{owner, owner, 0600, true}; }

void RecordVersion(ReadRightsRecord& record, uint32_t time, const std::string& path, uint32_t owner,
            bool confirm) {
  const std::vector<VersionRead> reads = {{path, RightsOwnedBy(owner), 8, time - 1}};
  ASSERT_TRUE(record.RecordPending(time, reads));
  if (confirm) {
    ASSERT_TRUE(record.Confirm(time, reads));
  }
}

// The owners of what Find gives, newest first, then what may lie before them.
std::string DescribeFound(ReadRightsRecord& record, const std::string& path, uint32_t when,
                          ReadRightsRecord::Reach reach = ReadRightsRecord::Reach::kServerKeeps) {
  RecordedVersions found;
  if (!record.Find(path, when, &found, reach)) return "unreadable";
  std::string text;
  for (const RecordedVersion& version : found.versions) {
    text += std::to_string(version.rights.owner) + " ";
  }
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

// Only a version's own row (its backup time) judges it: a version without one, backed up
// since the record began (by a release that kept none, say), borrows no other's.
TEST_F(ReadRightsRecordTest, FindGivesEveryVersionTheServerMayGive) {
  platform::FakeClock clock(1'700'000'000'000);
  platform::ScopedClockOverride use_clock(clock);
  ReadRightsRecord record;
  ASSERT_TRUE(record.ok());
  // Nothing recorded yet: every version there is came before the record.
  EXPECT_EQ(DescribeFound(record, "C:\\p", 50), "unrecorded");
  RecordedVersions found;
  ASSERT_TRUE(record.Find("C:\\p", 50, &found));
  EXPECT_FALSE(found.began.has_value());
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
      {"C:\\p", 400, "4 -"},
      {"C:\\p", 300, "3 2 -"},  // the unconfirmed one, or the one before it
      {"C:\\p", 200, "2 -"},
      {"C:\\p", 100, "1 -"},
      {"C:\\p", 399, "unknown"},  // a version without a row of its own
      {"C:\\p", 250, "unknown"},
      {"C:\\p", 0, "unknown"},    // no version named
      {"C:\\p", 99, "unrecorded"},  // older than anything recorded
      {"C:\\q", 500, "5 unknown"},  // recorded since: a version before it would be too
      {"C:\\unknown", 100, "unknown"},
      {"C:\\unknown", 50, "unrecorded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeFound(record, c.path, c.when), c.found) << c.path << " " << c.when;
  }
  // What a reply for the version must show, and when the record began on this clock.
  ASSERT_TRUE(record.Find("C:\\p", 200, &found));
  ASSERT_EQ(found.versions.size(), 1u);
  EXPECT_EQ(found.versions[0].size, 8);
  EXPECT_EQ(found.versions[0].modified, 199);
  EXPECT_EQ(found.began, 1'700'000'000);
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
  EXPECT_EQ(DescribeFound(record, "C:\\kept", 100), "unknown");
  EXPECT_EQ(DescribeFound(record, "C:\\gone", 200), "unknown");
  // A manifest that lost a version in the middle (a member may shorten the stored one) takes
  // no record out of a path's chain.
  Manifest shortened;
  shortened.AddVersion("C:\\kept", FileVersion(200, 1, 1, 8, -1, "d", 8, 0));
  ASSERT_TRUE(record.Prune(shortened, /*every_path=*/true, 0));
  EXPECT_EQ(DescribeFound(record, "C:\\kept", 300), "300 -");
}

// A version recorded without a size is judged with every older row of its path (the server may
// send any of them in its place): they stay while the manifest keeps it, however short the
// manifest a member leaves, and go with it.
TEST_F(ReadRightsRecordTest, EveryOlderRowStaysBelowAVersionWithoutSize) {
  using Reach = ReadRightsRecord::Reach;
  ReadRightsRecord record;
  RecordVersion(record, 10, "C:\\first", 9, true);
  RecordVersion(record, 100, "C:\\p", 1, true);
  const std::vector<VersionRead> unsized = {{"C:\\p", RightsOwnedBy(2), -1, 0}};
  ASSERT_TRUE(record.RecordPending(200, unsized) && record.Confirm(200, unsized));
  RecordVersion(record, 300, "C:\\p", 3, false);
  struct Case {
    const char* path;
    uint32_t when;
    const char* found;
  };
  const Case cases[] = {
      {"C:\\p", 300, "3 2 1 -"},
      {"C:\\p", 200, "2 1 -"},      // none below the first: recorded since the record began
      {"C:\\first", 10, "9 unrecorded"},  // as old as the record: one from before may lie below
      {"C:\\p", 250, "unknown"},    // still only a version's own row judges it
      {"C:\\p", 0, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeFound(record, c.path, c.when, Reach::kEveryOlder), c.found)
        << c.path << " " << c.when;
  }
  EXPECT_EQ(DescribeFound(record, "C:\\p", 300), "3 2 -");
  Manifest shortened;
  for (uint32_t time : {200u, 300u}) {
    shortened.AddVersion("C:\\p", FileVersion(time, 1, 1, 8, -1, "d", 8, 0));
  }
  ASSERT_TRUE(record.Prune(shortened, /*every_path=*/true, 0));
  EXPECT_EQ(DescribeFound(record, "C:\\p", 200, Reach::kEveryOlder), "2 1 -");
  // The version without a size left the manifest: what lies below it goes with it.
  Manifest newest;
  newest.AddVersion("C:\\p", FileVersion(300, 1, 1, 8, -1, "d", 8, 0));
  ASSERT_TRUE(record.Prune(newest, /*every_path=*/true, 0));
  EXPECT_EQ(DescribeFound(record, "C:\\p", 300, Reach::kEveryOlder), "3 -");
  EXPECT_EQ(DescribeFound(record, "C:\\p", 200), "unknown");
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
  EXPECT_EQ(DescribeFound(record, "C:\\old", 100), "unknown");

  // Recorded by a run that ended before its prune, and by the next run, whose commit failed.
  RecordVersion(record, 200, "C:\\crashed", 2, true);
  RecordVersion(record, 300, "C:\\failed", 3, false);
  RecordVersion(record, 300, "C:\\kept", 4, true);
  Manifest manifest;
  manifest.AddVersion("C:\\kept", FileVersion(300, 1, 1, 8, -1, "d", 8, 0));
  manifest.AddVersion("C:\\crashed", FileVersion(400, 1, 1, 8, -1, "d", 8, 0));
  ASSERT_TRUE(record.Prune(manifest, /*every_path=*/false, now + 10));
  EXPECT_EQ(DescribeFound(record, "C:\\crashed", 200), "unknown");
  EXPECT_EQ(DescribeFound(record, "C:\\failed", 300), "unknown");
  EXPECT_EQ(DescribeFound(record, "C:\\kept", 300), "4 -");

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
    EXPECT_EQ(DescribeFound(record, "C:\\p", 500), "5 -");
    // The version leaves the manifest (the server dropped it): only a sweep sees that.
    ASSERT_TRUE(record.Prune(empty, c.every_path, c.at));
    EXPECT_EQ(DescribeFound(record, "C:\\p", 500), c.swept ? "unknown" : "5 -") << c.what;
  }
}

// A record written before sizes, times and its start were kept is read as it is: its rows give
// rights without a size (so nothing a reply can be checked against), and its first backup time
// stands for when it began. New rows keep everything.
// The start of the record goes back with the server's clock however many batches came before
// on the same connection; several batches are confirmed at once.
TEST_F(ReadRightsRecordTest, TheStartFollowsTheClockBackAndBatchesConfirmTogether) {
  ReadRightsRecord record;
  ASSERT_TRUE(record.ok());
  const std::vector<VersionRead> first = {{"C:\\a", RightsOwnedBy(1), 8, 1}};
  const std::vector<VersionRead> second = {{"C:\\b", RightsOwnedBy(2), 8, 1},
                                           {"C:\\c", RightsOwnedBy(3), 8, 1}};
  const std::vector<VersionRead> back = {{"C:\\d", RightsOwnedBy(4), 8, 1}};
  const std::vector<VersionRead> none;
  ASSERT_TRUE(record.RecordPending(200, first));
  ASSERT_TRUE(record.RecordPending(300, second));
  ASSERT_TRUE(record.RecordPending(100, back));  // the server's clock went back
  ASSERT_TRUE(record.Confirm({{200, &first}, {300, &second}, {300, &none}}));
  struct Case {
    const char* path;
    uint32_t when;
    const char* found;
  };
  const Case cases[] = {
      {"C:\\a", 200, "1 -"},
      {"C:\\b", 300, "2 -"},
      {"C:\\c", 300, "3 -"},
      {"C:\\d", 100, "4 unrecorded"},  // not confirmed; the first recorded
      {"C:\\e", 150, "unknown"},    // since the record began at 100
      {"C:\\e", 99, "unrecorded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeFound(record, c.path, c.when), c.found) << c.path << " " << c.when;
  }
  // Another connection sees the same.
  ReadRightsRecord other;
  EXPECT_EQ(DescribeFound(other, "C:\\e", 150), "unknown");
}

// The sender records on one connection while the commit thread confirms on another, and a
// restore looks on a third: none keeps a read open that would make the next write on it fail.
TEST_F(ReadRightsRecordTest, ConnectionsTakingTurnsNeverFindTheFileBusy) {
  ReadRightsRecord sender;
  ReadRightsRecord commit;
  ReadRightsRecord restore;
  for (uint32_t time = 100; time <= 400; time += 100) {
    const std::vector<VersionRead> reads = {
        {"C:\\f" + std::to_string(time), RightsOwnedBy(1), 8, 1}};
    ASSERT_TRUE(sender.RecordPending(time, reads)) << time;
    EXPECT_EQ(DescribeFound(sender, "C:\\f100", 100), time == 100 ? "1 unrecorded" : "1 -");
    EXPECT_EQ(DescribeFound(restore, "C:\\f100", 100), time == 100 ? "1 unrecorded" : "1 -");
    ASSERT_TRUE(commit.Confirm(time, reads)) << time;
  }
  EXPECT_EQ(DescribeFound(restore, "C:\\f400", 400), "1 -");
}

TEST_F(ReadRightsRecordTest, ARecordOfAnEarlierReleaseStillReads) {
  const std::string file = platform::EngineRecordFolder() + "/reads.dat";
  std::filesystem::create_directories(platform::EngineRecordFolder());
  ASSERT_EQ(chmod(platform::EngineRecordFolder().c_str(), 0700), 0);
  {
    SqlDatabase old;
    old.Open(file);
    old.Execute(
        "CREATE TABLE versions(path TEXT NOT NULL, backup_time INTEGER NOT NULL, owner INTEGER "
        "NOT NULL, grp INTEGER NOT NULL, mode INTEGER NOT NULL, others_may_pass INTEGER NOT NULL, "
        "committed INTEGER NOT NULL, PRIMARY KEY(path, backup_time)) WITHOUT ROWID");
    old.Execute("CREATE TABLE since(backup_time INTEGER NOT NULL)");
    old.Execute("INSERT INTO versions VALUES('C:\\p', 100, 7, 7, 420, 1, 1)");
    old.Execute("INSERT INTO since VALUES(100)");
  }
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ReadRightsRecord record;
  ASSERT_TRUE(record.ok());
  RecordedVersions found;
  ASSERT_TRUE(record.Find("C:\\p", 100, &found));
  ASSERT_EQ(found.versions.size(), 1u);
  EXPECT_EQ(found.versions[0].rights, (ReadRights{7, 7, 0644, true}));
  EXPECT_EQ(found.versions[0].size, -1);
  EXPECT_EQ(found.began, 100);
  RecordVersion(record, 200, "C:\\p", 8, true);
  ASSERT_TRUE(record.Find("C:\\p", 200, &found));
  ASSERT_EQ(found.versions.size(), 1u);
  EXPECT_EQ(found.versions[0].size, 8);
  EXPECT_EQ(found.versions[0].modified, 199);
  // A second opening finds the columns there.
  ReadRightsRecord again;
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace zarn
