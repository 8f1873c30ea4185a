/*
 * Tests the scan cache and the scans that fill it. The cache is a database file with one path
 * table per scan kind, either written in batches or read back in slices, with a pending flag per
 * kind that marks a scan as due. The fixture sets up a temporary installation: it registers the
 * configuration folder, points TEMP at a folder inside the tree, builds the black list and creates
 * the configuration schema, in that order. The tests then run the backup-set scan and the
 * file-system scan over the tree, often through file systems or clocks swapped in for one scope.
 * They also check the list of watched folders written for the filter.
 */
#include "core/scans.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/black_list.h"
#include "core/filter_list.h"
#include "core/install_paths.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "core/volume_map.h"
#include "core/worker_thread.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/user_profiles.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"
#include "support/held_database.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// Fixture paths are POSIX paths on disk, while the scans, the cache and the registry take the
// Windows form.
std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

// Takes its vector by value and returns it sorted, so that cache rows can be compared without
// depending on their order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A temporary installation with a configuration file, a black list built in it, and a tree:
//   top/a.txt top/b.doc top/sub/c.txt top/cache/d.txt (cache black-listed) top/link -> sub
class ScanTest : public ::testing::Test {
 protected:
  // The configuration path goes into the registry first, so the later steps that read the
  // configuration find this folder.
  ScanTest() {
    std::string config = data_.root().Under("var/lib/zarn/config");
    std::filesystem::create_directories(config);
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), Win(config));
    // TEMP points at top/cache before the black list is acquired, and the set scan later skips
    // d.txt in that folder.
    setenv("TEMP", data_.root().Under("top/cache").c_str(), 1);
    top_ = Win(data_.root().Under("top"));
    testing::WriteFileOrDie(data_.root().Under("top/a.txt"), "a");
    testing::WriteFileOrDie(data_.root().Under("top/b.doc"), "b");
    testing::WriteFileOrDie(data_.root().Under("top/sub/c.txt"), "c");
    testing::WriteFileOrDie(data_.root().Under("top/cache/d.txt"), "d");
    std::filesystem::create_directory_symlink(data_.root().Under("top/sub"),
                                              data_.root().Under("top/link"));
    AcquireBlackList(true);
    ConfigurationStore::CreateSchema();
  }
  // Unsets TEMP so that it does not leak into later tests.
  ~ScanTest() override { unsetenv("TEMP"); }

  static BackupSet MakeSet(std::vector<Rule> rules, PathStateList folders) {
    return BackupSet("s", std::move(rules), FolderTree::FromList(folders, false), true, false);
  }

  testing::TempDataFolder data_;
  // profiles_ is declared before use_profiles_, so the override refers to a built object and ends
  // before that object is destroyed.
  platform::FakeUserProfiles profiles_{{}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
  std::string top_;
};

// With no cache file, the first load creates one and raises both pending flags, because nothing
// recorded can be trusted.
TEST_F(ScanTest, MissingCacheIsCreatedAndMarksBothScansDue) {
  SetSetScanPending(false);
  SetFsScanPending(false);
  EXPECT_TRUE(LoadCachedSetPaths().empty());
  EXPECT_TRUE(GetSetScanPending());
  EXPECT_TRUE(GetFsScanPending());
  SetSetScanPending(false);
  EXPECT_EQ(AddCachedSetPaths({"C:\\x"}), 0);
  EXPECT_FALSE(GetSetScanPending());  // an existing cache leaves the flags alone
}

TEST_F(ScanTest, CorruptCacheIsRebuilt) {
  // 8192 bytes of 'z' leave a file that opens but is not a database.
  testing::WriteFileOrDie(ScanCache::FilePath(), std::string(8192, 'z'));
  SetFsScanPending(false);
  testing::LogCapture log;
  // The add still succeeds on the rebuilt cache, and it raises the fs flag because the old
  // contents were lost.
  EXPECT_EQ(AddCachedFsPaths({"C:\\a"}), 0);
  EXPECT_EQ(LoadCachedFsPaths(), std::vector<std::string>{"C:\\a"});
  EXPECT_TRUE(GetFsScanPending());
  EXPECT_TRUE(log.Contains("Invalid scan cache"));
  EXPECT_TRUE(log.Contains("Scan cache is not a database"));
}

