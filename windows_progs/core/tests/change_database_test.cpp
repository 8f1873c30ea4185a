/*
 * Exercises the change log kept in a SQLite file. FoldChangeOp folds one file's operations into a
 * ChangeRanges summary. ChangeDatabase sessions add file rows and timed operations, and the free
 * reader and cleaner functions query or delete them up to a cut-off timestamp. A writer goes Open,
 * AddFile, AddOp, then Commit or Rollback, and a session that ends any other way leaves no rows.
 * Readers log failures on a locked file, and writers throw.
 */
#include "core/change_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "core/file_id_cache.h"
#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// One operation as AddOp and FoldChangeOp take it. The case names read type 0 as a write, 1 as
// create, 2 as rename, 3 as delete and 4 as a size change, where start is the old size and end is
// the new one.
struct Op {
  int type;
  int64_t start;
  int64_t end;
};

// Compares block lists as sets, so the order and repeats in blocks do not matter.
std::set<int64_t> Sorted(const ChangeRanges& r) { return {r.blocks.begin(), r.blocks.end()}; }

TEST(FoldChangeOpTest, SummariesOfOperationSequences) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    int kind;
    int64_t size;
    std::set<int64_t> blocks;
  };
  // The expected blocks fit 4096-byte blocks. A write over 4000..8200 touches blocks 4000/4096 = 0
  // through 8200/4096 = 2. A cut to 5000 drops block 4 (from 16384) and adds block 1, which holds
  // the new end. A size of -1 means no size operation was seen, and the whole-file kinds carry no
  // blocks.
  const Case cases[] = {
      {"nothing", {}, CHANGE_BLOCKS, -1, {}},
      {"writes at 0 and 8192", {{0, 0, 10}, {0, 8192, 8202}}, CHANGE_BLOCKS, -1, {0, 2}},
      {"write spanning blocks", {{0, 4000, 8200}}, CHANGE_BLOCKS, -1, {0, 1, 2}},
      // The cut also changes the block that now holds the end.
      {"shrinking truncate", {{0, 0, 10}, {0, 16384, 16394}, {4, 20000, 5000}}, CHANGE_BLOCKS,
       5000, {0, 1}},
      {"truncate to a block boundary", {{0, 0, 10}, {0, 16384, 16394}, {4, 20000, 8192}},
       CHANGE_BLOCKS, 8192, {0, 2}},
      {"truncate to zero", {{0, 8192, 8200}, {4, 9000, 0}}, CHANGE_BLOCKS, 0, {0}},
      {"growing truncate", {{4, 100, 9000}}, CHANGE_BLOCKS, 9000, {0, 1, 2}},
      {"write after truncate extends size", {{4, 100, 50}, {0, 4096, 5000}}, CHANGE_BLOCKS, 5000,
       {0, 1}},
      {"write after truncate within size", {{4, 100, 9000}, {0, 0, 10}}, CHANGE_BLOCKS, 9000,
       {0, 1, 2}},
      {"create, write", {{1, 0, 0}, {0, 0, 10}}, CHANGE_WHOLE, -1, {}},
      {"delete, create, write", {{3, 0, 0}, {1, 0, 0}, {0, 0, 10}}, CHANGE_RECREATED, -1, {}},
      {"write, rename", {{0, 0, 10}, {2, 0, 0}}, CHANGE_REMOVED, -1, {}},
      {"rename, create, create", {{2, 0, 0}, {1, 0, 0}, {1, 0, 0}}, CHANGE_RECREATED, -1, {}},
      {"unknown type", {{0, 0, 10}, {9, 0, 0}}, CHANGE_WHOLE, -1, {}},
      {"damaged write range", {{0, 100, 50}}, CHANGE_WHOLE, -1, {}},
      {"sparse extension of a terabyte", {{4, 0, int64_t{1} << 40}}, CHANGE_WHOLE, -1, {}},
  };
  // Each case starts from a default ChangeRanges: CHANGE_BLOCKS, size -1 and no blocks, as the
  // "nothing" case shows.
  for (const Case& c : cases) {
    ChangeRanges r;
    for (const Op& op : c.ops) FoldChangeOp(r, op.type, op.start, op.end);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.size, c.size) << c.name;
    EXPECT_EQ(Sorted(r), c.blocks) << c.name;
  }
}

class ChangeDatabaseTest : public ::testing::Test {
 protected:
  // The file id cache lives for the whole process, so emptying it keeps ids from an earlier test's
  // database out of this one.
  void SetUp() override { ProcessFileIdCache().Clear(); }

