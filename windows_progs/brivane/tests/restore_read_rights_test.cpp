#include "brivane/restore_read_rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brivane/read_rights_record.h"
#include "brivane/restore_intake.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/clock.h"
#include "platform/system_root.h"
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
// Backup times (the server's clock), from the moment the fixture made its files: a version
// backed up before the record began, but after those files were born; the record's first
// version; a later one. And a version older than the files there now.
constexpr int64_t kBeforeRecord = 50;
constexpr int64_t kFirst = 100;
constexpr int64_t kLater = 200;
constexpr int64_t kBeforeBirth = -100;
// When the record began on this machine's clock, from the same moment.
constexpr int64_t kBeganAfterTheFiles = 100;
constexpr int64_t kBeganBeforeTheFiles = -1000;

struct AskedVersion {
  int64_t time;
  ReadRights rights;
  bool confirmed = true;
  bool sized = true;  // false: a row written before sizes were recorded
};

// What the requester is told for a file.
enum class Answer { kGiven, kCouldNotRead, kOlderThanRecord, kNoRecord, kNoSize };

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
    made_ = std::time(nullptr);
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
  uint32_t Time(int64_t offset) const { return static_cast<uint32_t>(made_ + offset); }
  // A new record, begun on this machine's clock at began (from when the files were made), whose
  // first version is kFirst.
  void StartRecord(int64_t began) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(platform::EngineRecordFolder() + "/reads.dat" + suffix);
    }
    clock_.SetNowUnixMs((made_ + began) * 1000);
    RecordVersions(Win("gone/first.txt"), {{kFirst, ReadRights{0, 0, 0600, true}}});
  }
  void RecordVersions(const std::string& path, const std::vector<AskedVersion>& versions) {
    ReadRightsRecord record;
    for (const AskedVersion& v : versions) {
      const std::vector<VersionRead> reads = {{path, v.rights, v.sized ? 8 : -1, 1}};
      ASSERT_TRUE(record.RecordPending(Time(v.time), reads));
      if (v.confirmed) {
        ASSERT_TRUE(record.Confirm(Time(v.time), reads));
      }
    }
  }
  RestoreRequest Asking(const std::string& path, int64_t when) {
    RestoreRequest request;
    request.items.emplace_back(path, Win("restored/x"), 8, false, 0, when, 0);
    return request;
  }
  std::string Refusal(Answer answer, const std::string& path) const {
    const std::string head = "Error: Refused restore request from user 65534: ";
    switch (answer) {
      case Answer::kCouldNotRead:
        return head + "it could not read " + path + " (13)";
      case Answer::kOlderThanRecord:
        return head + path +
               " was backed up before this machine recorded who could read each version (root "
               "can restore it)";
      case Answer::kNoRecord:
        return head + path + " was backed up without a record of who could read it (root can "
                             "restore it)";
      case Answer::kNoSize:
        return head + path + " was recorded without the size and time that its restore is "
                             "checked by (root can restore it)";
      case Answer::kGiven:
        break;
    }
    return std::string();
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
  platform::FakeClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
  int64_t made_ = 0;
};