// A second connection holding an exclusive transaction makes the next add fail without touching
// the first row.
TEST_F(ScanTest, BusyCacheIsKeptAndWritesFail) {
  EXPECT_EQ(AddCachedFsPaths({"C:\\a"}), 0);
  SqlDatabase holder;
  holder.Open(ScanCache::FilePath());
  holder.Execute("BEGIN EXCLUSIVE");
  {
    platform::FakeClock clock;
    platform::ScopedClockOverride use_clock(clock);
    testing::LogCapture log;
    EXPECT_EQ(AddCachedFsPaths({"C:\\b"}), SCAN_CACHE_FAILED);
    EXPECT_TRUE(log.Contains("Failed to add to fs contents (5: "));
  }
  // Once the lock is released, only the row written before it, C:\a, remains.
  holder.Execute("COMMIT");
  EXPECT_EQ(LoadCachedFsPaths(), std::vector<std::string>{"C:\\a"});
}

// The writer keeps no transaction open between calls, so another connection can insert in between,
// and a failed batch does not block the next one.
TEST_F(ScanTest, WriterLetsOthersInBetweenBatchesAndReopensAfterAFailedOne) {
  ScanCacheWriter writer(ScanKind::kFs);
  // Sorted lists, whose range the table may or may not hold a path of, and unsorted ones.
  std::vector<std::string> first{"C:\\a", "C:\\b", "C:\\a"};
  // The unsorted batch repeats C:\a, which is written only once.
  EXPECT_EQ(writer.Add(&first, nullptr), 0);
  SqlDatabase other;
  other.Open(ScanCache::FilePath());
  // C:\x is inserted from outside, so the next batch meets a path that is already present.
  other.Execute("INSERT INTO fs_contents(path) VALUES('C:\\x')");
  std::vector<std::string> second{"C:\\b", "C:\\x", "C:\\c"};
  std::unordered_set<std::string> more{"C:\\c", "C:\\d"};
  // The extra set is merged with the vector, so C:\c is added once and C:\d comes only from the
  // set.
  EXPECT_EQ(writer.Add(&second, &more), 0);
  std::vector<std::string> sorted_around_x{"C:\\w", "C:\\x", "C:\\y"};
  EXPECT_EQ(writer.Add(&sorted_around_x, nullptr), 0);
  std::vector<std::string> sorted_new{"C:\\m", "C:\\m", "C:\\n"};
  std::unordered_set<std::string> also{"C:\\n"};
  EXPECT_EQ(writer.Add(&sorted_new, &also), 0);
  std::vector<std::string> sorted_wide{"C:\\a", "C:\\z"};  // its range holds many rows
  EXPECT_EQ(writer.Add(&sorted_wide, nullptr), 0);

  other.Execute("BEGIN EXCLUSIVE");
  {
    platform::FakeClock clock;
    platform::ScopedClockOverride use_clock(clock);
    testing::LogCapture log;
    std::vector<std::string> blocked{"C:\\e"};
    EXPECT_EQ(writer.Add(&blocked, nullptr), SCAN_CACHE_FAILED);
    EXPECT_TRUE(log.Contains("Failed to add to fs contents (5: "));
  }
  other.Execute("COMMIT");
  // C:\e failed under the lock and is written here; the final rows are the union of every
  // successful batch plus the outside C:\x, 11 paths.
  std::vector<std::string> last{"C:\\e", "C:\\a"};
  EXPECT_EQ(writer.Add(&last, nullptr), 0);
  std::vector<std::string> rows = LoadCachedFsPaths();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"C:\\a", "C:\\b", "C:\\c", "C:\\d", "C:\\e",
                                            "C:\\m", "C:\\n", "C:\\w", "C:\\x", "C:\\y",
                                            "C:\\z"}));
}

