/*
 * Exercises FileRegistry, a registry kept as folders and files under RegistryFolder(), where each
 * key is a folder whose .key file holds its values, as the tests' own paths show. Tests write
 * through one instance and read through another, or inspect the files directly with plain system
 * calls. They cover the byte image of each value type, case-insensitive names, refused and deleted
 * keys, damaged or swapped key files, locks and huge files left by others, concurrent writers in
 * two processes, on-disk modes, and writes limited to a shared group. The last test covers the
 * process-wide registry that ReadRegDword and WriteRegDword use.
 */
#include "platform/file_registry.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/system_root.h"
#include "support/child_within.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

using ::zarn::testing::TempRoot;
namespace fs = std::filesystem;

constexpr char kZarn[] = "HKLM\\Software\\Zarn";
constexpr char kParams[] = "HKLM\\Software\\Zarn\\params";

// Builds a byte vector from int literals, so cases can write images such as {0xFF, 0} without
// casts; each int is narrowed to uint8_t.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

class FileRegistryTest : public ::testing::Test {
 protected:
  // Declared before reg_ because members are built in declaration order, so the temporary root is
  // in place when reg_'s initializer reads RegistryFolder().
  TempRoot root_;
  // No group is given, so these fixture tests say nothing about shared-group writes;
  // FileRegistryAccessTest passes one.
  FileRegistry reg_{RegistryFolder(), std::nullopt};
};

TEST_F(FileRegistryTest, ValuesKeepTypeAndByteImage) {
  RegValue bin;
  bin.type = RegType::kBinary;
  bin.bytes = Bytes({0, 1, 0xFF, 0});
  // Strings become two-byte little-endian units ending in a zero unit: "A" plus one two-byte UTF-8
  // character gives six bytes, and the empty string gives only the two-byte terminator. Numbers
  // are little-endian, so 0x12345678 is stored as 78 56 34 12.
  struct Case {
    const char* name;
    RegValue value;
    std::vector<uint8_t> image;
  } cases[] = {
      {"Text", MakeStringValue("A\xC3\xA9"), Bytes({'A', 0, 0xE9, 0, 0, 0})},
      {"Expand", MakeStringValue("%X%", RegType::kExpandString), Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})},
      {"Empty", MakeStringValue(""), Bytes({0, 0})},
      {"Number", MakeDwordValue(0x12345678), Bytes({0x78, 0x56, 0x34, 0x12})},
      {"Big", MakeQwordValue(0x0102030405060708ull), Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"Blob", bin, Bytes({0, 1, 0xFF, 0})},
      {"", MakeDwordValue(7), Bytes({7, 0, 0, 0})},  // the key's default value
  };
  // SetValue fails on a key that was never created, so the key is made first.
  ASSERT_TRUE(reg_.CreateKey(kZarn));
  for (const Case& c : cases) ASSERT_TRUE(reg_.SetValue(kZarn, c.name, c.value)) << c.name;
  FileRegistry other(RegistryFolder(), std::nullopt);  // a second store reads the same files
  for (const Case& c : cases) {
    std::optional<RegValue> v = other.QueryValue(kZarn, c.name);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->type, c.value.type) << c.name;
    EXPECT_EQ(v->bytes, c.image) << c.name;
  }
}

TEST_F(FileRegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
  // HKEY_LOCAL_MACHINE and HKLM name the same hive and a trailing backslash is accepted; every
  // lookup below, in any letter case, finds this key.
  ASSERT_TRUE(reg_.CreateKey("HKEY_LOCAL_MACHINE\\Software\\Zarn\\Params\\"));
  EXPECT_TRUE(reg_.KeyExists("hklm\\SOFTWARE\\zarn\\PARAMS"));
  ASSERT_TRUE(reg_.SetValue("hklm\\software\\zarn\\params", "Options.Throttle", MakeDwordValue(1)));
  // The same name in other case overwrites the value (2 is read back), but the listing keeps the
  // first spelling.
  ASSERT_TRUE(reg_.SetValue(kParams, "OPTIONS.THROTTLE", MakeDwordValue(2)));
  EXPECT_EQ(reg_.ListValueNames(kParams), std::vector<std::string>{"Options.Throttle"});
  EXPECT_EQ(reg_.QueryValue(kParams, "options.throttle")->bytes, MakeDwordValue(2).bytes);
  // Subkeys are listed with the spelling they were created with, Params and Software, whatever
  // case the query uses.
  EXPECT_EQ(reg_.ListSubkeys("HKLM\\software\\zarn"), std::vector<std::string>{"Params"});
  EXPECT_EQ(reg_.ListSubkeys("HKLM"), std::vector<std::string>{"Software"});

  // Names that are not plain directory names survive as they were given.
  ASSERT_TRUE(reg_.CreateKey("HKLM\\Software\\.hidden/odd%name"));
  std::vector<std::string> subkeys = reg_.ListSubkeys("HKLM\\Software");
  std::sort(subkeys.begin(), subkeys.end());
  EXPECT_EQ(subkeys, (std::vector<std::string>{".hidden/odd%name", "Zarn"}));
}

