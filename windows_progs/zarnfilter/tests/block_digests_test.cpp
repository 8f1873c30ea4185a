#include "zarnfilter/block_digests.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "filter_test_support.h"
#include "support/temp_root.h"
#include "zarnfilter/digest_database.h"
#include "zarnfilter/folder_records.h"

namespace zarn::filter {
namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;

Runs UpdateOf(BlockDigestStore& store, const std::string& file, FileChanges* changes = nullptr) {
  Runs runs;
  FileChanges ignored;
  EXPECT_TRUE(store.Update(file, changes ? changes : &ignored, [&](int64_t offset, int64_t length) {
    runs.emplace_back(offset, length);
  }));
  return runs;
}

// The records' file as a crash at this moment would leave it, in a folder of its own.
std::string CrashImage(const std::string& database, const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (const char* suffix : {"", "-wal"})
    if (std::filesystem::exists(database + suffix))
      std::filesystem::copy_file(database + suffix, folder + "/digests.db" + suffix,
                                 std::filesystem::copy_options::overwrite_existing);
  return folder + "/digests.db";
}

class BlockDigestsTest : public ::testing::Test {
 protected:
  Runs Update(FileChanges* changes = nullptr) { return UpdateOf(store_, file_, changes); }

  zarn::testing::TempRoot root_;
  ScopedLogSuppressor quiet_;
  std::string database_ = root_.Under("digests.db");
  BlockDigestStore store_{database_};
  std::string file_ = root_.Under("f.bin");
};

TEST_F(BlockDigestsTest, ReportsSeparateRunsAndDropsOnForget) {
  testing::WriteAt(file_, 0, std::string(5 * 4096, 'a'));
  FileChanges changes;
  EXPECT_EQ(Update(&changes), (Runs{{0, 5 * 4096}}));
  EXPECT_FALSE(changes.known);
  EXPECT_EQ(Update(&changes), Runs{});
  EXPECT_TRUE(changes.known);

  testing::WriteAt(file_, 4096 + 5, "x");
  testing::WriteAt(file_, 3 * 4096 - 1, "yz");  // straddles blocks 2 and 3
  EXPECT_EQ(Update(), (Runs{{4096, 3 * 4096}}));
  testing::WriteAt(file_, 0, "q");
  testing::WriteAt(file_, 4 * 4096, "q");
  EXPECT_EQ(Update(), (Runs{{0, 4096}, {4 * 4096, 4096}}));

  store_.Forget(file_);
  EXPECT_EQ(Update(), (Runs{{0, 5 * 4096}}));
}

// Digests beyond the first row's: changes in later chunks, a shrink that drops chunks and a
// growth after it, whose blocks never count as equal to digests of the longer file.
TEST_F(BlockDigestsTest, LargeFilesCompareEveryChunk) {
  constexpr int64_t kBlocks = 600;
  testing::WriteAt(file_, 0, std::string(kBlocks * 4096, 'a'));
  Update();
  testing::WriteAt(file_, 61 * 4096, "b");
  testing::WriteAt(file_, 599 * 4096, "b");
  EXPECT_EQ(Update(), (Runs{{61 * 4096, 4096}, {599 * 4096, 4096}}));
  EXPECT_EQ(Update(), Runs{});

  ASSERT_EQ(truncate(file_.c_str(), 100 * 4096), 0);
  FileChanges changes;
  EXPECT_EQ(Update(&changes), Runs{});
  EXPECT_EQ(changes.old_length, kBlocks * 4096);
  EXPECT_EQ(changes.new_length, 100 * 4096);
  testing::WriteAt(file_, 100 * 4096, std::string(100 * 4096, 'a'));
  EXPECT_EQ(Update(), (Runs{{100 * 4096, 100 * 4096}}));
  EXPECT_EQ(Update(), Runs{});
}

// Only what was flushed survives a crash; what came after reads as the older record, which
// reports the change again rather than hiding it.
TEST_F(BlockDigestsTest, ACrashLeavesTheRecordsOfTheLastFlush) {
  testing::WriteAt(file_, 0, std::string(3 * 4096, 'a'));
  Update();
  ASSERT_TRUE(store_.Flush());
  const FileFacts flushed = *ReadFileFacts(file_);
  testing::WriteAt(file_, 4096, "b");
  EXPECT_EQ(Update(), (Runs{{4096, 4096}}));
  {
    BlockDigestStore crashed(CrashImage(database_, root_.Under("crash1")));
    ASSERT_TRUE(crashed.Recorded(file_));
    EXPECT_EQ(crashed.Recorded(file_)->facts, flushed);
    EXPECT_EQ(UpdateOf(crashed, file_), (Runs{{4096, 4096}}));
  }
  ASSERT_TRUE(store_.Flush());
  BlockDigestStore crashed(CrashImage(database_, root_.Under("crash2")));
  EXPECT_EQ(crashed.Recorded(file_)->facts, *ReadFileFacts(file_));
  EXPECT_EQ(UpdateOf(crashed, file_), Runs{});
}

// A file damaged on disk, or one that cannot grow, holds no records: they are all dropped
// and the files count as never digested.
TEST_F(BlockDigestsTest, ADamagedOrFullFileDropsEveryRecord) {
  testing::WriteAt(file_, 0, std::string(600 * 4096, 'a'));
  Update();
  store_.Close();
  const auto size = static_cast<int64_t>(std::filesystem::file_size(database_));
  ASSERT_GT(size, 3 * 4096);
  const std::vector<std::pair<std::string, std::function<void()>>> damages = {
      {"not a database", [&] { testing::WriteAt(database_, 0, std::string(100, 'x')); }},
      {"a page zeroed", [&] { testing::WriteAt(database_, 2 * 4096, std::string(4096, '\0')); }},
      {"cut short", [&] { ASSERT_EQ(truncate(database_.c_str(), size / 2), 0); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    std::filesystem::remove(database_);
    {
      BlockDigestStore store(database_);
      UpdateOf(store, file_);
    }
    damage();
    BlockDigestStore store(database_);
    store.Open();
    EXPECT_EQ(store.drops(), 1u);
    EXPECT_FALSE(store.Recorded(file_));
    FileChanges changes;
    EXPECT_EQ(UpdateOf(store, file_, &changes), (Runs{{0, 600 * 4096}}));
    EXPECT_FALSE(changes.known);
    EXPECT_EQ(UpdateOf(store, file_), Runs{});
  }

  BlockDigestStore full(root_.Under("full.db"), 4);
  const std::string small = root_.Under("small.bin");
  testing::WriteAt(small, 0, "s");
  UpdateOf(full, small);
  ASSERT_TRUE(full.Recorded(small));
  FileChanges changes;
  EXPECT_EQ(UpdateOf(full, file_, &changes), (Runs{{0, 600 * 4096}}));
  EXPECT_GE(full.drops(), 1u);
  EXPECT_FALSE(full.Recorded(file_));
  EXPECT_FALSE(full.Recorded(small));
  EXPECT_EQ(UpdateOf(full, small), (Runs{{0, 1}}));
  EXPECT_TRUE(full.Flush());
}

// A baseline becomes the record only of the file as it was read: a change after the reading,
// or a record made meanwhile by a digest that logged changes, discards it.
TEST_F(BlockDigestsTest, ABaselineIsKeptOnlyForTheFileItWasTakenOf) {
  auto no_pace = [](int64_t) { return true; };
  for (int64_t blocks : {int64_t{3}, int64_t{300}}) {  // in memory, and prepared in a file
    SCOPED_TRACE(blocks);
    store_.Forget(file_);
    testing::WriteAt(file_, 0, std::string(blocks * 4096, 'a'));
    BlockDigestStore::Baseline baseline;
    ASSERT_TRUE(store_.PrepareBaseline(file_, no_pace, &baseline));
    EXPECT_FALSE(store_.Recorded(file_));
    ASSERT_TRUE(store_.CommitBaseline(baseline));
    ASSERT_TRUE(store_.Recorded(file_));
    EXPECT_EQ(store_.Recorded(file_)->facts, *ReadFileFacts(file_));
    EXPECT_FALSE(store_.PrepareBaseline(file_, no_pace, &baseline));  // it has a record
    testing::WriteAt(file_, 4096, "b");
    EXPECT_EQ(Update(), (Runs{{4096, 4096}}));

    store_.Forget(file_);
    ASSERT_TRUE(store_.PrepareBaseline(file_, no_pace, &baseline));
    testing::WriteAt(file_, 0, "c");  // after the reading
    EXPECT_FALSE(store_.CommitBaseline(baseline));
    ASSERT_TRUE(store_.PrepareBaseline(file_, no_pace, &baseline));
    Update();  // a digest that logs the file whole
    EXPECT_FALSE(store_.CommitBaseline(baseline));
    EXPECT_EQ(Update(), Runs{});
  }
  // Nothing of a discarded or abandoned baseline is left in the store.
  store_.Forget(file_);
  int calls = 0;
  BlockDigestStore::Baseline baseline;
  EXPECT_FALSE(store_.PrepareBaseline(file_, [&](int64_t) { return ++calls < 2; }, &baseline));
  EXPECT_FALSE(store_.PrepareBaseline(
      file_,
      [&](int64_t) {
        testing::WriteAt(file_, 0, "d");  // while it is read
        return true;
      },
      &baseline));
  std::vector<std::string> records;
  store_.ListRecords([&](const std::string& name) {
    records.push_back(name);
    return true;
  });
  EXPECT_TRUE(records.empty());
  for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
    EXPECT_EQ(entry.path().filename().string().find("digests.db.new"), std::string::npos);
}

TEST_F(BlockDigestsTest, RecordsNameTheirFileAndAreCheckedAgainstTheirName) {
  testing::WriteAt(file_, 0, "x");
  Update();
  std::vector<std::string> records;
  store_.ListRecords([&](const std::string& name) {
    records.push_back(name);
    return true;
  });
  ASSERT_EQ(records.size(), 1u);
  std::optional<BlockDigestStore::Entry> entry = store_.ReadRecord(records[0]);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->posix_path, file_);
  EXPECT_EQ(entry->record.length, 1);
  EXPECT_EQ(entry->record.facts, *ReadFileFacts(file_));
  EXPECT_FALSE(store_.ReadRecord(std::string(16, 'f')));
  EXPECT_FALSE(store_.ReadRecord("../../etc/passwd"));
}

// Records of the per-file form are taken over whole: a file unchanged since stays unchanged,
// one changed shows only its changed blocks. One under a name that is not its path's is not.
TEST_F(BlockDigestsTest, RecordsOfTheFolderFormAreTakenOver) {
  const std::string other = root_.Under("g.bin");
  testing::WriteAt(file_, 0, std::string(3 * 4096, 'a'));
  testing::WriteAt(other, 0, "z");
  const std::string torn = root_.Under("h.bin");
  testing::WriteAt(torn, 0, std::string(3 * 4096, 'h'));
  const std::string folder = root_.Under("digests");
  testing::WriteFolderFormRecord(folder, file_);
  // Cut after its first digest, as a torn update left it: the rest count as changed.
  const std::string torn_record = testing::WriteFolderFormRecord(folder, torn);
  std::filesystem::resize_file(torn_record, std::filesystem::file_size(torn_record) - 32);
  // The same record under another file's name.
  const std::string moved = testing::WriteFolderFormRecord(folder, other);
  std::filesystem::create_directories(folder + "/ff");
  std::filesystem::rename(moved, folder + "/ff/" + std::string(64, 'f'));

  EXPECT_EQ(TakeOverFolderRecords(folder, &store_), 2);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(RemoveTakenOverFolder(TakenOverFolder(folder), [] { return true; }));
  EXPECT_TRUE(RemoveTakenOverFolder(TakenOverFolder(folder), [] { return false; }));
  EXPECT_FALSE(std::filesystem::exists(TakenOverFolder(folder)));
  EXPECT_EQ(store_.Recorded(file_)->facts, *ReadFileFacts(file_));
  EXPECT_FALSE(store_.Recorded(other));
  FileChanges changes;
  EXPECT_EQ(Update(&changes), Runs{});
  EXPECT_TRUE(changes.known);
  testing::WriteAt(file_, 2 * 4096, "c");
  EXPECT_EQ(Update(), (Runs{{2 * 4096, 4096}}));
  EXPECT_EQ(UpdateOf(store_, torn, &changes), (Runs{{4096, 2 * 4096}}));
  EXPECT_TRUE(changes.known);
}

// Room left by deleted records goes back to the disk at the next start, when there is much of
// it; a little is left for reuse.
TEST_F(BlockDigestsTest, MuchRoomLeftByDeletedRecordsIsGivenBackAtOpen) {
  const std::string path = root_.Under("compact.db");
  const std::vector<uint8_t> digests(kDigestsPerChunk * kDigestSize, 0x5a);
  auto size_after_reopen = [&](int64_t chunks, int64_t kept) {
    {
      DigestDatabase db(path);
      ASSERT_TRUE(db.Open());
      for (int64_t c = 1; c <= chunks; ++c) ASSERT_TRUE(db.WriteChunk(7, c, digests.data(), digests.size()));
      ASSERT_TRUE(db.DropChunksFrom(7, kept + 1));
      ASSERT_TRUE(db.Flush());
    }
    DigestDatabase db(path);
    ASSERT_TRUE(db.Open());
    EXPECT_EQ(db.ReadChunk(7, kept), digests);
    EXPECT_TRUE(db.ReadChunk(7, kept + 1).empty());
  };
  size_after_reopen(400, 399);  // little room: kept for reuse
  const auto small = std::filesystem::file_size(path);
  size_after_reopen(8000, 1);
  EXPECT_LT(std::filesystem::file_size(path), small);
}

}  // namespace
}  // namespace zarn::filter
