#include "core/install_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "key_file_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using zarn::testing::FixedInstallKeys;
using zarn::testing::KeyFileFixture;
using zarn::testing::LogCapture;
using zarn::testing::ReadFileOrDie;
using zarn::testing::WriteFileOrDie;

TEST(InstallKeysTest, CreatedOncePerInstallationWithGroupOnlyAccess) {
  KeyFileFixture fixture;
  ASSERT_TRUE(CreateInstallKeys());
  const std::string first = ReadFileOrDie(fixture.KeyFilePath());
  std::optional<InstallKeys> keys = ParseInstallKeys(first);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->param_key.size(), 56u);
  EXPECT_EQ(keys->param_iv.size(), 8u);
  EXPECT_EQ(keys->data_key.size(), 56u);
  EXPECT_EQ(LoadInstallKeys()->param_key, keys->param_key);
  EXPECT_EQ(GetParamKey(), keys->param_key);
  EXPECT_EQ(GetParamIv(), keys->param_iv);

  struct stat st;
  ASSERT_EQ(stat(fixture.KeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_TRUE(CreateInstallKeys());  // a reinstall keeps the keys
  EXPECT_EQ(ReadFileOrDie(fixture.KeyFilePath()), first);
}

TEST(InstallKeysTest, TwoInstallationsGetDifferentKeys) {
  std::string a, b;
  {
    KeyFileFixture fixture;
    ASSERT_TRUE(CreateInstallKeys());
    a = ReadFileOrDie(fixture.KeyFilePath());
  }
  {
    KeyFileFixture fixture;
    ASSERT_TRUE(CreateInstallKeys());
    b = ReadFileOrDie(fixture.KeyFilePath());
  }
  EXPECT_NE(a, b);
}

TEST(InstallKeysTest, InvalidExistingFileIsLeftAloneAndReportedOnce) {
  KeyFileFixture fixture;
  WriteFileOrDie(fixture.KeyFilePath(), "param_key=short\n");
  LogCapture log;
  EXPECT_FALSE(CreateInstallKeys());
  EXPECT_EQ(ReadFileOrDie(fixture.KeyFilePath()), "param_key=short\n");
  EXPECT_FALSE(LoadInstallKeys().has_value());
  EXPECT_FALSE(LoadInstallKeys().has_value());
  EXPECT_EQ(GetParamKey(), "");
  int not_valid = 0;
  for (const std::string& line : log.Lines()) not_valid += line.find("is not valid") != std::string::npos;
  EXPECT_EQ(not_valid, 2);  // once from the installer, once from the first load
}

TEST(InstallKeysTest, ParserAcceptsOnlyTheExactFormat) {
  const std::string good = FormatInstallKeys(FixedInstallKeys());
  ASSERT_TRUE(ParseInstallKeys(good).has_value());
  EXPECT_EQ(ParseInstallKeys(good)->data_key, FixedInstallKeys().data_key);

  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string bad[] = {
      "",
      replace("param_iv=31415926", "param_iv=3141592a"),
      replace("param_iv=31415926", "param_iv=314159260"),
      replace("param_key=0123", "param_key=0 23"),
      replace("param_key=0123", "param_key=123"),
      replace("data_key=", "data_key=0"),
      replace("param_iv=31415926\n", ""),
      good + "param_iv=31415926\n",
      good + "comment\n",
      good + "extra=1\n",
  };
  for (const std::string& text : bad) EXPECT_FALSE(ParseInstallKeys(text).has_value()) << text;
  std::string crlf = good;
  for (size_t p = crlf.find('\n'); p != std::string::npos; p = crlf.find('\n', p + 2)) crlf.insert(p, "\r");
  EXPECT_TRUE(ParseInstallKeys(crlf).has_value());
}

}  // namespace
}  // namespace zarn