TEST_F(FileRegistryTest, MissingKeysBadNamesAndDeletion) {
  // Neither setting nor reading a value creates a missing key; both fail.
  EXPECT_FALSE(reg_.SetValue(kZarn, "x", MakeDwordValue(1)));  // key must exist
  EXPECT_FALSE(reg_.QueryValue(kZarn, "x"));
  // Refused: an empty name, an unknown hive, an empty component between two backslashes, and a
  // path with no hive.
  for (const char* bad : {"", "HKXX\\Software", "HKLM\\\\Software", "Software\\Zarn"})
    EXPECT_FALSE(reg_.CreateKey(bad)) << bad;
  // A hive itself cannot be deleted.
  EXPECT_FALSE(reg_.DeleteKey("HKLM"));

  ASSERT_TRUE(reg_.CreateKey(std::string(kParams) + "\\deep"));
  ASSERT_TRUE(reg_.SetValue(kParams, "a", MakeDwordValue(1)));
  EXPECT_FALSE(reg_.DeleteValue(kParams, "b"));
  // Only while it is still the value seen.
  EXPECT_FALSE(reg_.DeleteValueIf(kParams, "a", MakeDwordValue(2)));
  EXPECT_FALSE(reg_.DeleteValueIf(kParams, "b", MakeDwordValue(1)));
  // Succeeds because the name matches in another case and the stored value still equals 1.
  EXPECT_TRUE(reg_.DeleteValueIf(kParams, "A", MakeDwordValue(1)));
  ASSERT_TRUE(reg_.SetValue(kParams, "a", MakeDwordValue(1)));
  EXPECT_TRUE(reg_.DeleteValue(kParams, "A"));
  EXPECT_FALSE(reg_.QueryValue(kParams, "a"));
  // Deleting a key removes its subkeys too: params and params\deep are gone afterwards, while the
  // parent Software remains.
  EXPECT_TRUE(reg_.DeleteKey("hklm\\software\\ZARN"));
  EXPECT_FALSE(reg_.KeyExists(kParams));
  EXPECT_FALSE(reg_.KeyExists(kZarn));
  EXPECT_TRUE(reg_.KeyExists("HKLM\\Software"));
  EXPECT_FALSE(reg_.DeleteKey(kZarn));
  EXPECT_TRUE(reg_.ListSubkeys("HKLM\\Software").empty());  // nothing left aside is listed
}

TEST_F(FileRegistryTest, DamagedKeyFileReadsAsEmptyKey) {
  ASSERT_TRUE(reg_.CreateKey(kZarn));
  ASSERT_TRUE(reg_.SetValue(kZarn, "v", MakeDwordValue(1)));
  // Key names are lower-cased on disk, so Software\Zarn lives in software/zarn, with its values in
  // the .key file there.
  std::string file = RegistryFolder() + "/HKLM/software/zarn/.key";
  std::string content = ::zarn::testing::ReadFileOrDie(file);
  ::zarn::testing::WriteFileOrDie(file, content.substr(0, content.size() - 3));
  // With the last three bytes cut off, the key still exists but reads as having no values, and a
  // new SetValue writes over the damaged file.
  EXPECT_TRUE(reg_.KeyExists(kZarn));
  EXPECT_FALSE(reg_.QueryValue(kZarn, "v"));
  EXPECT_TRUE(reg_.SetValue(kZarn, "w", MakeDwordValue(2)));
  EXPECT_TRUE(reg_.QueryValue(kZarn, "w"));
}