// The rule, case by case: a version goes only to whoever the record of that very version says
// could read it then; what no record judges goes to root alone, and the requester is told so.
TEST_F(RestoreReadRightsTest, AVersionGoesOnlyToWhoCouldReadItWhenItWasBackedUp) {
  const ReadRights askers_private{kAsker, kAskersGroup, 0600, false};
  const ReadRights others_public{kOther, kOtherGroup, 0644, true};
  const ReadRights others_for_group{kOther, kAskersGroup, 0640, true};
  const ReadRights others_for_other_group{kOther, kOtherGroup, 0640, true};
  // A folder above closed to others, or to anyone at all (its group's members, an ACL).
  const ReadRights others_closed{kOther, kOtherGroup, 0644, false};
  const ReadRights roots_private{0, 0, 0600, true};
  const ReadRights roots_public{0, 0, 0644, true};
  using A = Answer;
  struct Case {
    const char* what;
    const char* path;  // below the root; the file may be there or not
    std::vector<AskedVersion> recorded;
    int64_t when;  // 0: no version named
    uint32_t asker;
    A answer;
    int64_t began = kBeganAfterTheFiles;
  };
  const std::vector<Case> cases = {
      {"the asker's own file, kept private", "gone/a.txt", {{kFirst, askers_private}}, kFirst,
       kAsker, A::kGiven},
      {"the asker's own file, an older version", "gone/b.txt",
       {{kFirst, askers_private}, {kLater, roots_public}}, kFirst, kAsker, A::kGiven},
      {"another's file that all could read", "gone/c.txt", {{kFirst, others_public}}, kFirst,
       kAsker, A::kGiven},
      {"another's file that the asker's group could read", "gone/d.txt",
       {{kFirst, others_for_group}}, kFirst, kAsker, A::kGiven},
      {"another's file for a group the asker is not in", "gone/e.txt",
       {{kFirst, others_for_other_group}}, kFirst, kAsker, A::kCouldNotRead},
      {"another's file below a folder closed to someone", "gone/f.txt", {{kFirst, others_closed}},
       kFirst, kAsker, A::kCouldNotRead},
      {"a root-only file", "gone/g.txt", {{kFirst, roots_private}}, kFirst, kAsker,
       A::kCouldNotRead},
      {"a file made public later: the private version", "gone/h.txt",
       {{kFirst, roots_private}, {kLater, roots_public}}, kFirst, kAsker, A::kCouldNotRead},
      {"a file made public later: the public version", "gone/i.txt",
       {{kFirst, roots_private}, {kLater, roots_public}}, kLater, kAsker, A::kGiven},
      // What was read at the asker's path is judged as read, whoever owns the path now.
      {"root's content recorded at the asker's own path", "home/asker/mine.txt",
       {{kFirst, roots_private}}, kFirst, kAsker, A::kCouldNotRead},
      {"an unconfirmed public version before a private one", "gone/k.txt",
       {{kFirst, roots_private}, {kLater, roots_public, false}}, kLater, kAsker, A::kCouldNotRead},
      // Only a version's own row judges it.
      {"a version without a row, between two recorded", "gone/n.txt",
       {{kFirst, others_public}, {kLater, roots_private}}, kFirst + 50, kAsker, A::kNoRecord},
      {"a version without a row, after the last recorded (a release without the record)",
       "gone/o.txt", {{kFirst, others_public}}, kLater, kAsker, A::kNoRecord},
      {"no version named (the newest)", "gone/j.txt",
       {{kFirst, roots_private}, {kLater, roots_public}}, 0, kAsker, A::kNoRecord},
      {"a version the record lost (pruned)", "home/asker/later.txt", {}, kLater, kAsker,
       A::kNoRecord},
      // A row without a size gives nothing to check the reply by: the server may send any
      // older version in its place, so each must be the asker's to read.
      {"a row written before sizes were recorded, a version before the record below it, gone "
       "now", "gone/p.txt", {{kFirst, others_public, true, false}}, kFirst, kAsker, A::kNoSize},
      {"without a size, the first version since the record began", "gone/r.txt",
       {{kLater, others_public, true, false}}, kLater, kAsker, A::kGiven},
      {"without a size, every older version readable", "gone/s.txt",
       {{kFirst + 10, askers_private, true, false}, {kLater, others_for_group, true, false}},
       kLater, kAsker, A::kGiven},
      {"without a size, an older private version", "gone/t.txt",
       {{kFirst + 10, roots_private, true, false}, {kLater, others_public, true, false}}, kLater,
       kAsker, A::kNoSize},
      {"without a size, an older private version recorded with its size", "gone/u.txt",
       {{kFirst + 10, roots_private}, {kLater, others_public, true, false}}, kLater, kAsker,
       A::kNoSize},
      {"without a size, an older readable version recorded with its size", "gone/v.txt",
       {{kFirst + 10, askers_private}, {kLater, others_public, true, false}}, kLater, kAsker,
       A::kGiven},
      {"with a size, above a private version without one", "gone/w.txt",
       {{kFirst + 10, roots_private, true, false}, {kLater, others_public}}, kLater, kAsker,
       A::kGiven},
      {"without a size, one the asker could not read", "gone/x.txt",
       {{kLater, roots_private, true, false}}, kLater, kAsker, A::kCouldNotRead},
      {"without a size, unconfirmed, after a private version", "gone/y.txt",
       {{kFirst + 10, roots_private, true, false}, {kLater, others_public, false, false}}, kLater,
       kAsker, A::kCouldNotRead},
      {"without a size, a version before the record below it, the asker's file since",
       "home/asker/mine.txt", {{kFirst, askers_private, true, false}}, kFirst, kAsker, A::kGiven},
      {"without a size, a version before the record below it, root's file now",
       "home/asker/roots.txt", {{kFirst, others_public, true, false}}, kFirst, kAsker, A::kNoSize},
      {"without a size, a version before the record below it, the asker's file born later",
       "home/asker/mine.txt", {{kFirst, askers_private, true, false}}, kFirst, kAsker, A::kNoSize,
       kBeganBeforeTheFiles},
      // Before the record began: only the asker's own file since then.
      {"a version before the record, the asker's file since", "home/asker/mine.txt", {},
       kBeforeRecord, kAsker, A::kGiven},
      {"a version before the record, the asker's file born after the record began",
       "home/asker/mine.txt", {}, kBeforeRecord, kAsker, A::kOlderThanRecord, kBeganBeforeTheFiles},
      {"a version before the record, older than the asker's file there now",
       "home/asker/mine.txt", {}, kBeforeBirth, kAsker, A::kOlderThanRecord},
      {"a version before the record, root's file now", "home/asker/roots.txt", {}, kBeforeRecord,
       kAsker, A::kOlderThanRecord},
      {"a version before the record, gone now", "gone/l.txt", {}, kBeforeRecord, kAsker,
       A::kOlderThanRecord},
      {"a version before the record, planted where all may write", "tmp/planted.txt", {},
       kBeforeRecord, kAsker, A::kOlderThanRecord},
      {"a version before the record, planted where a group may write", "shared/planted.txt", {},
       kBeforeRecord, kAsker, A::kOlderThanRecord},
      {"a version before the record, planted in another user's folder", "others/planted.txt", {},
       kBeforeRecord, kAsker, A::kOlderThanRecord},
      {"root asks for a root-only file", "gone/m.txt", {{kFirst, roots_private}}, kFirst, 0,
       A::kGiven},
      {"root asks for a version without a row", "gone/q.txt", {{kFirst, roots_private}}, kLater, 0,
       A::kGiven},
  };
  for (const Case& c : cases) {
    StartRecord(c.began);
    const std::string path = Win(c.path);
    RecordVersions(path, c.recorded);
    log_.Clear();
    const int32_t expected = c.answer == A::kGiven          ? RESULT_OK
                             : c.answer == A::kCouldNotRead ? RESULT_RESTORE_REFUSED
                                                            : RESULT_RESTORE_UNRECORDED;
    EXPECT_EQ(JudgeRestoreRequest(Asking(path, c.when == 0 ? 0 : Time(c.when)), c.asker),
              expected)
        << c.what;
    if (c.answer != A::kGiven) {
      EXPECT_TRUE(log_.Contains(Refusal(c.answer, path))) << c.what;
    }
  }
}

