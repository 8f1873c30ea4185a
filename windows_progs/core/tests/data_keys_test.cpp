// The key schedule calls are deprecated in OpenSSL 3 but are the format the data keys use.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/data_keys.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "key_file_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using zarn::testing::FixedDataKey;
using zarn::testing::KeyFileFixture;
using zarn::testing::LogCapture;
using zarn::testing::ReadFileOrDie;
using zarn::testing::WriteFileOrDie;

// BF_set_key is deterministic, so rebuilding a schedule from key_bytes and comparing the whole
// struct byte for byte shows that the loader used exactly those key bytes.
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
  // Appending a zero after each ASCII character gives its UTF-16LE units. 28 characters times 2
  // bytes is 56 bytes, the most the loader takes.
  for (char c : key56.substr(0, 28)) first28 += std::string{c, '\0'};
  EXPECT_TRUE(SameSchedule(schedule_, first28));

  // An odd-length file of 3 bytes is still accepted and used as it stands.
  WriteFileOrDie(UserKeyFile(), "abc");
  ASSERT_TRUE(LoadUserKeyFile(&schedule_));
  EXPECT_TRUE(SameSchedule(schedule_, "abc"));

  // Both an empty file and a missing file fail the load.
  WriteFileOrDie(UserKeyFile(), "");
  EXPECT_FALSE(LoadUserKeyFile(&schedule_));
  std::filesystem::remove(UserKeyFile());
  EXPECT_FALSE(LoadUserKeyFile(&schedule_));
}

TEST_F(DataKeysTest, UserKeyFileIsExactUtf16LeWithoutWorldAccess) {
  ASSERT_TRUE(WriteUserKeyFile("old key"));
  // Writing a shorter key after a longer one must leave exactly the new bytes, with no tail of the
  // old key.
  ASSERT_TRUE(WriteUserKeyFile("aé€😀"));
  EXPECT_EQ(ReadFileOrDie(UserKeyFile()),
            std::string("a\0\xe9\0\xac\x20\x3d\xd8\x00\xde", 10));
  struct stat st;
  ASSERT_EQ(stat(UserKeyFile().c_str(), &st), 0);
  // Owner and group may read and write; others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Nothing else is left in the folder (no staging file).
  int files = 0;
  // Counting the entries shows that the write left no temporary or staging file beside the key.
  for (auto& entry : std::filesystem::directory_iterator(fixture_.ConfigFolder())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(DataKeysTest, WriteFailureIsReportedWithoutTheKey) {
  // Without the folder the write must fail, and its single log line must not contain the key text.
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
  // Each of these is refused: empty or dot names, either kind of path separator, a drive prefix,
  // and a control character.
  for (std::string name : {"", ".", "..", "../outside.key", "..\\outside.key", "sub/restore.key",
                           "C:restore.key", "restore.key\n"}) {
    EXPECT_FALSE(LoadDataKeyFile(name, &schedule_)) << name;
  }
  EXPECT_FALSE(LoadDataKeyFile("missing.key", &schedule_));
  // A link in the folder that leads elsewhere is not followed.
  std::filesystem::create_symlink(fixture_.ConfigFolder() + "/../outside.key",
                                  fixture_.ConfigFolder() + "/link.key");
  // The link's target exists and is readable, so the refusal comes from the link itself.
  EXPECT_FALSE(LoadDataKeyFile("link.key", &schedule_));
}

// The personal key is a setting every member may change: in the sticky configuration folder a
// member cannot replace another's file, so it is rewritten in place, and root reads the key the
// last member entered, whole.
TEST_F(DataKeysTest, EveryMemberMayEnterThePersonalKeyAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "the members are made with setuid";
  constexpr gid_t kZarn = 65533;
  constexpr uid_t kAlice = 65531, kBob = 65532;
  const std::string config = fixture_.ConfigFolder();
  // The members need to traverse the path down to the configuration folder.
  ASSERT_EQ(chmod(platform::SystemRoot().c_str(), 0755), 0);
  ASSERT_EQ(chown(config.c_str(), 0, kZarn), 0);
  // 03770 sets setgid and sticky plus rwx for owner and group. Sticky means Bob cannot unlink or
  // rename Alice's file, so his write has to rewrite it in place.
  ASSERT_EQ(chmod(config.c_str(), 03770), 0);
  const auto as = [&](uid_t member, const std::function<bool()>& act) {
    const pid_t pid = fork();
    if (pid == 0) {
      const gid_t groups[] = {kZarn};
      // Groups and gid are set before setuid, because after the uid drops the child can no longer
      // change them. The exit status is 0 only if every step and act succeed.
      _exit(setgroups(1, groups) == 0 && setgid(kZarn) == 0 && setuid(member) == 0 && act() ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const auto units = [](const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) bytes += std::string{c, '\0'};
    return bytes;
  };
  ASSERT_TRUE(as(kAlice, [] { return WriteUserKeyFile("alice's key, the longer one"); }));
  EXPECT_TRUE(as(kBob, [] { return WriteUserKeyFile("bob's key"); }));
  // Bob's shorter key replaces Alice's longer one exactly, so the rewrite truncates the file.
  EXPECT_EQ(ReadFileOrDie(UserKeyFile()), units("bob's key"));
  EXPECT_TRUE(as(kAlice, [] { return WriteUserKeyFile("alice again"); }));
  EXPECT_TRUE(as(kBob, [] { return WriteUserKeyFile("bob"); }));
  ASSERT_TRUE(LoadUserKeyFile(&schedule_));
  EXPECT_TRUE(SameSchedule(schedule_, units("bob")));
  struct stat st {};
  ASSERT_EQ(lstat(UserKeyFile().c_str(), &st), 0);
  // Same owner, one link and one entry show the file was rewritten in place, not replaced.
  EXPECT_EQ(st.st_uid, kAlice);  // her file, written by him
  EXPECT_EQ(st.st_gid, kZarn);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config), {}), 1);

  // What she makes others able to read, or a link she puts there, he never writes his key into.
  ASSERT_TRUE(as(kAlice, [&] { return chmod(UserKeyFile().c_str(), 0664) == 0; }));
  // Once Alice opens the file to others, Bob's write is refused so his key is not exposed.
  EXPECT_FALSE(as(kBob, [] { return WriteUserKeyFile("bob's secret"); }));
  const std::string elsewhere = config + "/../alice.txt";
  WriteFileOrDie(elsewhere, "hers");
  ASSERT_EQ(chmod(elsewhere.c_str(), 0666), 0);
  ASSERT_TRUE(as(kAlice, [&] {
    return unlink(UserKeyFile().c_str()) == 0 && symlink(elsewhere.c_str(), UserKeyFile().c_str()) == 0;
  }));
  // A link planted under the key's name is refused, and its target keeps its content.
  EXPECT_FALSE(as(kBob, [] { return WriteUserKeyFile("bob's secret"); }));
  EXPECT_EQ(ReadFileOrDie(elsewhere), "hers");
}

TEST_F(DataKeysTest, DefaultDataKeyComesFromTheInstallationKeys) {
  LogCapture log;
  // No installation key has been written yet, so this must fail and log.
  EXPECT_FALSE(SetDefaultDataKey(&schedule_));
  EXPECT_TRUE(log.Contains("Error: The default data key is unavailable"));

  fixture_.WriteDataKey(FixedDataKey());
  ASSERT_TRUE(SetDefaultDataKey(&schedule_));
  const std::vector<uint8_t> key = FixedDataKey();
  EXPECT_TRUE(SameSchedule(schedule_, std::string(key.begin(), key.end())));
}

}  // namespace
}  // namespace zarn
