// The key schedule calls are deprecated in OpenSSL 3 but are the format the data keys use.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/data_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "key_file_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using zarn::testing::FixedDataKey;
using zarn::testing::KeyFileFixture;
using zarn::testing::LogCapture;
using zarn::testing::ReadFileOrDie;
using zarn::testing::WriteFileOrDie;

bool SameSchedule(const BF_KEY& schedule, const std::string& key_bytes) {
  BF_KEY expected;
  BF_set_key(&expected, static_cast<int>(key_bytes.size()),
             reinterpret_cast<const unsigned char*>(key_bytes.data()));
  return std::memcmp(&expected, &schedule, sizeof expected) == 0;
}

class DataKeysTest : public ::testing::Test {
 protected:
  std::string UserKeyFile() const { return fixture_.ConfigFolder() + "/zarnkey.dat"; }
  KeyFileFixture fixture_;
  BF_KEY schedule_{};
};

TEST_F(DataKeysTest, UserKeyFileTakesAtMost56Bytes) {
  // A 56-character key written as UTF-16: 112 bytes, of which the first 28 characters count.
  const std::string key56 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrst";
  ASSERT_EQ(key56.size(), 56u);
  ASSERT_TRUE(WriteUserKeyFile(key56));
  ASSERT_EQ(ReadFileOrDie(UserKeyFile()).size(), 112u);
  ASSERT_TRUE(LoadUserKeyFile(&schedule_));
  std::string first28;
  for (char c : key56.substr(0, 28)) first28 += std::string{c, '\0'};
  EXPECT_TRUE(SameSchedule(schedule_, first28));

  WriteFileOrDie(UserKeyFile(), "abc");
  ASSERT_TRUE(LoadUserKeyFile(&schedule_));
  EXPECT_TRUE(SameSchedule(schedule_, "abc"));

  WriteFileOrDie(UserKeyFile(), "");
  EXPECT_FALSE(LoadUserKeyFile(&schedule_));
  std::filesystem::remove(UserKeyFile());
  EXPECT_FALSE(LoadUserKeyFile(&schedule_));
}

TEST_F(DataKeysTest, UserKeyFileIsExactUtf16LeWithoutWorldAccess) {
  ASSERT_TRUE(WriteUserKeyFile("old key"));
  ASSERT_TRUE(WriteUserKeyFile("aé€😀"));
  EXPECT_EQ(ReadFileOrDie(UserKeyFile()),
            std::string("a\0\xe9\0\xac\x20\x3d\xd8\x00\xde", 10));
  struct stat st;
  ASSERT_EQ(stat(UserKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing else is left in the folder (no staging file).
  int files = 0;
  for (auto& entry : std::filesystem::directory_iterator(fixture_.ConfigFolder())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(DataKeysTest, WriteFailureIsReportedWithoutTheKey) {
  std::filesystem::remove_all(fixture_.ConfigFolder());
  LogCapture log;
  EXPECT_FALSE(WriteUserKeyFile("top secret"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].find("top secret"), std::string::npos);
}

TEST_F(DataKeysTest, NamedKeyFileOnlyByPlainNameInTheConfigurationFolder) {
  WriteFileOrDie(fixture_.ConfigFolder() + "/restore.key", "restorekey");
  WriteFileOrDie(fixture_.ConfigFolder() + "/../outside.key", "outside");
  ASSERT_TRUE(LoadDataKeyFile("restore.key", &schedule_));
  EXPECT_TRUE(SameSchedule(schedule_, "restorekey"));

  LogCapture log;
  for (std::string name : {"", ".", "..", "../outside.key", "..\\outside.key", "sub/restore.key",
                           "C:restore.key", "restore.key\n"}) {
    EXPECT_FALSE(LoadDataKeyFile(name, &schedule_)) << name;
  }
  EXPECT_FALSE(LoadDataKeyFile("missing.key", &schedule_));
  // A link in the folder that leads elsewhere is not followed.
  std::filesystem::create_symlink(fixture_.ConfigFolder() + "/../outside.key",
                                  fixture_.ConfigFolder() + "/link.key");
  EXPECT_FALSE(LoadDataKeyFile("link.key", &schedule_));
}

TEST_F(DataKeysTest, DefaultDataKeyComesFromTheInstallationKeys) {
  LogCapture log;
  EXPECT_FALSE(SetDefaultDataKey(&schedule_));
  EXPECT_TRUE(log.Contains("Error: The default data key is unavailable"));

  fixture_.WriteDataKey(FixedDataKey());
  ASSERT_TRUE(SetDefaultDataKey(&schedule_));
  const std::vector<uint8_t> key = FixedDataKey();
  EXPECT_TRUE(SameSchedule(schedule_, std::string(key.begin(), key.end())));
}

}  // namespace
}  // namespace zarn