// Each case starts from the same table and checks that a sorted batch adds only the paths that are
// not already there.
TEST_F(ScanTest, SortedBatchesAddExactlyTheMissingPaths) {
  // The table: C:\a, fifty paths below C:\m (more than the walk steps over before it seeks),
  // C:\z.
  std::vector<std::string> table{"C:\\a", "C:\\z"};
  // The table holds C:\m\f10 to C:\m\f59.
  for (int i = 0; i < 50; ++i) table.push_back("C:\\m\\f" + std::to_string(10 + i));
  std::vector<std::string> many;  // more new paths than one insert statement takes, one twice
  for (int i = 0; i < 150; ++i) many.push_back("C:\\q\\" + std::to_string(1000 + i));
  many.push_back("C:\\q\\1070");
  struct Case {
    const char* name;
    std::vector<std::string> batch;
    size_t added;
  } cases[] = {
      {"between and among present rows",
       {"C:\\a", "C:\\b", "C:\\m\\f20", "C:\\m\\f21", "C:\\m\\f45", "C:\\m\\f5", "C:\\n", "C:\\z"},
       3},
      {"all present", {"C:\\a", "C:\\m\\f10", "C:\\m\\f59", "C:\\z"}, 0},
      {"past the last row", {"C:\\z", "C:\\z\\1", "C:\\zz"}, 2},
      {"many new", many, 150},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the file gives each case a fresh cache, which the next add recreates.
    std::filesystem::remove(ScanCache::FilePath());
    ASSERT_EQ(AddCachedFsPaths(table), 0);
    // The batch is sorted before it is given to the writer, as the case names expect.
    std::sort(c.batch.begin(), c.batch.end());
    ScanCacheWriter writer(ScanKind::kFs);
    EXPECT_EQ(writer.Add(&c.batch, nullptr), 0);
    // The expected rows are the sorted union of the table and the batch, with repeats dropped.
    std::vector<std::string> expected = table;
    expected.insert(expected.end(), c.batch.begin(), c.batch.end());
    expected = Sorted(expected);
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::vector<std::string> rows = LoadCachedFsPaths();
    // The row count catches a path stored twice, and c.added pins down the number of new paths,
    // for example 150 for the 151-entry batch that repeats C:\q\1070.
    EXPECT_EQ(rows.size(), table.size() + c.added);
    EXPECT_EQ(Sorted(rows), expected);
  }
}

// Repeats within or across adds are stored once, and removing an unknown path still returns 0.
// Invalidating the sets empties only the set table and leaves C:\f in the fs table.
TEST_F(ScanTest, AddWritesEachPathOnceRemoveAndInvalidate) {
  EXPECT_EQ(AddCachedSetPaths({"C:\\a", "C:\\b", "C:\\a"}), 0);
  EXPECT_EQ(AddCachedSetPathSet({"C:\\b", "C:\\c"}), 0);
  EXPECT_EQ(AddCachedFsPaths({"C:\\f"}), 0);
  EXPECT_EQ(LoadCachedSetPaths(), (std::vector<std::string>{"C:\\a", "C:\\b", "C:\\c"}));
  EXPECT_EQ(RemoveCachedSetPaths({"C:\\b", "C:\\unknown"}), 0);
  EXPECT_EQ(LoadCachedSetPaths(), (std::vector<std::string>{"C:\\a", "C:\\c"}));
  EXPECT_EQ(ScanCache::InvalidateSets(), 0);
  EXPECT_TRUE(LoadCachedSetPaths().empty());
  EXPECT_EQ(LoadCachedFsPaths(), std::vector<std::string>{"C:\\f"});
}

