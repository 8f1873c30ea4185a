/*
 * These tests check the two key files of an installation. CreateInstallKeys writes a parameter-key
 * file and a separate data-key file. LoadInstallKeys, GetParamKey, GetParamIv and
 * LoadDefaultDataKey read them back, and ParseInstallKeys and ParseDataKey check their text.
 * KeyFileFixture supplies the file paths, LogCapture collects the log lines, and FixedInstallKeys
 * and FixedDataKey with the Format functions build known contents. The tests cover file modes,
 * reinstalling, splitting an older combined file, refusing conflicting or invalid files, and the
 * exact text format.
 */
#include "core/install_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "key_file_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using zarn::testing::FixedDataKey;
using zarn::testing::FixedInstallKeys;
using zarn::testing::KeyFileFixture;
using zarn::testing::LogCapture;
using zarn::testing::ReadFileOrDie;
using zarn::testing::WriteFileOrDie;

// Masking st_mode with 07777 keeps the owner, group and other permission bits plus setuid, setgid
// and sticky. If stat fails, the test fails and the zeroed struct gives 0.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InstallKeysTest, CreatedOncePerInstallationEachReadableOnlyByWhoNeedsIt) {
  KeyFileFixture fixture;
  ASSERT_TRUE(CreateInstallKeys());
  const std::string first = ReadFileOrDie(fixture.KeyFilePath());
  const std::string first_data = ReadFileOrDie(fixture.DataKeyFilePath());
  std::optional<InstallKeys> keys = ParseInstallKeys(first);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->param_key.size(), 56u);
  EXPECT_EQ(keys->param_iv.size(), 8u);
  EXPECT_EQ(LoadInstallKeys()->param_key, keys->param_key);
  EXPECT_EQ(GetParamKey(), keys->param_key);
  EXPECT_EQ(GetParamIv(), keys->param_iv);
  // The data-key file parses to the same key that LoadDefaultDataKey returns.
  ASSERT_EQ(ParseDataKey(first_data), LoadDefaultDataKey());
  EXPECT_EQ(LoadDefaultDataKey()->size(), 56u);

  // The members' programs read the parameter keys; no file they can read holds the data key.
  EXPECT_EQ(ModeOf(fixture.KeyFilePath()), 0640u);
  // 0640 lets the owner read and write and the group read. 0600 leaves the data key readable by
  // the owner only.
  EXPECT_EQ(ModeOf(fixture.DataKeyFilePath()), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(platform::WindowsFolder())) {
    // The mask 0044 tests the group-read and other-read bits. No file in that folder readable
    // beyond its owner may contain the text "data_key".
    if (ModeOf(entry.path()) & 0044) {
      EXPECT_EQ(ReadFileOrDie(entry.path()).find("data_key"), std::string::npos) << entry.path();
    }
  }

  ASSERT_TRUE(CreateInstallKeys());  // a reinstall keeps the keys
  EXPECT_EQ(ReadFileOrDie(fixture.KeyFilePath()), first);
  EXPECT_EQ(ReadFileOrDie(fixture.DataKeyFilePath()), first_data);
}

TEST(InstallKeysTest, TwoInstallationsGetDifferentKeys) {
  std::string a, b;
  {
    KeyFileFixture fixture;
    ASSERT_TRUE(CreateInstallKeys());
    a = ReadFileOrDie(fixture.KeyFilePath()) + ReadFileOrDie(fixture.DataKeyFilePath());
  }
  {
    KeyFileFixture fixture;
    ASSERT_TRUE(CreateInstallKeys());
    b = ReadFileOrDie(fixture.KeyFilePath()) + ReadFileOrDie(fixture.DataKeyFilePath());
  }
  // Each fixture is a fresh installation. Splitting at the first "data_key" separates the
  // parameter text from the data-key text, so both parts must differ between installations.
  EXPECT_NE(a.substr(0, a.find("data_key")), b.substr(0, b.find("data_key")));
  EXPECT_NE(a.substr(a.find("data_key")), b.substr(b.find("data_key")));
}

TEST(InstallKeysTest, AnOlderKeyFilesDataKeyMovesUnchangedToTheEnginesFile) {
  KeyFileFixture fixture;
  // This builds an older layout: a single key file holding the parameter keys followed by a
  // data_key line.
  const std::string older = FormatInstallKeys(FixedInstallKeys()) + FormatDataKey(FixedDataKey());
  WriteFileOrDie(fixture.KeyFilePath(), older);
  ASSERT_EQ(ParseInstallKeys(older)->param_key, FixedInstallKeys().param_key);  // still read

  // Afterwards the key file holds only the parameter text, the data-key file holds the same fixed
  // key, and each file has its usual mode.
  ASSERT_TRUE(CreateInstallKeys());
  EXPECT_EQ(ReadFileOrDie(fixture.KeyFilePath()), FormatInstallKeys(FixedInstallKeys()));
  EXPECT_EQ(ModeOf(fixture.KeyFilePath()), 0640u);
  EXPECT_EQ(LoadDefaultDataKey(), FixedDataKey());
  EXPECT_EQ(ModeOf(fixture.DataKeyFilePath()), 0600u);
}

