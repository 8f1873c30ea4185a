#include "brivane/restore_read_rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "brivane/read_rights_record.h"
#include "brivane/restore_intake.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/user_identity.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

constexpr uint32_t kAsker = 65534;   // a member of group "zarn" who asks
constexpr uint32_t kOther = 4242;    // another user
constexpr uint32_t kAskersGroup = 65534;
constexpr uint32_t kOtherGroup = 4343;
// Backup times: the record begins with the first version it holds.
constexpr uint32_t kBeforeRecord = 50;
constexpr uint32_t kFirst = 100;
constexpr uint32_t kLater = 200;

struct AskedVersion {
  uint32_t time;
  ReadRights rights;
  bool confirmed = true;
};

// A member asks the engine (root) for versions of this machine's backup.
class RestoreReadRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::ProcessUserId() != 0) GTEST_SKIP() << "files of other users need root";
    std::optional<platform::UserIdentity> asker = platform::LookUpUserIdentity(kAsker);
    if (!asker) GTEST_SKIP() << "no account with uid 65534";
    ASSERT_TRUE(OpenStateDatabase());
    ASSERT_EQ(chmod(data_.root().path().c_str(), 0755), 0);
    // Files there now, for versions backed up before the record began.
    File("home/asker/mine.txt", kAsker, 0755);
    File("home/asker/roots.txt", 0, 0755);
    File("home/asker/later.txt", kAsker, 0755);
    File("tmp/planted.txt", kAsker, 01777);
    File("shared/planted.txt", kAsker, 02770);
    File("others/planted.txt", kAsker, 0755);
    ASSERT_EQ(chown(data_.root().Under("others").c_str(), 1, 1), 0);
  }
  void File(const std::string& relative, uid_t owner, mode_t folder_mode) {
    const std::string path = data_.root().Under(relative);
    testing::WriteFileOrDie(path, "x");
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    const std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_EQ(chmod(data_.root().Under(relative.substr(0, relative.find('/'))).c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), folder_mode), 0);
  }
  std::string Win(const std::string& relative) const {
    return *platform::ToWindowsPath(data_.root().Under(relative));
  }
  void RecordVersions(const std::string& path, const std::vector<AskedVersion>& versions) {
    ReadRightsRecord record;
    for (const AskedVersion& v : versions) {
      const std::vector<VersionRead> reads = {{path, v.rights}};
      ASSERT_TRUE(record.RecordPending(v.time, reads));
      if (v.confirmed) {
        ASSERT_TRUE(record.Confirm(v.time, reads));
      }
    }
  }
  RestoreRequest Asking(const std::string& path, int64_t when) {
    RestoreRequest request;
    request.items.emplace_back(path, Win("restored/x"), 8, false, 0, when, 0);
    return request;
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
};

TEST_F(RestoreReadRightsTest, AVersionGoesOnlyToWhoCouldReadItWhenItWasBackedUp) {
  const ReadRights askers_private{kAsker, kAskersGroup, 0600, false};
  const ReadRights others_public{kOther, kOtherGroup, 0644, true};
  const ReadRights others_for_group{kOther, kAskersGroup, 0640, true};
  const ReadRights others_for_other_group{kOther, kOtherGroup, 0640, true};
  const ReadRights others_closed{kOther, kOtherGroup, 0644, false};  // a 0700 folder above
  const ReadRights roots_private{0, 0, 0600, true};
  const ReadRights roots_public{0, 0, 0644, true};
  struct Case {
    const char* what;
    const char* path;  // below the root; the file may be there or not
    std::vector<AskedVersion> recorded;
    uint32_t when;
    uint32_t asker;
    bool given;
  };
  const std::vector<Case> cases = {
      {"the asker's own file, kept private", "gone/a.txt", {{kFirst, askers_private}}, kFirst,
       kAsker, true},
      {"the asker's own file, an older version", "gone/b.txt",
       {{kFirst, askers_private}, {kLater, roots_public}}, kFirst, kAsker, true},
      {"another's file that all could read", "gone/c.txt", {{kFirst, others_public}}, kFirst,
       kAsker, true},
      {"another's file that the asker's group could read", "gone/d.txt",
       {{kFirst, others_for_group}}, kFirst, kAsker, true},
      {"another's file for a group the asker is not in", "gone/e.txt",
       {{kFirst, others_for_other_group}}, kFirst, kAsker, false},
      {"another's file below a folder closed to others", "gone/f.txt", {{kFirst, others_closed}},
       kFirst, kAsker, false},
      {"a root-only file", "gone/g.txt", {{kFirst, roots_private}}, kFirst, kAsker, false},
      {"a file made public later: the private version", "gone/h.txt",
       {{kFirst, roots_private}, {kLater, roots_public}}, kFirst, kAsker, false},
      {"a file made public later: the public version", "gone/i.txt",
       {{kFirst, roots_private}, {kLater, roots_public}}, kLater, kAsker, true},
      {"the newest version asked for by time 0", "gone/j.txt",
       {{kFirst, roots_private}, {kLater, roots_public}}, 0, kAsker, true},
      // What was read at the asker's path is judged as read, whoever owns the path now.
      {"root's content recorded at the asker's own path", "home/asker/mine.txt",
       {{kFirst, roots_private}}, kFirst, kAsker, false},
      {"an unconfirmed public version before a private one", "gone/k.txt",
       {{kFirst, roots_private}, {kLater, roots_public, false}}, kLater, kAsker, false},
      {"a version before the record, the asker's file now", "home/asker/mine.txt", {},
       kBeforeRecord, kAsker, true},
      {"a version before the record, root's file now", "home/asker/roots.txt", {}, kBeforeRecord,
       kAsker, false},
      {"a version before the record, gone now", "gone/l.txt", {}, kBeforeRecord, kAsker, false},
      {"a version before the record, planted where all may write", "tmp/planted.txt", {},
       kBeforeRecord, kAsker, false},
      {"a version before the record, planted where a group may write", "shared/planted.txt", {},
       kBeforeRecord, kAsker, false},
      {"a version before the record, planted in another user's folder", "others/planted.txt", {},
       kBeforeRecord, kAsker, false},
      {"a version the record lost (pruned)", "home/asker/later.txt", {}, kLater, kAsker, false},
      {"root asks for a root-only file", "gone/m.txt", {{kFirst, roots_private}}, kFirst, 0,
       true},
  };
  // The record begins with the first version it holds.
  RecordVersions(Win("gone/first.txt"), {{kFirst, roots_private}});
  for (const Case& c : cases) {
    const std::string path = Win(c.path);
    RecordVersions(path, c.recorded);
    log_.Clear();
    EXPECT_EQ(RequesterMayHaveFiles(Asking(path, c.when), c.asker), c.given) << c.what;
    if (!c.given) {
      EXPECT_TRUE(log_.Contains("Error: Refused restore request from user 65534: it could not read " +
                                path + " (13)"))
          << c.what;
    }
  }
}