// A folder's removal takes every path below it, at any depth and whatever its names' bytes,
// and nothing beside it whose name merely begins the same.
TEST_F(ScanTest, RemovingTreesTakesEverythingBelowAndNothingBeside) {
  const std::vector<std::string> below = {"C:\\d\\a", "C:\\d\\ sp", "C:\\d\\!",
                                          "C:\\d\\sub\\deep\\b", "C:\\d\\\xC3\xA9t\xC3\xA9",
                                          "C:\\d\\\xEE\x80\x81"};
  // These paths share a prefix with C:\d but are not below C:\d\, so a plain prefix match on the
  // name would wrongly take them.
  const std::vector<std::string> beside = {"C:\\d2\\c", "C:\\d.txt", "C:\\d]x", "C:\\dx",
                                           "C:\\d", "C:\\e\\d\\a", "C:\\"};
  std::vector<std::string> all = below;
  all.insert(all.end(), beside.begin(), beside.end());
  all.push_back("C:\\gone.txt");
  // The same paths are added to each kind's table, so both tables are checked for the same removal
  // rules.
  for (ScanKind kind : {ScanKind::kSet, ScanKind::kFs}) {
    ASSERT_EQ(ScanCache::Add(&all, nullptr, kind), 0);
    // A trailing backslash removes what lies below the folder but keeps C:\d itself; a file path
    // removes that one row; an absent path is not an error.
    EXPECT_EQ(ScanCache::RemoveTrees({"C:\\d\\", "C:\\gone.txt", "C:\\nothing"}, kind), 0);
    std::vector<std::string> expected = beside;
    EXPECT_EQ(Sorted(ScanCache::Load(kind)), Sorted(expected));
    // Without the backslash, the folder's own row goes too.
    EXPECT_EQ(ScanCache::RemoveTrees({"C:\\d"}, kind), 0);
    expected.erase(std::find(expected.begin(), expected.end(), "C:\\d"));
    EXPECT_EQ(Sorted(ScanCache::Load(kind)), Sorted(expected));
  }
}

// Slices come in row order, the last one short; a taker that stops ends the reading.
TEST_F(ScanTest, CacheIsReadInSlices) {
  // Seven paths with C:\f2 removed leave six rows, which come as two slices of three.
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) paths.push_back("C:\\f" + std::to_string(i));
  ASSERT_EQ(AddCachedFsPaths(paths), 0);
  ASSERT_EQ(RemoveCachedFsPaths({"C:\\f2"}), 0);  // a gap in the rows
  std::vector<std::vector<std::string>> slices;
  // The taker moves each slice out and returns true to ask for more.
  auto take = [&](std::vector<std::string>& slice) {
    slices.push_back(std::move(slice));
    return true;
  };
  EXPECT_TRUE(ScanCache::LoadInSlices(ScanKind::kFs, 3, take));
  EXPECT_EQ(slices, (std::vector<std::vector<std::string>>{
                        {"C:\\f0", "C:\\f1", "C:\\f3"}, {"C:\\f4", "C:\\f5", "C:\\f6"}}));
  int taken = 0;
  // The taker returns true on its first call and false on its second, so reading stops after two
  // slices and LoadInSlices reports false.
  EXPECT_FALSE(ScanCache::LoadInSlices(ScanKind::kFs, 2, [&](std::vector<std::string>&) {
    return ++taken < 2;
  }));
  EXPECT_EQ(taken, 2);
  int empty_calls = 0;
  // The set table is empty here, so the taker is never called and the read still counts as
  // complete.
  EXPECT_TRUE(ScanCache::LoadInSlices(ScanKind::kSet, 3, [&](std::vector<std::string>&) {
    return ++empty_calls > 0;
  }));
  EXPECT_EQ(empty_calls, 0);
}

// The stale path disappears, because a scan of all sets replaces the set table.
TEST_F(ScanTest, SetScanOfAllSetsReplacesTheCache) {
  AddCachedSetPaths({"C:\\stale"});
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet({Rule::FileType(true, {"txt"}, 0)}, {{top_, FOLDER_INCLUDED}}));
  store.sets().sets.push_back(MakeSet({Rule::FileType(true, {"doc"}, 0)},
                                      {{top_ + "\\b.doc", FOLDER_INCLUDED}}));
  SetSetScanPending(true);
  // Starting the count at -1 means the expected 4 shows that the scan sets the count, not adds to
  // it.
  std::atomic<int64_t> found{-1};
  EXPECT_TRUE(ScanBackupSets(store, nullptr, &found));
  // d.txt lies in the black-listed cache folder; link is a reparse point.
  EXPECT_EQ(Sorted(LoadCachedSetPaths()),
            Sorted({top_ + "\\a.txt", top_ + "\\b.doc", top_ + "\\sub\\c.txt"}));
  EXPECT_EQ(found.load(), 4);  // a.txt, b.doc, sub\c.txt, and b.doc again as the second set's item
  // A full scan of all sets clears the pending flag.
  EXPECT_FALSE(GetSetScanPending());
}

