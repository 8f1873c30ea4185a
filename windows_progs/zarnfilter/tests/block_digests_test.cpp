#include "zarnfilter/block_digests.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filter_test_support.h"
#include "support/temp_root.h"

namespace zarn::filter {
namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;

class BlockDigestsTest : public ::testing::Test {
 protected:
  Runs Update(FileChanges* changes = nullptr) {
    Runs runs;
    FileChanges ignored;
    EXPECT_TRUE(store_.Update(file_, changes ? changes : &ignored,
                              [&](int64_t offset, int64_t length) {
                                runs.emplace_back(offset, length);
                              }));
    return runs;
  }

  // A record cut after its first digest.
  size_t OneDigest() const { return BlockDigestStore::HeaderSize(file_) + 16; }

  zarn::testing::TempRoot root_;
  std::string digests_ = root_.Under("digests");
  BlockDigestStore store_{digests_};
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

TEST_F(BlockDigestsTest, DamagedDigestsCountAsChangedNeverAsEqual) {
  testing::WriteAt(file_, 0, std::string(3 * 4096, 'a'));
  Update();
  // Cut every digest file short: the header claims blocks the file no longer has.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(digests_))
    if (entry.is_regular_file()) std::filesystem::resize_file(entry.path(), OneDigest());
  FileChanges changes;
  EXPECT_EQ(Update(&changes), (Runs{{4096, 2 * 4096}}));
  EXPECT_TRUE(changes.known);

  for (const auto& entry : std::filesystem::recursive_directory_iterator(digests_))
    if (entry.is_regular_file()) std::filesystem::resize_file(entry.path(), 4);
  EXPECT_EQ(Update(&changes), (Runs{{0, 3 * 4096}}));
  EXPECT_FALSE(changes.known);
}

TEST_F(BlockDigestsTest, DigestsStoredInThisPassNeverCountAsOld) {
  // More missing digests than are written at once: those already rewritten lie behind the end
  // the pass saw and must not be read back as the old ones.
  constexpr int64_t kBlocks = 600;
  testing::WriteAt(file_, 0, std::string(kBlocks * 4096, 'a'));
  Update();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(digests_))
    if (entry.is_regular_file()) std::filesystem::resize_file(entry.path(), OneDigest());
  EXPECT_EQ(Update(), (Runs{{4096, (kBlocks - 1) * 4096}}));
  EXPECT_EQ(Update(), Runs{});
  testing::WriteAt(file_, 599 * 4096, "b");
  EXPECT_EQ(Update(), (Runs{{599 * 4096, 4096}}));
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
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(digests_))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 0u);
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

  // The same record under another file's name is no record of either.
  const std::string other = std::string(64, 'f');
  std::filesystem::create_directories(digests_ + "/ff");
  std::filesystem::copy_file(digests_ + "/" + records[0].substr(0, 2) + "/" + records[0],
                             digests_ + "/ff/" + other);
  EXPECT_FALSE(store_.ReadRecord(other));
  EXPECT_FALSE(store_.ReadRecord("../../etc/passwd"));
}

}  // namespace
}  // namespace zarn::filter
