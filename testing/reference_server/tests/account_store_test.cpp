#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/account_store.h"

namespace zarn::refserver {
namespace {

TEST(AccountSpecTest, Cases) {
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
    if (!c.ok) continue;
    EXPECT_EQ(spec.user, c.user) << c.spec;
    EXPECT_EQ(spec.password, c.password) << c.spec;
    EXPECT_EQ(spec.quota_kb, c.quota) << c.spec;
    EXPECT_EQ(spec.encryption, c.encryption) << c.spec;
  }
}

TEST(AccountStoreTest, NamesThatBecomeFoldersAreChecked) {
  EXPECT_TRUE(IsSafeMachineId("{4F2A-99}_box.1"));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", ".hidden", "a b"}) {
    EXPECT_FALSE(IsSafeMachineId(bad)) << bad;
  }
  EXPECT_TRUE(IsHexDigest(std::string(40, 'a')));
  EXPECT_FALSE(IsHexDigest(std::string(40, 'A')));
  EXPECT_FALSE(IsHexDigest(std::string(39, 'a')));
}

TEST(AccountStoreTest, LoadsTheLowestFragmentsPresent) {
  std::string folder = std::filesystem::temp_directory_path().string() + "/zarn_refstore_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{folder};
  AccountStore store(folder + "/data");
  const std::string user(40, 'a'), digest(40, 'b');
  std::map<int, std::string> fragments;
  for (int i = 0; i < 12; ++i) fragments[i] = std::string(3, static_cast<char>('A' + i));
  ASSERT_TRUE(store.StoreFragments(user, digest, 27, fragments));
  std::filesystem::remove(store.ContentFolder(user, digest) + "/fragment.2");

  int64_t size = -1;
  auto nine = store.FragmentFiles(user, digest, &size, 9);
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(size, 27);
  std::vector<int> indices;
  for (const auto& [index, path] : *nine) {
    indices.push_back(index);
    EXPECT_EQ(ReadWholeFile(path), fragments[index]);
  }
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(store.LoadFragments(user, digest, &size)->size(), 11u);
  EXPECT_FALSE(store.FragmentFiles(user, std::string(40, 'c'), &size, 9).has_value());

  // Whole files, empty ones included, come back byte for byte.
  const std::string path = folder + "/file";
  for (const std::string& bytes : {std::string(), std::string("x\0y", 3), std::string(70000, 'z')}) {
    ASSERT_TRUE(WriteFileAtomic(path, bytes));
    EXPECT_EQ(ReadWholeFile(path), bytes);
  }
  EXPECT_FALSE(ReadWholeFile(folder + "/absent").has_value());
}

}  // namespace
}  // namespace zarn::refserver