// The count is there for a progress display while the scan walks: when the walk reaches
// top\sub, the files of top were counted already.
TEST_F(ScanTest, SetScanCountsTheFilesAsItFindsThem) {
  // Records the running count at the moment the walk lists a folder that ends in \sub.
  class Watching : public platform::ForwardingFileSystem {
   public:
    explicit Watching(const std::atomic<int64_t>& found) : ForwardingFileSystem(platform::PosixFileSystem()), found_(found) {}
    int ListFolderWalked(const std::string& path, std::vector<platform::DirEntry>* entries) override {
      // The size check keeps compare within the string for paths shorter than the suffix.
      if (path.size() > 4 && path.compare(path.size() - 4, 4, "\\sub") == 0) at_sub = found_.load();
      return ForwardingFileSystem::ListFolderWalked(path, entries);
    }
    // at_sub stays -1 if the walk never lists sub.
    int64_t at_sub = -1;

   private:
    const std::atomic<int64_t>& found_;
  };
  std::atomic<int64_t> found{0};
  Watching watching(found);
  platform::ScopedFileSystemOverride use(watching);
  ConfigurationStore store;
  // A set with no rules takes every file, which gives 3 once the cache folder and the link are
  // skipped.
  BackupSet set = MakeSet({}, {{top_, FOLDER_INCLUDED}});
  EXPECT_TRUE(ScanBackupSets(store, &set, &found));
  EXPECT_EQ(watching.at_sub, 2);  // a.txt, b.doc
  EXPECT_EQ(found.load(), 3);
}

// A scan that matches nothing still replaces the table, leaving it empty, and clears the flag.
TEST_F(ScanTest, SetScanWithoutMatchesEmptiesTheCache) {
  AddCachedSetPaths({"C:\\stale"});
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet({Rule::FileType(true, {"xls"}, 0)}, {{top_, FOLDER_INCLUDED}}));
  EXPECT_TRUE(ScanBackupSets(store, nullptr, nullptr));
  EXPECT_TRUE(LoadCachedSetPaths().empty());
  EXPECT_FALSE(GetSetScanPending());
}

// A scan of one set passed by pointer only adds its paths; the flag stays raised because the other
// sets were not scanned again.
TEST_F(ScanTest, OneSetScanOnlyAdds) {
  AddCachedSetPaths({"C:\\other"});
  ConfigurationStore store;
  SetSetScanPending(true);
  BackupSet set = MakeSet({Rule::FileType(true, {"doc"}, 0)}, {{top_, FOLDER_INCLUDED}});
  EXPECT_TRUE(ScanBackupSets(store, &set, nullptr));
  EXPECT_EQ(Sorted(LoadCachedSetPaths()), Sorted({"C:\\other", top_ + "\\b.doc"}));
  EXPECT_TRUE(GetSetScanPending());
}

// Including c.txt alone leaves sub only partly included, and the walk must still descend into it
// to reach c.txt.
TEST_F(ScanTest, FilesOfAFolderWhoseEntriesAreAllSelectedReachTheCache) {
  ConfigurationStore store;
  BackupSet set = MakeSet({}, {{top_ + "\\sub\\c.txt", FOLDER_INCLUDED}});
  ASSERT_EQ(set.folders().GetState(top_ + "\\sub"), FOLDER_CONTENTS_INCLUDED);
  store.sets().sets.push_back(set);
  EXPECT_TRUE(ScanBackupSets(store, nullptr, nullptr));
  EXPECT_EQ(LoadCachedSetPaths(), std::vector<std::string>{top_ + "\\sub\\c.txt"});
}

// The stop is requested before the worker is released into the scan, so the scan stops before
// writing. It returns false and leaves both the cache and the flag as they were.
TEST_F(ScanTest, StoppedSetScanWritesNothing) {
  AddCachedSetPaths({"C:\\kept"});
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet({}, {{top_, FOLDER_INCLUDED}}));
  SetSetScanPending(true);
  std::atomic<bool> go{false};
  bool completed = true;
  WorkerThread worker;
  worker.Start([&] {
    while (!go) std::this_thread::yield();
    completed = ScanBackupSets(store, nullptr, nullptr);
  });
  worker.RequestStop();
  go = true;
  worker.Join();
  EXPECT_FALSE(completed);
  EXPECT_EQ(LoadCachedSetPaths(), std::vector<std::string>{"C:\\kept"});
  EXPECT_TRUE(GetSetScanPending());
}

