/*
 * Checks ManifestStore against a ServerManifest built in memory: each commit's returned hash, and
 * the manifest read back by the same store and by a fresh one, must equal what the in-memory steps
 * give. Each test gets its own temporary directory with the machine folder below it, removed
 * afterwards; File makes a CommittedFile whose digest is one character repeated 40 times.
 */
#include "server/manifest_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "server/account_store.h"

namespace zarn::refserver {
namespace {

namespace fs = std::filesystem;

class ManifestStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = fs::temp_directory_path().string() + "/zarn_manifest_store_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so base then names the directory it created.
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    dir_ = base;
    folder_ = dir_ + "/machines/m1";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // With add_version false the file still feeds the hash chain but gets no version, which the
  // commit lambda copies.
  static CommittedFile File(const std::string& path, char digest, uint32_t backup_time,
                            bool add_version = true) {
    CommittedFile f;
    f.path = path;
    f.version.digest = std::string(40, digest);
    f.version.size = 10;
    f.version.stored_size = 16;
    f.version.backup_time = backup_time;
    f.add_version = add_version;
    return f;
  }

  // What a fresh store (a restarted server) reads back.
  std::string Reloaded() {
    ManifestStore fresh;
    auto m = fresh.Load(folder_);
    return m ? m->Write() : "(none)";
  }

  std::string dir_;
  std::string folder_;
};

TEST_F(ManifestStoreTest, CommitsAreAppendedAndReadBackWhole) {
  ManifestStore store;
  EXPECT_FALSE(store.Load(folder_).has_value());
  EXPECT_FALSE(store.Hash(folder_).has_value());

  // The same as committing onto a manifest in memory, as the server did before.
  ServerManifest expected;
  // Paths the expected manifest already holds go, each followed by its digest, to the known list
  // and the rest to the fresh list; the hash advances before any version is added, since adding
  // first would make every path look known.
  auto commit = [&](const std::string& user, const std::vector<CommittedFile>& files) {
    std::vector<std::string> fresh, known;
    for (const CommittedFile& f : files) {
      auto& list = expected.Holds(f.path) ? known : fresh;
      list.push_back(f.path);
      list.push_back(f.version.digest);
    }
    expected.AdvanceHash(fresh, known);
    for (const CommittedFile& f : files) {
      if (f.add_version) expected.AddVersion(f.path, f.version);
    }
    expected.set_user_text(user);
    EXPECT_EQ(store.Commit(folder_, user, files), expected.hash());
  };
  commit("USERS|alice", {File("C:\\a", 'a', 100), File("C:\\b", 'b', 100)});
  commit("USERS|alice", {File("C:\\a", 'c', 200), File("C:\\new", 'd', 200, false)});
  // An empty batch still advances the hash and replaces the user text.
  commit("USERS|alice|bob", {});
  EXPECT_FALSE(fs::exists(folder_ + "/manifest"));  // journal only so far
  EXPECT_EQ(store.Load(folder_)->Write(), expected.Write());
  EXPECT_EQ(store.Hash(folder_), expected.hash());
  EXPECT_EQ(Reloaded(), expected.Write());

  // A partial load succeeds even with an absent path and carries the whole manifest's hash, but
  // holds only the asked-for paths' versions.
  auto part = store.LoadPart(folder_, {"C:\\a", "C:\\absent"});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->hash(), expected.hash());
  EXPECT_EQ(part->Versions("C:\\a")->size(), 2u);
  EXPECT_EQ(part->Versions("C:\\b"), nullptr);

  // A record cut short by a crash is left out; the ones before it stand.
  const std::string before = Reloaded();
  {
    // An unfinished record is appended by hand after the good ones; reloading must give the same
    // text as before.
    std::FILE* journal = std::fopen((folder_ + "/manifest.journal").c_str(), "ab");
    ASSERT_NE(journal, nullptr);
    std::fputs("commit 1111111111111111111111111111111111111111 0 2\n\nC:\\x|1:2:3", journal);
    std::fclose(journal);
  }
  EXPECT_EQ(Reloaded(), before);
}

TEST_F(ManifestStoreTest, BaseReplacesJournalWithoutReplayingItTwice) {
  ManifestStore store;
  ASSERT_TRUE(store.Commit(folder_, "u", {File("C:\\a", 'a', 100)}));
  ASSERT_TRUE(store.Commit(folder_, "u", {File("C:\\a", 'b', 200)}));
  const std::string journal = *ReadWholeFile(folder_ + "/manifest.journal");
  const ServerManifest whole = *store.Load(folder_);

  // A crash after the base was written but before the journal went: the base holds both.
  ASSERT_TRUE(store.Save(folder_, whole));
  // Save writes the base and removes the journal; putting the old journal back stands for a crash
  // between the two, and the reload must still equal whole, so records already in the base are not
  // applied twice.
  EXPECT_FALSE(fs::exists(folder_ + "/manifest.journal"));
  ASSERT_TRUE(WriteFileAtomic(folder_ + "/manifest.journal", journal));
  EXPECT_EQ(Reloaded(), whole.Write());

  // Commits after a base go on from it.
  ManifestStore restarted;
  // A store that never saw the earlier commits continues from the base: the new digest appears,
  // the hash matches a fresh read, and C:\a has all three versions.
  auto hash = restarted.Commit(folder_, "u", {File("C:\\a", 'c', 300)});
  ASSERT_TRUE(hash.has_value());
  EXPECT_NE(Reloaded().find(std::string(40, 'c')), std::string::npos);
  EXPECT_EQ(ManifestStore().Hash(folder_), hash);
  EXPECT_EQ(ManifestStore().Load(folder_)->Versions("C:\\a")->size(), 3u);
}

}  // namespace
}  // namespace zarn::refserver
