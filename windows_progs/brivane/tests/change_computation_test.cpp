#include "brivane/change_computation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "brivane/backup_thread.h"
#include "core/black_list.h"
#include "core/change_database.h"
#include "core/file_time.h"
#include "core/install_paths.h"
#include "core/volume_map.h"
#include "platform/file_system.h"
#include "core/manifest.h"
#include "core/result_codes.h"
#include "core/state_database.h"
#include "core/worker_thread.h"
#include "core/log.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"
#include "support/held_database.h"
#include "support/log_capture.h"
#include "support/path_set_of.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

TEST(ChangeEstimateTest, WireSizes) {
  struct Case {
    int64_t size;
    int64_t whole;
  } cases[] = {{0, 12}, {1, 12}, {7, 12}, {8, 24}, {9, 24}, {4096, 5472}};
  for (const Case& c : cases) EXPECT_EQ(WholeFileEstimate(c.size), c.whole) << c.size;
  EXPECT_EQ(PatchEstimate(1), 5472);
  EXPECT_EQ(PatchEstimate(0), 12);
  // A patch of a 4 GiB region no longer wraps.
  EXPECT_EQ(PatchEstimate(1 << 20), ((int64_t{1} << 32) + 16) / 9 * 12);
  EXPECT_EQ(WholeFileEstimate(int64_t{6} << 30), ((int64_t{6} << 30) + 16) / 9 * 12);
}

TEST(OldInstallersTest, VersionsBelowTheLatestGo) {
  testing::TempDataFolder data;
  const std::string folder = platform::WindowsFolder();
  std::filesystem::create_directories(folder);
  const char* gone[] = {"0_0_0_0", "0_9_9_9", "1_5_9_9", "1_6_4_9", "1_6_0_0"};
  const char* kept[] = {"1_6_5_0", "1_6_5_1", "1_7_0_0", "2_0_0_0", "1_6_4_10"};
  for (const char* v : gone) testing::WriteFileOrDie(folder + "/zarn-" + v + ".exe", "x");
  for (const char* v : kept) testing::WriteFileOrDie(folder + "/zarn-" + v + ".exe", "x");
  DeleteOldInstallers(1 | uint64_t{6} << 16 | uint64_t{5} << 32 | uint64_t{0} << 48);
  for (const char* v : gone) EXPECT_FALSE(std::filesystem::exists(folder + "/zarn-" + v + ".exe")) << v;
  for (const char* v : kept) EXPECT_TRUE(std::filesystem::exists(folder + "/zarn-" + v + ".exe")) << v;
}

// A stop during the change computation must end it as cancelled, with no state changed.
TEST(ComputeChangesTest, StopCancelsWithoutChangingStates) {
  testing::TempDataFolder data;
  {
    ScopedLogSuppressor quiet;
    ASSERT_TRUE(OpenStateDatabase());
  }
  const std::string file = data.File("a.txt");
  testing::WriteFileOrDie(file, "content");
  const std::string path = *platform::ToWindowsPath(file);
  BackupSetPaths set{path};
  Manifest manifest;
  std::atomic<int32_t> result{0};
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] {
    while (!ThreadShouldStop()) SleepUnlessStopped(1);
    FileStateDb states;
    HistoryEntry history;
    ChangeSummary summary;
    result = ComputeChanges(set, states, manifest, history, summary);
  }));
  worker.RequestStop();
  worker.Join();
  EXPECT_EQ(result.load(), RESULT_CANCELLED);
  FileStateDb states;
  EXPECT_EQ(states.GetState(path), FILE_STATE_UNKNOWN);
}


// The state database, the volume map and a black list whose temporary folder (black-listed)
// lies apart from the files of the test. TEMP is unset again at the end of the scope.
class ComputationFolders {
 public:
  ComputationFolders() {
    {
      ScopedLogSuppressor quiet;
      ok_ = OpenStateDatabase();
    }
    EnumerateMountPoints();
    setenv("TEMP", data_.root().Under("systemp").c_str(), 1);
    std::filesystem::create_directories(data_.root().Under("systemp"));
    AcquireBlackList(true);
  }
  ~ComputationFolders() { unsetenv("TEMP"); }
  bool ok() const { return ok_; }
  const testing::TempDataFolder& data() const { return data_; }

 private:
  testing::TempDataFolder data_;
  bool ok_ = false;
};