// Both scans report completion even though every write fails. Both flags stay raised and the set
// table still holds C:\kept.
TEST_F(ScanTest, FailedWriteLeavesTheScanDue) {
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet({}, {{top_, FOLDER_INCLUDED}}));
  store.file_system().SetState(top_, FOLDER_INCLUDED);
  AddCachedSetPaths({"C:\\kept"});
  SetSetScanPending(true);
  SetFsScanPending(true);
  SqlDatabase holder;
  holder.Open(ScanCache::FilePath());
  holder.Execute("BEGIN EXCLUSIVE");
  {
    platform::FakeClock clock;
    platform::ScopedClockOverride use_clock(clock);
    testing::LogCapture log;
    EXPECT_TRUE(ScanBackupSets(store, nullptr, nullptr));
    EXPECT_TRUE(store.ScanFileSystem());
  }
  holder.Execute("COMMIT");
  EXPECT_TRUE(GetSetScanPending());
  EXPECT_TRUE(GetFsScanPending());
  EXPECT_EQ(LoadCachedSetPaths(), std::vector<std::string>{"C:\\kept"});
}

// The exclusion of sub drops c.txt. A finished scan clears the flag and records the fake clock's
// time as the last scan.
TEST_F(ScanTest, FileSystemScanRecordsEveryFileOutsideExclusions) {
  ConfigurationStore store;
  store.file_system().SetState(top_, FOLDER_INCLUDED);
  store.file_system().SetState(top_ + "\\sub", FOLDER_EXCLUDED);
  SetFsScanPending(true);
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  EXPECT_TRUE(store.ScanFileSystem());
  EXPECT_EQ(Sorted(LoadCachedFsPaths()), Sorted({top_ + "\\a.txt", top_ + "\\b.doc"}));
  EXPECT_FALSE(GetFsScanPending());
  EXPECT_EQ(GetLastScan(), clock.NowUnix());
}

// Both scans keep a path they cannot read (too long for the system, say, or with a user's link
// on its path) among the files they found, so the run that backs it up tells the user; a folder
// that cannot be listed is logged.
TEST_F(ScanTest, PathsThatCannotBeReadAreKeptForTheRunToReport) {
  testing::WriteFileOrDie(data_.root().Under("top/locked/e.txt"), "e");
  testing::WriteFileOrDie(data_.root().Under("top/behind/f.txt"), "f");
  // ENAMETOOLONG and ELOOP from stat stand for a path that cannot be read, and EIO from a listing
  // stands for a folder that cannot be listed.
  struct Unreadable : platform::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    int StatWalked(const std::string& p, platform::FileInfo* info) override {
      if (p == too_long) return ENAMETOOLONG;
      if (p == behind_link) return ELOOP;
      return ForwardingFileSystem::StatWalked(p, info);
    }
    int ListFolderWalked(const std::string& p, std::vector<platform::DirEntry>* entries) override {
      if (p == locked) return EIO;
      return ForwardingFileSystem::ListFolderWalked(p, entries);
    }
    std::string too_long, behind_link, locked;
  } fs(platform::PosixFileSystem());
  // Because sub fails its stat, c.txt is never reached, but sub itself is kept; the same holds for
  // behind and f.txt.
  fs.too_long = top_ + "\\sub";
  fs.behind_link = top_ + "\\behind";
  fs.locked = top_ + "\\locked";
  platform::ScopedFileSystemOverride use_fs(fs);
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet({}, {{top_, FOLDER_INCLUDED}}));
  store.file_system().SetState(top_, FOLDER_INCLUDED);
  testing::LogCapture log;
  EXPECT_TRUE(ScanBackupSets(store, nullptr, nullptr));
  EXPECT_TRUE(store.ScanFileSystem());
  for (const auto& paths : {LoadCachedSetPaths(), LoadCachedFsPaths()})
    EXPECT_EQ(Sorted(paths),
              Sorted({top_ + "\\a.txt", top_ + "\\b.doc", fs.too_long, fs.behind_link}));
  // Each scan logs the unlisted folder once, which gives two equal lines. Neither locked nor e.txt
  // reaches the cache.
  EXPECT_EQ(log.Lines(), std::vector<std::string>(2, "Error: Unable to list folder for backup: (5: " +
                                                         fs.locked + ")"));
}