TEST_F(RestoreReadRightsTest, OneFileRefusedRefusesTheWholeRequest) {
  RecordVersions(Win("gone/public.txt"), {{kFirst, ReadRights{kOther, kOtherGroup, 0644, true}}});
  RecordVersions(Win("gone/private.txt"), {{kFirst, ReadRights{0, 0, 0600, true}}});
  RestoreRequest request = Asking(Win("gone/public.txt"), kFirst);
  request.items.push_back(Asking(Win("gone/private.txt"), kFirst).items[0]);
  int64_t id = 0;
  EXPECT_EQ(AcceptRestoreRequest(request, kAsker, &id), RESULT_RESTORE_REFUSED);
  EXPECT_FALSE(log_.Contains(Win("gone/public.txt")));
  // Another machine's files have no record here.
  request = Asking(Win("gone/public.txt"), kFirst);
  request.machine_id = "another-machine";
  EXPECT_EQ(AcceptRestoreRequest(request, kAsker, &id), RESULT_RESTORE_REFUSED);
  EXPECT_TRUE(log_.Contains(
      "Error: Refused restore request from user 65534: it asks for another machine's files"));
  SqlDatabase db;
  db.Open(StateDatabasePath());
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM restores"), 0);
  // What the member could read is taken in; root may have anything.
  EXPECT_EQ(AcceptRestoreRequest(Asking(Win("gone/public.txt"), kFirst), kAsker, &id), RESULT_OK);
  EXPECT_EQ(AcceptRestoreRequest(request, 0, &id), RESULT_OK);
}

TEST_F(RestoreReadRightsTest, RefusedFilesAreNamedUpToALimitAndCounted) {
  RecordVersions(Win("gone/private.txt"), {{kFirst, ReadRights{0, 0, 0600, true}}});
  RestoreRequest request;
  for (size_t i = 0; i < kMaxRefusedFileLines + 5; ++i) {
    request.items.emplace_back(Win("gone/private.txt"), Win("own/p" + std::to_string(i)), 8,
                               false, 0, kFirst, 0);
  }
  log_.Clear();
  EXPECT_FALSE(RequesterMayHaveFiles(request, kAsker));
  EXPECT_EQ(log_.Lines().size(), kMaxRefusedFileLines + 1);
  EXPECT_TRUE(log_.Contains("Error: Refused restore request from user 65534: and 5 more files it "
                            "could not read"));
}

TEST_F(RestoreReadRightsTest, ARestoredFileTakesTheModeItWasReadWith) {
  RecordVersions(Win("gone/a.txt"), {{kFirst, ReadRights{kAsker, kAskersGroup, 0644, true}},
                                     {kLater, ReadRights{kAsker, kAskersGroup, 0640, true, }, false}});
  ReadRightsRecord record;
  EXPECT_EQ(RestoredFileMode(&record, Win("gone/a.txt"), kFirst), 0644u);
  // An unconfirmed version or the one before it: no more than both allow.
  EXPECT_EQ(RestoredFileMode(&record, Win("gone/a.txt"), kLater), 0640u);
  EXPECT_EQ(RestoredFileMode(&record, Win("gone/none.txt"), kFirst), 0600u);
  EXPECT_EQ(RestoredFileMode(nullptr, Win("gone/a.txt"), kFirst), 0600u);
}

}  // namespace
}  // namespace zarn