// Members may write the params key's folder: a FIFO or a hard link put in place of a key file
// reads as no key, and never holds the reader.
TEST_F(FileRegistryTest, AKeyFileThatIsNoFileReadsAsMissing) {
  ASSERT_TRUE(reg_.CreateKey(kZarn));
  ASSERT_TRUE(reg_.SetValue(kZarn, "v", MakeDwordValue(1)));
  const std::string file = RegistryFolder() + "/HKLM/software/zarn/.key";
  const std::string other = RegistryFolder() + "/other";
  ::zarn::testing::WriteFileOrDie(other, ::zarn::testing::ReadFileOrDie(file));
  ASSERT_EQ(unlink(file.c_str()), 0);
  // With a second hard link to the key file, the value reads as absent.
  ASSERT_EQ(link(other.c_str(), file.c_str()), 0);
  EXPECT_FALSE(reg_.QueryValue(kZarn, "v"));
  ASSERT_EQ(unlink(file.c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, so this QueryValue returning false at
  // all shows the reader does not wait on it.
  ASSERT_EQ(mkfifo(file.c_str(), 0660), 0);
  EXPECT_FALSE(reg_.QueryValue(kZarn, "v"));
}

// Whoever may read a key's folder may lock it, and keep the lock: a writer waits for it only a
// moment, then writes all the same; a key file grown huge (a sparse file costs its maker
// nothing) reads as missing instead of filling the reader's memory.
TEST_F(FileRegistryTest, WhatOthersMayDoToAKeyHoldsNoReaderOrWriterUp) {
  ASSERT_TRUE(reg_.CreateKey(kParams));
  const std::string folder = RegistryFolder() + "/HKLM/software/zarn/params";
  const int held = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An exclusive flock on the key's folder, held by this process, stands for a lock another
  // process keeps.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Run in a child with a limit of 10000, so a writer stuck on the lock fails the test instead of
  // hanging it; both the value and a subkey must be written.
  EXPECT_EQ(::zarn::testing::RunInChildWithin(10000, [&] {
              return reg_.SetValue(kParams, "v", MakeDwordValue(1)) &&
                     reg_.CreateKey(std::string(kParams) + "\\sub");
            }),
            ::zarn::testing::ChildOutcome::kTrue);
  close(held);
  // The child's writes reached the disk, so this process reads them once the lock is released.
  EXPECT_EQ(reg_.QueryValue(kParams, "v"), MakeDwordValue(1));
  EXPECT_TRUE(reg_.KeyExists(std::string(kParams) + "\\sub"));

  const std::string file = folder + "/.key";
  // 1 << 34 bytes is 16 GiB; the stored values stay at the start of the file, so only its size
  // makes the read refuse it.
  ASSERT_EQ(truncate(file.c_str(), off_t{1} << 34), 0);  // 16 GiB, sparse, the values still first
  EXPECT_EQ(::zarn::testing::RunInChildWithin(10000, [&] { return !reg_.QueryValue(kParams, "v"); }),
            ::zarn::testing::ChildOutcome::kTrue);
}

TEST_F(FileRegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kWriters = 2;
  constexpr int kValues = 150;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileRegistry mine(RegistryFolder(), std::nullopt);
      // Both children make the same key; CreateKey on a key that already exists must still return
      // true, or the child exits 1.
      bool ok = mine.CreateKey(std::string(kParams) + "\\shared");
      for (int i = 0; i < kValues && ok; ++i)
        ok = mine.SetValue(std::string(kParams) + "\\shared", "w" + std::to_string(w) + "." + std::to_string(i),
                           MakeDwordValue(static_cast<uint32_t>(i)));
      // _exit ends the child without running the parent's test teardown; the exit code alone
      // reports success.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 2 writers times 150 values: all 300 names must be present, so no SetValue lost another
  // process's value.
  EXPECT_EQ(reg_.ListValueNames(std::string(kParams) + "\\shared").size(), size_t{kWriters * kValues});
  // No temporary files or half-made keys remain.
  for (const auto& e : fs::recursive_directory_iterator(RegistryFolder())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == ".key" || name[0] != '.') << e.path();
  }
}

// Permission bits including setuid, setgid and sticky, taken from the entry itself without
// following a link; a failed lstat is reported and yields 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(FileRegistryTest, PermissionsOnDisk) {
  ASSERT_TRUE(reg_.CreateKey(std::string(kParams) + "\\sub"));
  ASSERT_TRUE(reg_.SetValue(kParams, "p", MakeDwordValue(1)));
  std::string base = RegistryFolder() + "/HKLM";
  EXPECT_EQ(ModeOf(base + "/software"), 0750u);
  EXPECT_EQ(ModeOf(base + "/software/zarn"), 0750u);
  // The params key and everything below it are group-writable with setgid, so entries made inside
  // keep the folder's group; keys above stay 0750 and key files 0640.
  EXPECT_EQ(ModeOf(base + "/software/zarn/params"), 02770u);
  EXPECT_EQ(ModeOf(base + "/software/zarn/params/sub"), 02770u);
  EXPECT_EQ(ModeOf(base + "/software/zarn/params/.key"), 0640u);
  // No entry anywhere grants any right to others.
  for (const auto& e : fs::recursive_directory_iterator(RegistryFolder()))
    EXPECT_EQ(ModeOf(e.path().string()) & 07, 0u) << e.path();
}