TEST_F(ScanTest, PseudoFileSystemsAreInvisibleToScans) {
  std::string sub = data_.root().Under("top/sub");
  // The second mount table entry puts a proc file system on top/sub; EnumerateMountPoints must
  // read it before the scans run.
  platform::FakeVolumes volumes("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                "2 1 0:20 / " + sub + " rw - proc proc rw\n");
  platform::ScopedVolumesOverride use_volumes(volumes);
  EnumerateMountPoints();
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet({}, {{top_, FOLDER_INCLUDED}}));
  store.file_system().SetState(top_, FOLDER_INCLUDED);
  EXPECT_TRUE(ScanBackupSets(store, nullptr, nullptr));
  EXPECT_TRUE(store.ScanFileSystem());
  for (const auto& paths : {LoadCachedSetPaths(), LoadCachedFsPaths()})
    EXPECT_EQ(Sorted(paths), Sorted({top_ + "\\a.txt", top_ + "\\b.doc"}));
}

// A folder of 12000 files that exist only in the listing, and a drive D: that is not there.
class WideFileSystem : public platform::ForwardingFileSystem {
 public:
  explicit WideFileSystem(std::string folder)
      : ForwardingFileSystem(platform::PosixFileSystem()), folder_(std::move(folder)) {}
  int StatWalked(const std::string& path, platform::FileInfo* info) override {
    stat_paths.push_back(path);
    if (path == folder_) {
      info->attributes = platform::kAttrDirectory;
      return 0;
    }
    // rfind from position 0 tests whether the path begins with the folder followed by a backslash.
    if (path.rfind(folder_ + "\\", 0) == 0) {
      info->attributes = platform::kAttrArchive;
      return 0;
    }
    return ForwardingFileSystem::StatWalked(path, info);
  }
  int ListFolderWalked(const std::string& path, std::vector<platform::DirEntry>* entries) override {
    if (path != folder_) return ForwardingFileSystem::ListFolderWalked(path, entries);
    for (int i = 0; i < 12000; ++i)
      entries->push_back({"f" + std::to_string(i), platform::EntryKind::kFile});
    if (on_listed) on_listed();
    return 0;
  }
  std::vector<std::string> stat_paths;
  std::function<void()> on_listed;

 private:
  std::string folder_;
};

// All 12000 paths arrive and nothing is logged, so every batch was written.
TEST_F(ScanTest, FileSystemScanWritesLargeFoldersInBatches) {
  ConfigurationStore store;
  std::string wide = top_ + "\\wide";
  store.file_system().SetState(wide, FOLDER_INCLUDED);
  WideFileSystem fs(wide);
  platform::ScopedFileSystemOverride use_fs(fs);
  testing::LogCapture log;
  EXPECT_TRUE(store.ScanFileSystem());
  EXPECT_EQ(LoadCachedFsPaths().size(), 12000u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ScanTest, StoppedFileSystemScanKeepsOnlyWholeBatches) {
  ConfigurationStore store;
  std::string wide = top_ + "\\wide";
  store.file_system().SetState(wide, FOLDER_INCLUDED);
  WideFileSystem fs(wide);
  platform::ScopedFileSystemOverride use_fs(fs);
  SetFsScanPending(true);
  bool completed = true;
  WorkerThread worker;
  // The stop is requested once the listing is complete, while the scan is in the middle of
  // writing.
  fs.on_listed = [&worker] { worker.RequestStop(); };
  worker.Start([&] { completed = store.ScanFileSystem(); });
  worker.Join();
  EXPECT_FALSE(completed);
  EXPECT_TRUE(GetFsScanPending());
  size_t rows = LoadCachedFsPaths().size();
  // Only whole batches of 5001 rows are kept, so the count is 0, 5001 or 10002, and never includes
  // the last 1998 of the 12000 paths.
  EXPECT_EQ(rows % 5001, 0u) << rows;
  EXPECT_LE(rows, 10002u);
}

// With every batch failing, the scan still returns true but stays due, and only C:\kept remains.
TEST_F(ScanTest, FileSystemScanWhoseBatchesAllFailStaysDue) {
  ConfigurationStore store;
  std::string wide = top_ + "\\wide";
  store.file_system().SetState(wide, FOLDER_INCLUDED);
  WideFileSystem fs(wide);
  platform::ScopedFileSystemOverride use_fs(fs);
  EXPECT_EQ(AddCachedFsPaths({"C:\\kept"}), 0);
  SetFsScanPending(true);
  SqlDatabase holder;
  holder.Open(ScanCache::FilePath());
  holder.Execute("BEGIN EXCLUSIVE");
  {
    platform::FakeClock clock;
    platform::ScopedClockOverride use_clock(clock);
    testing::LogCapture log;
    EXPECT_TRUE(store.ScanFileSystem());
    EXPECT_TRUE(log.Contains("Failed to add to fs contents (5: "));
  }
  holder.Execute("COMMIT");
  EXPECT_TRUE(GetFsScanPending());
  EXPECT_EQ(LoadCachedFsPaths(), std::vector<std::string>{"C:\\kept"});
}

// D: is absent from this file system. The recorded stats show that the bare drive name is turned
// into its root, D:\, before it is examined.
TEST_F(ScanTest, SetScanListsADriveAsItsRoot) {
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet({}, {{"D:", FOLDER_INCLUDED}}));
  WideFileSystem fs("C:\\none");
  platform::ScopedFileSystemOverride use_fs(fs);
  EXPECT_TRUE(ScanBackupSets(store, nullptr, nullptr));
  EXPECT_NE(std::find(fs.stat_paths.begin(), fs.stat_paths.end(), "D:\\"), fs.stat_paths.end());
}