TEST(InstallKeysTest, DataKeyFilesThatCannotBeTrustedAreLeftAlone) {
  KeyFileFixture fixture;
  LogCapture log;
  // Missing beside a newer "zarnkeys.dat": a new key, and a warning that old backups are lost.
  fixture.WriteInstallKeys(FixedInstallKeys());
  // With the parameter file present and no data-key file, creation still succeeds and writes a new
  // data key.
  ASSERT_TRUE(CreateInstallKeys());
  EXPECT_TRUE(log.Contains("Warning: The data key file"));
  EXPECT_NE(LoadDefaultDataKey(), FixedDataKey());

  // Another key than the older file's: neither is changed.
  const std::string older = FormatInstallKeys(FixedInstallKeys()) + FormatDataKey(FixedDataKey());
  WriteFileOrDie(fixture.KeyFilePath(), older);
  const std::string other = ReadFileOrDie(fixture.DataKeyFilePath());
  // The combined file names FixedDataKey, while the data-key file holds the new key made above.
  // Creation returns false and leaves both files exactly as they were.
  EXPECT_FALSE(CreateInstallKeys());
  EXPECT_TRUE(log.Contains("hold different data keys"));
  EXPECT_EQ(ReadFileOrDie(fixture.KeyFilePath()), older);
  EXPECT_EQ(ReadFileOrDie(fixture.DataKeyFilePath()), other);

  // Not a data key file.
  WriteFileOrDie(fixture.DataKeyFilePath(), FormatInstallKeys(FixedInstallKeys()));
  // When the data-key file holds parameter text, creation fails, no data key loads, and the key
  // file stays untouched.
  EXPECT_FALSE(CreateInstallKeys());
  EXPECT_FALSE(LoadDefaultDataKey().has_value());
  EXPECT_EQ(ReadFileOrDie(fixture.KeyFilePath()), older);
}

TEST(InstallKeysTest, InvalidExistingFileIsLeftAloneAndReportedOnce) {
  KeyFileFixture fixture;
  WriteFileOrDie(fixture.KeyFilePath(), "param_key=short\n");
  LogCapture log;
  // A param_key that fails parsing makes creation return false, keeps the file as it is, and
  // leaves GetParamKey empty.
  EXPECT_FALSE(CreateInstallKeys());
  EXPECT_EQ(ReadFileOrDie(fixture.KeyFilePath()), "param_key=short\n");
  EXPECT_FALSE(LoadInstallKeys().has_value());
  EXPECT_FALSE(LoadInstallKeys().has_value());
  EXPECT_EQ(GetParamKey(), "");
  int not_valid = 0;
  for (const std::string& line : log.Lines()) not_valid += line.find("is not valid") != std::string::npos;
  EXPECT_EQ(not_valid, 2);  // once from the installer, once from the first load
}

TEST(InstallKeysTest, ParsersAcceptOnlyTheExactFormat) {
  const std::string good = FormatInstallKeys(FixedInstallKeys());
  const std::string data = FormatDataKey(FixedDataKey());
  ASSERT_TRUE(ParseInstallKeys(good).has_value());
  EXPECT_EQ(ParseDataKey(data), FixedDataKey());

  // Replaces the first occurrence only. Each bad text changes one thing in a good file: a changed,
  // extra, missing or blank character, a missing or repeated line, an unknown line, or a malformed
  // data_key line. A well-formed data_key line after the parameters is still accepted.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string bad[] = {
      "",
      replace(good, "param_iv=31415926", "param_iv=3141592a"),
      replace(good, "param_iv=31415926", "param_iv=314159260"),
      replace(good, "param_key=0123", "param_key=0 23"),
      replace(good, "param_key=0123", "param_key=123"),
      replace(good, "param_iv=31415926\n", ""),
      good + replace(data, "data_key=", "data_key=0"),
      good + "param_iv=31415926\n",
      good + "comment\n",
      good + "extra=1\n",
  };
  for (const std::string& text : bad) EXPECT_FALSE(ParseInstallKeys(text).has_value()) << text;
  // Data-key text is rejected when empty, with an extra character, with a case change, when
  // repeated, or when followed by parameter lines.
  const std::string bad_data[] = {"", replace(data, "data_key=", "data_key=0"),
                                  replace(data, "data_key=4b", "data_key=4B"), data + data,
                                  data + good};
  for (const std::string& text : bad_data) EXPECT_FALSE(ParseDataKey(text).has_value()) << text;
  std::string crlf = good + data;
  // Inserts "\r" before each "\n". The step p + 2 moves past the inserted "\r" and its "\n", so
  // each line end is converted once.
  for (size_t p = crlf.find('\n'); p != std::string::npos; p = crlf.find('\n', p + 2)) crlf.insert(p, "\r");
  EXPECT_TRUE(ParseInstallKeys(crlf).has_value());
}

}  // namespace
}  // namespace zarn
