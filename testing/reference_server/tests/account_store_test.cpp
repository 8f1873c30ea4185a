#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarn::refserver