// One of each kind of file in the set; what is sent, the totals, the history and the states.
TEST(ComputeChangesTest, SendsNewAndChangedFilesOnly) {
  ComputationFolders folders;
  ASSERT_TRUE(folders.ok());
  const testing::TempDataFolder& data = folders.data();
  // Outside the data folder, which is black-listed.
  auto posix = [&](const std::string& name) { return data.root().Under("home/" + name); };
  auto make = [&](const std::string& name, const std::string& content) {
    testing::WriteFileOrDie(posix(name), content);
    return *platform::ToWindowsPath(posix(name));
  };
  const std::string fresh = make("fresh.txt", "1");           // new, 1 byte
  const std::string stored = make("stored.txt", "123456789");  // new here, on the server already
  const std::string same = make("same.txt", "tracked");        // tracked, no change
  const std::string patched = make("patched.bin", std::string(3 * 4096, 'p'));
  const std::string later = make("later.bin", std::string(4096, 'l'));  // changed after the cut-off
  const std::string other_case = make("case.bin", std::string(4096, 'c'));  // record: CASE.bin
  const std::string vanished = *platform::ToWindowsPath(posix("vanished.txt"));
  std::filesystem::create_directories(posix("folder"));
  const std::string folder = *platform::ToWindowsPath(posix("folder"));

  platform::FileInfo info;
  ASSERT_EQ(platform::CurrentFileSystem().Stat(stored, false, &info), 0);
  Manifest manifest;
  manifest.AddVersion(stored, FileVersion(1, static_cast<uint32_t>(info.modification_time), 1, 16,
                                          -1, "aa", 16, 0x20));
  FileStateDb states;
  ASSERT_TRUE(states.SetStates({same, patched, later, other_case}, FILE_STATE_TRACKED));
  ASSERT_TRUE(states.SetState(fresh, FILE_STATE_FULL));
  {
    ChangeDatabase changes;
    changes.Open();
    int64_t id = changes.AddFile(SplitVolumePath(patched));
    changes.AddOp(id, CHANGE_OP_WRITE, 1000, 4096 + 10, 4096 + 30);  // bytes 4106 to 4126
    id = changes.AddFile(SplitVolumePath(later));
    changes.AddOp(id, CHANGE_OP_WRITE, GetNowFileTime() + 36000000000, 0, 10);
    VolumeFile upper = SplitVolumePath(other_case);
    upper.path.replace(upper.path.size() - 8, 4, "CASE");
    id = changes.AddFile(upper);
    changes.AddOp(id, CHANGE_OP_WRITE, 1000, 0, 10);
    changes.Commit();
  }

  BackupSetPaths set{fresh,  stored, same,         patched,   later,
                     vanished, folder, "simple.map", "zarn.log", other_case};
  HistoryEntry history;
  ChangeSummary summary;
  ScopedLogSuppressor quiet;
  ASSERT_EQ(ComputeChanges(set, states, manifest, history, summary), RESULT_OK);
  EXPECT_EQ(testing::PathSetOf(summary.changes), (PathSet{fresh, patched}));
  EXPECT_EQ(summary.total, 1 + 4096);
  EXPECT_EQ(summary.estimate, 12 + 5472);
  EXPECT_EQ(history.files, 6);  // fresh, stored, same, patched, later, other_case
  EXPECT_EQ(history.size, 1 + 9 + 7 + 3 * 4096 + 4096 + 4096);
  ASSERT_EQ(history.details.size(), 2u);
  EXPECT_EQ(history.details[fresh].flags, HISTORY_FULL_FILE);
  EXPECT_EQ(history.details[fresh].patch_size, 1);  // a whole file: all of it is sent
  EXPECT_EQ(history.details[patched].flags, HISTORY_PATCH);
  EXPECT_EQ(history.details[patched].patch_size, 4096);
  EXPECT_EQ(states.GetState(fresh), FILE_STATE_FULL);
  // Not sent: the server holds this content. New rows go in last, so it is tracked only once a
  // later computation finds it in the whole-file state.
  EXPECT_EQ(states.GetState(stored), FILE_STATE_FULL);
  for (const std::string& unchanged : {same, later, other_case}) {
    EXPECT_EQ(states.GetState(unchanged), FILE_STATE_TRACKED) << unchanged;
  }
  EXPECT_EQ(states.GetState(vanished), FILE_STATE_PENDING);
  EXPECT_EQ(states.GetState(folder), FILE_STATE_UNKNOWN);
  EXPECT_EQ(states.GetState("simple.map"), FILE_STATE_UNKNOWN);

  HistoryEntry again;
  ASSERT_EQ(ComputeChanges(set, states, manifest, again, summary), RESULT_OK);
  EXPECT_EQ(states.GetState(stored), FILE_STATE_TRACKED);
  EXPECT_EQ(testing::PathSetOf(summary.changes).count(stored), 0u);
}