  // Writes the ops of one file in one writer session.
  void Write(const VolumeFile& v, const std::vector<std::pair<int64_t, Op>>& timed_ops) {
    // An ASSERT failure here returns only from this helper, and the session then ends without
    // Commit.
    ChangeDatabase writer;
    writer.Open();
    int64_t id = writer.AddFile(v);
    ASSERT_GT(id, 0);
    for (const auto& [time, op] : timed_ops)
      ASSERT_TRUE(writer.AddOp(id, op.type, time, op.start, op.end));
    writer.Commit();
  }
  // Counts rows through a separate plain connection, so tests can see rows that the ChangeDatabase
  // readers do not report.
  int Count(const std::string& table) {
    SqlDatabase db;
    db.Open(ChangeDatabasePath());
    return db.QueryInt("select count(*) from " + table);
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
  const VolumeFile a_{"\\Device\\HarddiskVolume1", "\\docs\\a.txt"};
  const VolumeFile b_{"\\Device\\HarddiskVolume1", "\\docs\\b.txt"};
};

TEST_F(ChangeDatabaseTest, WriterCreatesTheFileForOwnerAndGroupOnly) {
  EXPECT_EQ(ChangeDatabasePath(), data_.File("changes.dat"));
  Write(a_, {});
  // Even a session with no operations creates the file, readable and writable by owner and group
  // only.
  auto perms = fs::status(ChangeDatabasePath()).permissions() & fs::perms::mask;
  EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                       fs::perms::group_write);
  SqlDatabase db;
  db.Open(ChangeDatabasePath());
  EXPECT_TRUE(db.IndexExists("files_filename_idx"));
  EXPECT_TRUE(db.IndexExists("ops_filename_idx"));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ChangeDatabaseTest, AddFileFindsAnExistingRow) {
  ChangeDatabase writer;
  writer.Open();
  int64_t id = writer.AddFile(a_);
  // The same device and path give the same id within a session and in a later one, while a second
  // file gets its own row.
  EXPECT_EQ(writer.AddFile(a_), id);
  EXPECT_NE(writer.AddFile(b_), id);
  writer.Commit();
  ChangeDatabase again;
  again.Open();
  EXPECT_EQ(again.AddFile(a_), id);
  again.Commit();
  EXPECT_EQ(Count("files"), 2);
}

