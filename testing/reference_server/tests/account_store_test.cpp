/*
 * Tests the account store helpers: parsing of account specs, checks on machine ids and digests,
 * the one-file-per-content layout and its recovery at start, reading and replacing the older
 * folder layout, counting from many threads, and whole-file writes. Each store test works in its
 * own temporary folder, which is removed afterwards.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/account_store.h"

namespace zarn::refserver {
namespace {

TEST(AccountSpecTest, Cases) {
  // From the table, the user comes before the first colon, and quota and encryption are the last
  // two fields, so a password may hold colons. Rejected are: encryption 3, a quota that is not a
  // number or is below -1, an empty user, and specs with fewer than four fields.
  struct Case {
    const char* spec;
    bool ok;
    const char* user;
    const char* password;
    int64_t quota;
    int encryption;
  } cases[] = {
      {"alice:secret:1024:2", true, "alice", "secret", 1024, 2},
      {"bob:pa:ss:word:-1:0", true, "bob", "pa:ss:word", -1, 0},
      {"carol::5:1", true, "carol", "", 5, 1},
      {"dave:pw:12:3", false, "", "", 0, 0},
      {"erin:pw:lots:1", false, "", "", 0, 0},
      {"frank:pw:-5:1", false, "", "", 0, 0},
      {":pw:1:1", false, "", "", 0, 0},
      {"gina:1:1", false, "", "", 0, 0},
      {"nothing", false, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    AccountSpec spec;
    ASSERT_EQ(ParseAccountSpec(c.spec, &spec), c.ok) << c.spec;
    // Fields of a rejected spec are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(spec.user, c.user) << c.spec;
    EXPECT_EQ(spec.password, c.password) << c.spec;
    EXPECT_EQ(spec.quota_kb, c.quota) << c.spec;
    EXPECT_EQ(spec.encryption, c.encryption) << c.spec;
  }
}

TEST(AccountStoreTest, NamesThatBecomeFoldersAreChecked) {
  EXPECT_TRUE(IsSafeMachineId("{4F2A-99}_box.1"));
  // Rejected are: empty names, dot names, names with either slash, names starting with a dot, and
  // names with a space.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", ".hidden", "a b"}) {
    EXPECT_FALSE(IsSafeMachineId(bad)) << bad;
  }
  // A digest must be exactly 40 lowercase hex characters.
  EXPECT_TRUE(IsHexDigest(std::string(40, 'a')));
  EXPECT_FALSE(IsHexDigest(std::string(40, 'A')));
  EXPECT_FALSE(IsHexDigest(std::string(39, 'a')));
}

// A fresh temporary folder, removed with the object.
struct TempFolder {
  TempFolder() {
    path = std::filesystem::temp_directory_path().string() + "/zarn_refstore_XXXXXX";
    // mkdtemp replaces XXXXXX in the string's own buffer. On failure the path is emptied, which
    // each test asserts against and which the destructor skips.
    if (mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~TempFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement; binary mode keeps the
  // bytes as given.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AccountStoreTest, StoresEachContentWholeInOneFile) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string folder = temp.path;
  const std::string user(40, 'a'), digest(40, 'b');
  const std::string store_folder = folder + "/data/accounts/" + user + "/store";
  std::map<int, std::string> fragments;
  // Twelve fragments of three equal letters each, 'A' to 'L', stand for a content of 27 bytes
  // (nine fragments of 3).
  for (int i = 0; i < 12; ++i) fragments[i] = std::string(3, static_cast<char>('A' + i));
  {
    AccountStore store(folder + "/data");
    EXPECT_FALSE(store.HasContent(user, digest));
    ASSERT_TRUE(store.StoreFragments(user, digest, 27, fragments));
    EXPECT_TRUE(store.HasContent(user, digest));
    // Space counts the content's size, 27, not the 36 fragment bytes.
    EXPECT_EQ(store.SpaceUsedBytes(user), 27);
    // Replaced whole, fragment 2 left out: the nine lowest present are read.
    auto eleven = fragments;
    eleven.erase(2);
    ASSERT_TRUE(store.StoreFragments(user, digest, 27, eleven));
    // Storing the same digest again replaces the content, so the space stays at 27.
    EXPECT_EQ(store.SpaceUsedBytes(user), 27);
    auto content = store.OpenContent(user, digest);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->stored_size(), 27);
    EXPECT_EQ(content->Present(), (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    std::string adjacent(9, '\0');
    // The fragments are read in the given order into one buffer, 3 bytes each.
    ASSERT_TRUE(content->ReadAdjacent({1, 3, 4}, adjacent.data()));
    EXPECT_EQ(adjacent, "BBBDDDEEE");
    // A descending order is refused.
    EXPECT_FALSE(content->ReadAdjacent({4, 3}, adjacent.data()));
    EXPECT_FALSE(content->ReadAdjacent({1, 2}, adjacent.data()));  // 2 is absent
    char byte = 0;
    EXPECT_FALSE(content->Read(4, 2, &byte, 2));                    // beyond the fragment
    int64_t size = -1;
    EXPECT_EQ(store.LoadFragments(user, digest, &size), eleven);
    EXPECT_EQ(size, 27);
    EXPECT_FALSE(store.OpenContent(user, std::string(40, 'c')).has_value());
  }
  // One file per content, nothing else left behind.
  std::vector<std::string> names;
  // The store object is gone by here, so the folder listing shows what it left on disk.
  for (const auto& entry : std::filesystem::directory_iterator(store_folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{digest});

  // A write cut short (a temporary name) is never a content, and goes at the next start; a file
  // whose index is damaged is no content either.
  const std::string cut = store_folder + "/" + std::string(40, 'd') + ".tmp77.0";
  // A file with a temporary suffix is removed when the next store is made.
  WriteText(cut, "ZRCONT01");
  // The header followed by a stray byte makes the index unreadable.
  WriteText(store_folder + "/" + std::string(40, 'e'), "ZRCONT01\x05");
  AccountStore store(folder + "/data");
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_FALSE(store.HasContent(user, std::string(40, 'd')));
  EXPECT_FALSE(store.OpenContent(user, std::string(40, 'e')).has_value());
  EXPECT_TRUE(store.OpenContent(user, digest).has_value());
}

TEST(AccountStoreTest, ReadsAndReplacesContentsOfTheFolderLayout) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string user(40, 'a'), digest(40, 'b'), unfinished(40, 'c');
  const std::string store_folder = temp.path + "/data/accounts/" + user + "/store";
  // Contents as earlier servers left them: a folder of fragment files, complete once "size" is
  // there.
  const std::string old = store_folder + "/" + digest;
  // The folder for unfinished has no size file, so it does not count as a content.
  std::filesystem::create_directories(old);
  std::filesystem::create_directories(store_folder + "/" + unfinished);
  std::map<int, std::string> fragments;
  for (int i = 1; i < 12; ++i) {
    fragments[i] = std::string(2, static_cast<char>('a' + i));
    WriteText(old + "/fragment." + std::to_string(i), fragments[i]);
  }
  WriteText(old + "/size", "18\n");
  AccountStore store(temp.path + "/data");
  EXPECT_TRUE(store.HasContent(user, digest));
  EXPECT_FALSE(store.HasContent(user, unfinished));
  // 18 comes from the size file, not from the 22 fragment bytes.
  EXPECT_EQ(store.SpaceUsedBytes(user), 18);
  int64_t size = -1;
  EXPECT_EQ(store.LoadFragments(user, digest, &size), fragments);
  EXPECT_EQ(size, 18);

  // Storing over a folder puts the one file in its place.
  fragments[0] = "aa";
  // Both a complete folder and an incomplete one are replaced by a regular file.
  for (const std::string& name : {digest, unfinished}) {
    ASSERT_TRUE(store.StoreFragments(user, name, 18, fragments));
    EXPECT_TRUE(std::filesystem::is_regular_file(store_folder + "/" + name));
    EXPECT_EQ(store.LoadFragments(user, name, &size), fragments);
  }
  // Two contents of 18 bytes each.
  EXPECT_EQ(store.SpaceUsedBytes(user), 36);
}

TEST(AccountStoreTest, KnownDigestsFollowStoresFromManyThreads) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string data = temp.path + "/data";
  const std::string user(40, 'a');
  const std::string store_folder = data + "/accounts/" + user + "/store";
  std::vector<std::string> digests;
  for (int i = 0; i < 40; ++i) {
    std::string digest(40, '0');
    // The first two hex characters come from i % 16 and i / 16, so all 40 digests differ; i = 17
    // gives "11" followed by zeros.
    digest[0] = "0123456789abcdef"[i % 16];
    digest[1] = "0123456789abcdef"[i / 16];
    digests.push_back(digest);
  }
  std::map<int, std::string> fragments;
  for (int i = 0; i < 12; ++i) fragments[i] = std::string(5, static_cast<char>('a' + i));
  AccountStore store(data);
  ASSERT_TRUE(store.StoreFragments(user, digests[0], 45, fragments));
  // The digests are read from the folder here, and the space counted, before the rest arrive.
  EXPECT_TRUE(store.HasContent(user, digests[0]));
  EXPECT_FALSE(store.HasContent(user, digests[1]));
  EXPECT_EQ(store.SpaceUsedBytes(user), 45);
  // Several sessions store the same contents at once: each is known, and counted, once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const std::string& digest : digests) EXPECT_TRUE(store.StoreFragments(user, digest, 45, fragments));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& digest : digests) EXPECT_TRUE(store.HasContent(user, digest)) << digest;
  // Four threads store each digest, yet each counts once: 40 × 45 = 1800.
  EXPECT_EQ(store.SpaceUsedBytes(user), 40 * 45);
  // A fresh store counts from disk and agrees.
  EXPECT_EQ(AccountStore(data).SpaceUsedBytes(user), 40 * 45);
  size_t names = 0;
  for (const auto& entry : std::filesystem::directory_iterator(store_folder)) {
    // No temporary names are left once all writes have ended.
    EXPECT_TRUE(IsHexDigest(entry.path().filename().string())) << entry.path();
    ++names;
  }
  EXPECT_EQ(names, digests.size());

  // A content stored again with fragments left out is still there, as stored; one whose file
  // has gone is missing.
  auto damaged = fragments;
  damaged.erase(4);
  ASSERT_TRUE(store.StoreFragments(user, digests[2], 45, damaged));
  EXPECT_TRUE(store.HasContent(user, digests[2]));
  EXPECT_EQ(store.LoadFragments(user, digests[2], nullptr), damaged);
  // The file is removed behind the store's back, and HasContent notices.
  std::filesystem::remove(store_folder + "/" + digests[3]);
  EXPECT_FALSE(store.HasContent(user, digests[3]));
  ASSERT_TRUE(store.StoreFragments(user, digests[3], 45, fragments));
  EXPECT_TRUE(store.HasContent(user, digests[3]));
}

TEST(AccountStoreTest, WholeFilesComeBackByteForByte) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string folder = temp.path;
  const std::string path = folder + "/file";
  // Covers an empty file, an embedded NUL (the length argument keeps it) and a file of 70000
  // bytes.
  for (const std::string& bytes : {std::string(), std::string("x\0y", 3), std::string(70000, 'z')}) {
    ASSERT_TRUE(WriteFileAtomic(path, bytes));
    EXPECT_EQ(ReadWholeFile(path), bytes);
  }
  EXPECT_FALSE(ReadWholeFile(folder + "/absent").has_value());
}

}  // namespace
}  // namespace zarn::refserver