// A tracked file whose records end in a removal, yet that is on disk again (put back without a
// record of it), goes whole: a file that is there and selected is never deleted.
TEST(ComputeChangesTest, RemovedFileThatIsThereAgainGoesWhole) {
  ComputationFolders folders;
  ASSERT_TRUE(folders.ok());
  const std::string posix = folders.data().root().Under("home/back.txt");
  testing::WriteFileOrDie(posix, "put back");
  const std::string path = *platform::ToWindowsPath(posix);
  FileStateDb states;
  ASSERT_TRUE(states.SetState(path, FILE_STATE_TRACKED));
  {
    ChangeDatabase changes;
    changes.Open();
    changes.AddOp(changes.AddFile(SplitVolumePath(path)), CHANGE_OP_DELETE, 1000, 0, 0);
    changes.Commit();
  }
  Manifest manifest;
  manifest.AddVersion(path, FileVersion(1, 1, 1, 16, -1, "aa", 16, 0x20));
  HistoryEntry history;
  ChangeSummary summary;
  BackupSetPaths set{path};
  ASSERT_EQ(ComputeChanges(set, states, manifest, history, summary), RESULT_OK);
  EXPECT_EQ(testing::PathSetOf(summary.changes), PathSet{path});
  EXPECT_EQ(history.details[path].flags, HISTORY_FULL_FILE);
  EXPECT_EQ(history.details[path].patch_size, 8);
  EXPECT_EQ(states.GetState(path), FILE_STATE_TRACKED);
}

// Files below a folder that a member swapped for a link to root's folder: neither sent nor
// taken for deleted this run, whatever their state, but counted as left out; the next run looks
// again.
TEST(ComputeChangesTest, FilesBehindAUserLinkKeepTheirStateForTheNextRun) {
  if (geteuid() != 0) GTEST_SKIP() << "a member's folder needs root";
  ComputationFolders folders;
  ASSERT_TRUE(folders.ok());
  const testing::TempDataFolder& data = folders.data();
  const std::string member = data.root().Under("home/member");
  const std::string secret = data.root().Under("home/secret");
  for (const char* name : {"new.txt", "tracked.txt"}) {
    testing::WriteFileOrDie(secret + "/" + name, "root's own");
  }
  std::filesystem::create_directories(member);
  ASSERT_EQ(chown(member.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(secret.c_str(), (member + "/docs").c_str()), 0);
  ASSERT_EQ(lchown((member + "/docs").c_str(), 65534, 65534), 0);
  const std::string fresh = *platform::ToWindowsPath(member + "/docs/new.txt");
  const std::string tracked = *platform::ToWindowsPath(member + "/docs/tracked.txt");
  FileStateDb states;
  ASSERT_TRUE(states.SetState(fresh, FILE_STATE_FULL));
  ASSERT_TRUE(states.SetState(tracked, FILE_STATE_TRACKED));
  Manifest manifest;
  HistoryEntry history;
  ChangeSummary summary;
  BackupSetPaths set{fresh, tracked};
  testing::LogCapture log;
  ASSERT_EQ(ComputeChanges(set, states, manifest, history, summary), RESULT_OK);
  // Left out and counted, so that the run tells the user; never read, never taken for deleted.
  EXPECT_TRUE(summary.changes.empty());
  EXPECT_EQ(summary.left_out, 2);
  EXPECT_EQ(states.GetState(fresh), FILE_STATE_FULL);
  EXPECT_EQ(states.GetState(tracked), FILE_STATE_TRACKED);
  EXPECT_TRUE(log.Contains("Warning: Not backing up " + tracked +
                           " this time: a link stands on its path"));
}

// A member holding the change database while the run reads it: nothing is decided on records
// read in part (no state moves, no record is cleared), and the records are all there after.
TEST(ComputeChangesTest, UnreadableRecordsDecideNothing) {
  ComputationFolders folders;
  ASSERT_TRUE(folders.ok());
  const std::string posix = folders.data().root().Under("home/changed.bin");
  testing::WriteFileOrDie(posix, std::string(4096, 'c'));
  const std::string path = *platform::ToWindowsPath(posix);
  const std::string outside = *platform::ToWindowsPath(folders.data().root().Under("home/out.txt"));
  FileStateDb states;
  ASSERT_TRUE(states.SetState(path, FILE_STATE_TRACKED));
  {
    ChangeDatabase changes;
    changes.Open();
    changes.AddOp(changes.AddFile(SplitVolumePath(path)), CHANGE_OP_WRITE, 1000, 0, 10);
    changes.AddOp(changes.AddFile(SplitVolumePath(outside)), CHANGE_OP_WRITE, 1000, 0, 10);
    changes.Commit();
  }
  Manifest manifest;
  BackupSetPaths set{path};
  HistoryEntry history;
  ChangeSummary summary;
  {
    testing::HeldDatabase held(ChangeDatabasePath());
    testing::LogCapture log;
    EXPECT_EQ(ComputeChanges(set, states, manifest, history, summary), FILTER_DB_FAILED);
    EXPECT_TRUE(log.Contains("Warning: Failed to get changed files ("));
  }
  EXPECT_TRUE(summary.changes.empty());
  EXPECT_EQ(states.GetState(path), FILE_STATE_TRACKED);
  EXPECT_EQ(GetChangedFiles(GetNowFileTime()).size(), 2u);
}

}  // namespace
}  // namespace zarn