TEST_F(ChangeDatabaseTest, ReadersHonourTheCutOff) {
  Write(a_, {{100, {0, 0, 10}}, {200, {0, 8192, 8202}}, {300, {3, 0, 0}}});
  Write(b_, {{500, {0, 0, 10}}});
  // The cut-off is inclusive. At 99, a's first operation at 100 is not yet counted. At 250, only a
  // shows. At 500, b's operation at 500 counts too.
  EXPECT_EQ(GetChangedFiles(99), VolumeFileArray{});
  EXPECT_EQ(GetChangedFiles(250), VolumeFileArray{a_});
  EXPECT_EQ(GetChangedFiles(500).size(), 2u);

  ChangeRanges r = GetChangedRanges(a_, 250);
  EXPECT_EQ(r.kind, CHANGE_BLOCKS);
  // Only the writes at 100 and 200 fold in, giving blocks 0 and 2. Once the delete at 300 is
  // included, the file reads as removed.
  EXPECT_EQ(Sorted(r), (std::set<int64_t>{0, 2}));
  EXPECT_EQ(GetChangedRanges(a_, 300).kind, CHANGE_REMOVED);
  ChangeRanges unknown = GetChangedRanges({"\\Device\\X", "\\none"}, 1000);
  EXPECT_EQ(unknown.kind, CHANGE_BLOCKS);
  EXPECT_EQ(unknown.size, -1);
  EXPECT_TRUE(unknown.blocks.empty());

  // The last change time is the newest operation's timestamp. It is -1 for a file with no row and
  // 0 for a row without operations.
  EXPECT_EQ(GetLastChangeTime(a_), 300);
  EXPECT_EQ(GetLastChangeTime({"\\Device\\X", "\\none"}), -1);
  Write({"\\Device\\X", "\\empty"}, {});
  EXPECT_EQ(GetLastChangeTime({"\\Device\\X", "\\empty"}), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ChangeDatabaseTest, ClearingUpToACutOffKeepsLaterOperationsAndTheirFile) {
  Write(a_, {{100, {0, 0, 10}}, {200, {0, 8192, 8202}}});
  Write(b_, {{100, {0, 0, 10}}});
  ProcessFileIdCache().Put("x", 1);
  // Operations at or before 150 go for each listed file. So a keeps its write at 200 (block 2), b
  // loses its only operation and its row, and the file with no row is skipped.
  ClearFileChangesUpTo({a_, b_, {"\\Device\\X", "\\none"}}, 150);
  EXPECT_EQ(GetChangedFiles(1000), VolumeFileArray{a_});
  EXPECT_EQ(Sorted(GetChangedRanges(a_, 1000)), std::set<int64_t>{2});
  EXPECT_EQ(Count("files"), 1);  // b's row went with its last operation
  EXPECT_EQ(ProcessFileIdCache().Size(), 0u);

  // Each file gets its own cut-off here. At 199, a keeps its operation at 200, and b has nothing
  // left. The later cut at 200 takes a's last operation and its row.
  ClearFileChangesByMap({{a_, 199}, {b_, 1000}});
  EXPECT_EQ(GetChangedFiles(1000), VolumeFileArray{a_});
  ClearFileChangesByMap({{a_, 200}});
  EXPECT_EQ(Count("files"), 0);
  EXPECT_EQ(Count("ops"), 0);
}

TEST_F(ChangeDatabaseTest, CleanersEmptyTablesAndCache) {
  Write(a_, {{100, {0, 0, 10}}});
  Write(b_, {});
  {
    SqlDatabase db;
    db.Open(ChangeDatabasePath());
    // Adds an operation whose filename_id has no files row, beside b, which has a row without
    // operations.
    db.Execute("INSERT INTO ops(filename_id,timestamp,type,start,end) VALUES(999,1,0,0,1)");
  }
  // One row and one operation remain, and a is still found afterwards, so the dangling operation
  // and the empty row are what went.
  ClearSynchronizedChanges();
  EXPECT_EQ(Count("files"), 1);
  EXPECT_EQ(Count("ops"), 1);

  ProcessFileIdCache().Put("x", 1);
  VacuumChangeDatabase();
  EXPECT_EQ(ProcessFileIdCache().Size(), 0u);
  EXPECT_EQ(GetChangedFiles(1000), VolumeFileArray{a_});

  ProcessFileIdCache().Put("x", 1);
  ClearChangeDatabase();
  EXPECT_EQ(Count("files"), 0);
  EXPECT_EQ(Count("ops"), 0);
  EXPECT_EQ(ProcessFileIdCache().Size(), 0u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ChangeDatabaseTest, AWriterThatDoesNotCommitLeavesNothingAndForgetsItsIds) {
  Write(a_, {{100, {0, 0, 10}}});
  {
    ChangeDatabase writer;
    writer.Open();
    int64_t id = writer.AddFile(b_);
    ProcessFileIdCache().Put(FileIdCache::Key(b_.device, b_.path), id);
    writer.AddOp(id, 0, 200, 0, 10);
    writer.Rollback();
  }
  EXPECT_EQ(ProcessFileIdCache().Size(), 0u);
  {
    ChangeDatabase abandoned;  // destroyed without Commit
    abandoned.Open();
    abandoned.AddFile(b_);
  }
  // Neither session for b left a row behind.
  EXPECT_EQ(GetChangedFiles(1000), VolumeFileArray{a_});
  EXPECT_EQ(Count("files"), 1);
  // The lock was released on every path: another thread can write.
  std::thread other([&] { Write(b_, {{300, {1, 0, 0}}}); });
  other.join();
  EXPECT_EQ(Count("files"), 2);
}

TEST_F(ChangeDatabaseTest, AFileThatIsNoDatabaseIsMovedAsideAndRecreated) {
  testing::WriteFileOrDie(ChangeDatabasePath(), std::string(4096, 'x'));
  Write(a_, {{100, {0, 0, 10}}});
  EXPECT_EQ(GetChangedFiles(1000), VolumeFileArray{a_});
  // One log line tells where the unreadable file went, and the folder then holds the new database
  // and the moved file.
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.Contains("Change database is not a database (unreadable), moved it to"))
      << log_.Lines()[0];
  int files = 0;
  for (const auto& entry : fs::directory_iterator(data_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2);
}

TEST_F(ChangeDatabaseTest, ABusyFileIsNeverRecreated) {
  Write(a_, {{100, {0, 0, 10}}});
  platform::FakeClock clock;
  platform::ScopedClockOverride use(clock);
  SqlDatabase other;
  other.Open(ChangeDatabasePath());
  // The exclusive transaction stays open until the rollback below, so every access in between
  // meets a busy database.
  other.Execute("begin exclusive transaction");
  ChangeDatabase writer;
  // A writer that cannot open throws, rather than moving the busy file aside or recreating it.
  try {
    writer.Open();
    FAIL() << "Open succeeded on a locked file";
  } catch (const FilterLogUpdaterException& e) {
    EXPECT_STREQ(e.what(), "Failed to prepare filter log");
  }
  // Readers report instead of throwing.
  EXPECT_EQ(GetChangedFiles(1000), VolumeFileArray{});
  EXPECT_EQ(GetLastChangeTime(a_), -1);
  ClearChangeDatabase();
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "Warning: Failed to get changed files (5: DB_BUSY[5]: database is locked)",
                "Warning: Failed to get mtime from filter (5: DB_BUSY[5]: database is locked)",
                "Error: Failed to clear file changes database (5: DB_BUSY[5]: database is "
                "locked)"}));
  // Once the lock goes, a's data is found as written, so the file stayed in place.
  other.Rollback();
  EXPECT_EQ(GetChangedFiles(1000), VolumeFileArray{a_});
}

}  // namespace
}  // namespace zarn