// Run as root: a process of another user in the shared group may write the parameters but no
// other machine value.
TEST(FileRegistryAccessTest, OnlyTheSharedGroupWritesParams) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  TempRoot root;
  // Lets user 65534 pass through the temporary root to reach the registry files.
  chmod(root.path().c_str(), 0755);
  const gid_t group = 54321;  // stands for "zarn"; need not exist
  FileRegistry reg(RegistryFolder(), group);
  ASSERT_TRUE(reg.CreateKey(kParams));
  ASSERT_TRUE(reg.SetValue(kZarn, "DataPath", MakeStringValue("C:\\data")));

  struct Case {
    bool in_group;
    bool params_writable;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gid_t groups[1] = {group};
      // Drop to user and group 65534, with the shared group as the only supplementary group or
      // with none; groups and gid are set before setuid, after which they could not be changed.
      // Exit code 9 marks a failed drop.
      if (setgroups(c.in_group ? 1 : 0, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(9);
      // Exit code bits: 1 means DataPath was changed, 2 means a key outside params was made, 4
      // means params writability differed from the case; 0 means every rule held.
      int code = 0;
      if (reg.SetValue(kZarn, "DataPath", MakeStringValue("C:\\evil"))) code |= 1;
      if (reg.CreateKey(std::string(kZarn) + "\\other")) code |= 2;
      bool wrote = reg.SetValue(kParams, "p", MakeDwordValue(1)) &&
                   reg.CreateKey(std::string(kParams) + "\\sub");
      if (wrote != c.params_writable) code |= 4;
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "in group " << c.in_group;
  }
  // Neither child could change the value outside params.
  EXPECT_EQ(StringFromImage(reg.QueryValue(kZarn, "DataPath")->bytes), "C:\\data");
}

TEST(CurrentRegistryTest, FollowsTheSystemRootAndOverrides) {
  {
    TempRoot a;
    // Without an override, WriteRegDword stores under the current temporary root, as the .key file
    // under var/lib/zarn/registry shows.
    ASSERT_TRUE(WriteRegDword(kParams, "n", 5));
    EXPECT_EQ(ReadRegDword(kParams, "n"), 5u);
    EXPECT_TRUE(fs::exists(a.Under("var/lib/zarn/registry/HKLM/software/zarn/params/.key")));
  }
  TempRoot b;
  // A new root starts without the value written under the previous one.
  EXPECT_FALSE(ReadRegDword(kParams, "n"));
  MemoryRegistry memory;
  {
    // While use is alive, writes go to memory; after it ends, the file registry still lacks n.
    ScopedRegistryOverride use(memory);
    ASSERT_TRUE(WriteRegDword(kParams, "n", 6));
  }
  EXPECT_FALSE(ReadRegDword(kParams, "n"));
  EXPECT_EQ(memory.QueryValue(kParams, "n")->bytes, MakeDwordValue(6).bytes);
}

}  // namespace
}  // namespace zarn::platform