TEST_F(RestoreReadRightsTest, OneFileRefusedRefusesTheWholeRequest) {
  StartRecord(kBeganAfterTheFiles);
  RecordVersions(Win("gone/public.txt"), {{kFirst, ReadRights{kOther, kOtherGroup, 0644, true}}});
  RecordVersions(Win("gone/private.txt"), {{kFirst, ReadRights{0, 0, 0600, true}}});
  RestoreRequest request = Asking(Win("gone/public.txt"), Time(kFirst));
  request.items.push_back(Asking(Win("gone/private.txt"), Time(kFirst)).items[0]);
  int64_t id = 0;
  EXPECT_EQ(AcceptRestoreRequest(request, kAsker, &id), RESULT_RESTORE_REFUSED);
  EXPECT_FALSE(log_.Contains(Win("gone/public.txt")));
  // A file no record judges, beside files the asker could read: only root may have it.
  request = Asking(Win("gone/public.txt"), Time(kFirst));
  request.items.push_back(Asking(Win("gone/unrecorded.txt"), Time(kLater)).items[0]);
  EXPECT_EQ(AcceptRestoreRequest(request, kAsker, &id), RESULT_RESTORE_UNRECORDED);
  // ... and beside one it could not read: told that it could not read it.
  request.items.push_back(Asking(Win("gone/private.txt"), Time(kFirst)).items[0]);
  EXPECT_EQ(AcceptRestoreRequest(request, kAsker, &id), RESULT_RESTORE_REFUSED);
  // Another machine's files have no record here.
  request = Asking(Win("gone/public.txt"), Time(kFirst));
  request.machine_id = "another-machine";
  EXPECT_EQ(AcceptRestoreRequest(request, kAsker, &id), RESULT_RESTORE_REFUSED);
  EXPECT_TRUE(log_.Contains(
      "Error: Refused restore request from user 65534: it asks for another machine's files"));
  SqlDatabase db;
  db.Open(StateDatabasePath());
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM restores"), 0);
  // What the member could read is taken in; root may have anything.
  EXPECT_EQ(AcceptRestoreRequest(Asking(Win("gone/public.txt"), Time(kFirst)), kAsker, &id),
            RESULT_OK);
  EXPECT_EQ(AcceptRestoreRequest(request, 0, &id), RESULT_OK);
}