// Only the selected set's sub and the file-system tree's a.txt are watched; the unselected set's
// cache folder is left out. The file must match the encoding of those two paths byte for byte.
TEST_F(ScanTest, WatchedFoldersComeFromSelectedSetsAndTheFileSystemTree) {
  ConfigurationStore store;
  // sub lies below a folder that is only partly selected.
  store.sets().sets.push_back(MakeSet({}, {{top_ + "\\sub", FOLDER_INCLUDED}}));
  BackupSet unselected = MakeSet({}, {{top_ + "\\cache", FOLDER_INCLUDED}});
  unselected.set_selected(false);
  store.sets().sets.push_back(unselected);
  store.file_system().SetState(top_ + "\\a.txt", FOLDER_INCLUDED);
  std::filesystem::create_directories(platform::WindowsFolder());
  UpdateFilterFolderList(store);
  std::set<std::string> expected = {top_ + "\\sub", top_ + "\\a.txt"};
  std::vector<uint8_t> bytes = EncodeFilterList(expected);
  // ToPosixPath returns an optional, which is asserted before it is dereferenced.
  std::optional<std::string> list = platform::ToPosixPath(GetFilterListPath(0));
  ASSERT_TRUE(list);
  EXPECT_EQ(testing::ReadFileOrDie(*list), std::string(bytes.begin(), bytes.end()));
}

// A configuration that cannot be read whole leaves the watcher's list as it was: written from
// part of it, the list would leave the user's folders unwatched until the next run.
TEST_F(ScanTest, WatchedFoldersAreNotRewrittenFromAConfigurationReadInPart) {
  ConfigurationStore store;
  store.file_system().SetState(top_ + "\\a.txt", FOLDER_INCLUDED);
  std::filesystem::create_directories(platform::WindowsFolder());
  UpdateFilterFolderList(store);
  std::optional<std::string> list = platform::ToPosixPath(GetFilterListPath(0));
  ASSERT_TRUE(list);
  const std::string before = testing::ReadFileOrDie(*list);
  {
    // Holding the configuration database keeps it from being read whole, so the update refuses to
    // run, logs the reason, and leaves the file unchanged.
    testing::HeldDatabase held(ConfigurationStore::FilePath());
    testing::LogCapture log;
    EXPECT_FALSE(UpdateFilterFolderListFromSaved());
    EXPECT_TRUE(log.Contains("the folder list is not written again"));
  }
  EXPECT_EQ(testing::ReadFileOrDie(*list), before);
}

}  // namespace
}  // namespace zarn