TEST_F(RestoreReadRightsTest, RefusedFilesAreNamedUpToALimitAndCounted) {
  StartRecord(kBeganAfterTheFiles);
  RecordVersions(Win("gone/private.txt"), {{kFirst, ReadRights{0, 0, 0600, true}}});
  RestoreRequest request;
  for (size_t i = 0; i < kMaxRefusedFileLines + 5; ++i) {
    request.items.emplace_back(Win("gone/private.txt"), Win("own/p" + std::to_string(i)), 8,
                               false, 0, Time(kFirst), 0);
  }
  for (size_t i = 0; i < 3; ++i) {
    request.items.emplace_back(Win("gone/unrecorded.txt"), Win("own/u" + std::to_string(i)), 8,
                               false, 0, Time(kLater), 0);
  }
  log_.Clear();
  EXPECT_EQ(JudgeRestoreRequest(request, kAsker), RESULT_RESTORE_REFUSED);
  EXPECT_EQ(log_.Lines().size(), kMaxRefusedFileLines + 2);
  EXPECT_TRUE(log_.Contains("Error: Refused restore request from user 65534: and 5 more files it "
                            "could not read"));
  EXPECT_TRUE(log_.Contains("Error: Refused restore request from user 65534: and 3 more files "
                            "only root may have"));
}

// A version recorded without a size is given only with every version the server may send in its
// place: any of them may then be placed, and the file gets only the bits all of them had.
TEST_F(RestoreReadRightsTest, AVersionWithoutSizeMayComeAsAnyItWasJudgedWith) {
  StartRecord(kBeganAfterTheFiles);
  const std::string path = Win("gone/a.txt");
  RecordVersions(path, {{kFirst + 10, ReadRights{kAsker, kAskersGroup, 0640, true}},
                        {kLater, ReadRights{kAsker, kAskersGroup, 0644, true}, true, false}});
  const std::string mine = Win("home/asker/mine.txt");
  RecordVersions(mine, {{kFirst, ReadRights{kAsker, kAskersGroup, 0644, true}, true, false}});
  ReadRightsRecord record;
  EXPECT_EQ(JudgedContents(&record, Asking(path, Time(kLater)).items[0]), std::nullopt);
  EXPECT_EQ(RestoredFileMode(&record, path, Time(kLater)), 0640u);
  // Recorded with its size: only that.
  const std::optional<std::vector<JudgedContent>> sized =
      JudgedContents(&record, Asking(path, Time(kFirst + 10)).items[0]);
  ASSERT_TRUE(sized.has_value());
  ASSERT_EQ(sized->size(), 1u);
  EXPECT_EQ((*sized)[0].size, 8);
  // Above a version from before the record, whose bits nothing recorded.
  EXPECT_EQ(JudgedContents(&record, Asking(mine, Time(kFirst)).items[0]), std::nullopt);
  EXPECT_EQ(RestoredFileMode(&record, mine, Time(kFirst)), 0600u);
}

TEST_F(RestoreReadRightsTest, ARestoredFileTakesTheModeItWasReadWith) {
  StartRecord(kBeganAfterTheFiles);
  RecordVersions(Win("gone/a.txt"), {{kFirst, ReadRights{kAsker, kAskersGroup, 0644, true}},
                                     {kLater, ReadRights{kAsker, kAskersGroup, 0640, true}, false}});
  ReadRightsRecord record;
  EXPECT_EQ(RestoredFileMode(&record, Win("gone/a.txt"), Time(kFirst)), 0644u);
  // An unconfirmed version or the one before it: no more than both allow.
  EXPECT_EQ(RestoredFileMode(&record, Win("gone/a.txt"), Time(kLater)), 0640u);
  // A version without a row of its own borrows no other's.
  EXPECT_EQ(RestoredFileMode(&record, Win("gone/a.txt"), Time(kFirst + 1)), 0600u);
  EXPECT_EQ(RestoredFileMode(&record, Win("gone/none.txt"), Time(kFirst)), 0600u);
  EXPECT_EQ(RestoredFileMode(nullptr, Win("gone/a.txt"), Time(kFirst)), 0600u);
}

}  // namespace
}  // namespace zarn
