#include "platform/shared_file_open.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/file_stream.h"
#include "platform/file_system.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

using ::zarn::testing::ReadFileOrDie;
using ::zarn::testing::WriteFileOrDie;

constexpr uid_t kMember = 65534;
constexpr gid_t kFolderGroup = 65533;  // the shared folder's group ("zarn")
constexpr gid_t kOtherGroup = 65534;

// What a member may have put under a name in a shared folder before a root program opens it.
enum class Planted { kLink, kHardLink, kFifo, kMembersFile, kMembersFileOfTheGroup, kFolder, kFullFolder };

struct PlantCase {
  const char* what;
  Planted planted;
  bool needs_root;  // made with chown
  int refused_with;
};

const PlantCase kPlants[] = {
    {"a link to another file", Planted::kLink, false, ELOOP},
    {"a hard link to another file", Planted::kHardLink, false, EPERM},
    {"a FIFO", Planted::kFifo, false, ENXIO},
    {"a member's file", Planted::kMembersFile, true, EPERM},
    {"a member's file of the folder's group", Planted::kMembersFileOfTheGroup, true, EPERM},
    {"an empty folder", Planted::kFolder, false, EISDIR},
    {"a folder holding a file", Planted::kFullFolder, false, EISDIR},
};

class SharedFileOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(folder_.c_str(), 03770), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(folder_.c_str(), 0, kFolderGroup), 0);
    }
    ASSERT_EQ(chmod(folder_.c_str(), 03770), 0);  // not narrowed by the umask
    WriteFileOrDie(target_, "secret");
  }

  // Plants the case under "name" in the shared folder; false when it needs root.
  bool Plant(Planted planted) {
    const std::string path = folder_ + "/name";
    std::filesystem::remove_all(path);
    switch (planted) {
      case Planted::kLink:
        return symlink(target_.c_str(), path.c_str()) == 0;
      case Planted::kHardLink:
        return link(target_.c_str(), path.c_str()) == 0;
      case Planted::kFifo:
        return mkfifo(path.c_str(), 0660) == 0;
      case Planted::kMembersFile:
      case Planted::kMembersFileOfTheGroup:
        if (geteuid() != 0) return false;
        WriteFileOrDie(path, "member's");
        return chown(path.c_str(), kMember,
                     planted == Planted::kMembersFile ? kOtherGroup : kFolderGroup) == 0;
      case Planted::kFolder:
        return mkdir(path.c_str(), 0770) == 0;
      case Planted::kFullFolder:
        if (mkdir(path.c_str(), 0770) != 0) return false;
        WriteFileOrDie(path + "/inside", "member's");
        return true;
    }
    return false;
  }

  int Open(FileDisposition disposition, FileOwner owner, std::unique_ptr<File>* file) {
    OpenOptions options;
    options.access = disposition == FileDisposition::kOpenExisting ? FileAccess::kRead : FileAccess::kWrite;
    options.disposition = disposition;
    options.owner = owner;
    options.create_mode = 0640;
    return PosixFileSystem().Open(*ToWindowsPath(folder_ + "/name"), options, file);
  }

  // Names in the shared folder other than "name".
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_))
      if (e.path().filename() != "name") names.push_back(e.path().filename());
    return names;
  }
  void ClearOthers() const {
    for (const std::string& name : Others()) std::filesystem::remove_all(folder_ + "/" + name);
  }

  struct stat Entry() const {
    struct stat st {};
    EXPECT_EQ(lstat((folder_ + "/name").c_str(), &st), 0);
    return st;
  }

  testing::TempRoot root_;
  const std::string folder_ = root_.Under("shared");
  const std::string target_ = root_.Under("root-only");
};

TEST_F(SharedFileOpenTest, WhatAMemberPlantedIsRefusedOrReplacedNeverFollowed) {
  for (const PlantCase& c : kPlants) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;
    for (FileDisposition refusing : {FileDisposition::kOpenExisting, FileDisposition::kOpenAlways}) {
      ASSERT_TRUE(Plant(c.planted));
      std::unique_ptr<File> file;
      EXPECT_EQ(Open(refusing, FileOwner::kProcess, &file), c.refused_with);
    }
    // Writing a file anew replaces whatever is under the name with a file of its own.
    ASSERT_TRUE(Plant(c.planted));
    std::unique_ptr<File> file;
    ASSERT_EQ(Open(FileDisposition::kCreateAlways, FileOwner::kProcess, &file), 0);
    ASSERT_EQ(file->Write("new", 3), 0);
    file->Close();
    struct stat st = Entry();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFileOrDie(folder_ + "/name"), "new");
    EXPECT_EQ(ReadFileOrDie(target_), "secret");
  }
}

// For a library that opens the file by name itself: afterwards the name holds a file of ours,
// made before the library comes; links, FIFOs and empty folders are removed, files and folders
// that hold anything are moved aside whole.
TEST_F(SharedFileOpenTest, AClaimedNameHoldsAFileOfOursAndNothingIsLost) {
  FakeClock clock;  // the aside name's stamp
  ScopedClockOverride use_clock(clock);
  const std::string stamp = [&] {
    const time_t now = static_cast<time_t>(clock.NowUnix());
    tm local{};
    char text[16];
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return std::string(text);
  }();
  struct Expected {
    Planted planted;
    Squatter found;
    const char* kept;  // what the name held, moved aside; null when removed or left
  } cases[] = {
      {Planted::kLink, Squatter::kLink, nullptr},
      {Planted::kHardLink, Squatter::kLinkedFile, "secret"},
      {Planted::kFifo, Squatter::kSpecial, nullptr},
      {Planted::kMembersFile, Squatter::kForeignFile, "member's"},
      {Planted::kMembersFileOfTheGroup, Squatter::kNone, nullptr},
      {Planted::kFolder, Squatter::kFolder, nullptr},
      {Planted::kFullFolder, Squatter::kFolder, "member's"},
  };
  const std::string path = folder_ + "/name";
  for (const Expected& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.planted));
    if (!Plant(c.planted)) {
      ASSERT_NE(geteuid(), 0u);
      continue;
    }
    SetAside set_aside;
    ASSERT_EQ(ClaimSharedFile(path, 0660, FileOwner::kProcessOrGroup, &set_aside), 0);
    EXPECT_EQ(set_aside.found, c.found);
    struct stat st = Entry();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(CheckSharedName(path, FileOwner::kProcessOrGroup), 0);
    if (c.found == Squatter::kNone) {
      EXPECT_EQ(ReadFileOrDie(path), "member's");  // a file the group may use stays
    } else {
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_EQ(st.st_size, 0);
    }
    if (c.kept) {
      ASSERT_EQ(set_aside.moved_to, folder_ + "/name." + stamp);
      EXPECT_EQ(Others(), std::vector<std::string>{"name." + stamp});
      const bool folder = c.planted == Planted::kFullFolder;
      EXPECT_EQ(ReadFileOrDie(set_aside.moved_to + (folder ? "/inside" : "")), c.kept);
    } else {
      EXPECT_EQ(set_aside.moved_to, "");
      EXPECT_TRUE(Others().empty());
    }
    EXPECT_EQ(ReadFileOrDie(target_), "secret");
    ClearOthers();
  }
  // Without creating: nothing stays nothing, a usable file stays.
  std::filesystem::remove_all(path);
  EXPECT_EQ(FreeSharedName(path, FileOwner::kProcess, nullptr), 0);
  EXPECT_EQ(CheckSharedName(path, FileOwner::kProcess), ENOENT);
  ASSERT_TRUE(Plant(Planted::kFullFolder));
  EXPECT_EQ(CheckSharedName(path, FileOwner::kProcess), EISDIR);
  ASSERT_EQ(FreeSharedName(path, FileOwner::kProcess, nullptr), 0);
  EXPECT_EQ(CheckSharedName(path, FileOwner::kProcess), ENOENT);
  ASSERT_TRUE(Plant(Planted::kLink));
  EXPECT_EQ(CheckSharedName(path, FileOwner::kProcess), ELOOP);
}

// The new file takes the name in one step: a member planting links under it as fast as it can
// never wins every round.
TEST_F(SharedFileOpenTest, AClaimHoldsAgainstAMemberPlantingAllTheTime) {
  for (int n = 0; n < 50; ++n) {
    const std::string path = folder_ + "/busy" + std::to_string(n);
    std::atomic<bool> done{false};
    std::thread member([&] {
      while (!done) {
        if (symlink(target_.c_str(), path.c_str()) != 0) std::this_thread::yield();
      }
    });
    while (!std::filesystem::is_symlink(path)) std::this_thread::yield();
    const int claimed = ClaimSharedFile(path, 0660, FileOwner::kProcessOrGroup, nullptr);
    done = true;
    member.join();
    ASSERT_EQ(claimed, 0) << n;
    EXPECT_EQ(CheckSharedName(path, FileOwner::kProcessOrGroup), 0);
  }
  EXPECT_EQ(ReadFileOrDie(target_), "secret");
}

// Writers of the group replace the file under a name (a new copy renamed onto it) while others
// look at it, claim it, free it or open it: a file just replaced is never taken for a planted one.
TEST_F(SharedFileOpenTest, AFileReplacedMeanwhileIsNeverSetAside) {
  const std::string path = folder_ + "/name";
  WriteFileOrDie(path, "copy");
  const std::function<int(SetAside*)> lookers[] = {
      [&](SetAside* s) { return ClaimSharedFile(path, 0660, FileOwner::kProcessOrGroup, s); },
      [&](SetAside* s) { return FreeSharedName(path, FileOwner::kProcessOrGroup, s); },
      [&](SetAside*) { return CheckSharedName(path, FileOwner::kProcessOrGroup); },
      [&](SetAside*) {
        std::unique_ptr<File> file;
        return Open(FileDisposition::kOpenExisting, FileOwner::kProcessOrGroup, &file);
      },
  };
  std::atomic<int> writing{2};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      const std::string fresh = folder_ + "/fresh" + std::to_string(w);
      for (int n = 0; n < 300; ++n) {
        WriteFileOrDie(fresh, "copy");
        EXPECT_EQ(rename(fresh.c_str(), path.c_str()), 0);
      }
      --writing;
    });
  }
  std::vector<std::atomic<int>> refused(std::size(lookers));
  for (size_t l = 0; l < std::size(lookers); ++l) {
    threads.emplace_back([&, l] {
      while (writing > 0) {
        SetAside set_aside;
        if (lookers[l](&set_aside) != 0 || set_aside.found != Squatter::kNone) ++refused[l];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t l = 0; l < std::size(lookers); ++l) EXPECT_EQ(refused[l], 0) << "looker " << l;
  EXPECT_EQ(Others(), std::vector<std::string>{});
  EXPECT_EQ(ReadFileOrDie(path), "copy");
}

// Two writers of the group meet what a member planted: the other sets it aside and renames its
// own file onto the name after this call looked and before it acts (the clock that stamps the
// aside name lets that happen in between). The other's file is left in place, never set aside.
TEST_F(SharedFileOpenTest, AFileThatTookAPlantedEntrysPlaceMeanwhileStays) {
  class OtherWriterFirst : public FakeClock {
   public:
    explicit OtherWriterFirst(std::function<void()> write) : write_(std::move(write)) {}
    int64_t NowUnix() override {
      if (write_) std::exchange(write_, nullptr)();
      return FakeClock::NowUnix();
    }

   private:
    std::function<void()> write_;
  };
  const std::string path = folder_ + "/name";
  for (Planted planted : {Planted::kHardLink, Planted::kFullFolder}) {
    SCOPED_TRACE(static_cast<int>(planted));
    ASSERT_TRUE(Plant(planted));
    OtherWriterFirst clock([&] {
      std::filesystem::rename(path, folder_ + "/set aside by the other");
      WriteFileOrDie(folder_ + "/fresh", "copy");
      std::filesystem::rename(folder_ + "/fresh", path);
    });
    ScopedClockOverride use_clock(clock);
    SetAside set_aside;
    EXPECT_EQ(FreeSharedName(path, FileOwner::kProcessOrGroup, &set_aside), 0);
    EXPECT_EQ(set_aside.found, Squatter::kNone);
    EXPECT_EQ(ReadFileOrDie(path), "copy");
    EXPECT_EQ(Others(), std::vector<std::string>{"set aside by the other"});
    ClearOthers();
  }
  EXPECT_EQ(ReadFileOrDie(target_), "secret");
}

// Two claims of a name where a member planted a link: the other is a thread of this program, or
// the planting member's own program. The claim that comes second finds the first one's file,
// which may be open already, and keeps it.
TEST_F(SharedFileOpenTest, TwoClaimsOfAPlantedNameKeepTheFirstFile) {
  const std::string path = folder_ + "/name";
  const auto claim = [&] {
    SetAside set_aside;
    const int claimed = ClaimSharedFile(path, 0660, FileOwner::kProcessOrGroup, &set_aside);
    return claimed == 0 && set_aside.found != Squatter::kForeignFile;
  };
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);  // for the member
  for (bool other_is_member : {false, true}) {
    SCOPED_TRACE(other_is_member ? "a member's program" : "a thread");
    if (other_is_member && geteuid() != 0) continue;  // a member is made with setuid
    for (int n = 0; n < 100; ++n) {
      std::filesystem::remove(path);
      ASSERT_EQ(symlink(target_.c_str(), path.c_str()), 0);
      if (other_is_member) {
        ASSERT_EQ(lchown(path.c_str(), kMember, kFolderGroup), 0);
      }
      int ready[2], go[2];  // the other claim is ready to start; both start
      ASSERT_EQ(pipe(ready), 0);
      ASSERT_EQ(pipe(go), 0);
      char byte = 0;
      bool other_claimed = false;
      std::thread thread;
      pid_t member = -1;
      if (other_is_member) {
        member = fork();
        if (member == 0) {
          const gid_t groups[] = {kFolderGroup};
          if (setgroups(1, groups) != 0 || setgid(kFolderGroup) != 0 || setuid(kMember) != 0 ||
              write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(2);
          _exit(claim() ? 0 : 1);
        }
      } else {
        thread = std::thread([&] {
          char started = 0;
          other_claimed = write(ready[1], "r", 1) == 1 && read(go[0], &started, 1) == 1 && claim();
        });
      }
      EXPECT_EQ(read(ready[0], &byte, 1), 1);
      EXPECT_EQ(write(go[1], "g", 1), 1);
      EXPECT_TRUE(claim()) << n;
      if (thread.joinable()) {
        thread.join();
      } else {
        int status = -1;
        waitpid(member, &status, 0);
        other_claimed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      EXPECT_TRUE(other_claimed) << n;
      for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
      ASSERT_EQ(Others(), std::vector<std::string>{}) << n;
      EXPECT_EQ(CheckSharedName(path, FileOwner::kProcessOrGroup), 0);
    }
  }
  EXPECT_EQ(ReadFileOrDie(target_), "secret");
}

TEST_F(SharedFileOpenTest, AFileOfTheFolderGroupIsSharedOnlyWhereTheGroupMayMakeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user are made with chown";
  ASSERT_TRUE(Plant(Planted::kMembersFileOfTheGroup));
  std::unique_ptr<File> file;
  ASSERT_EQ(Open(FileDisposition::kOpenAlways, FileOwner::kProcessOrGroup, &file), 0);
  file.reset();
  // Truncated in place, the member's file stays theirs.
  ASSERT_EQ(Open(FileDisposition::kCreateAlways, FileOwner::kProcessOrGroup, &file), 0);
  EXPECT_EQ(Entry().st_uid, kMember);
  EXPECT_EQ(Entry().st_size, 0);

  ASSERT_TRUE(Plant(Planted::kMembersFile));
  EXPECT_EQ(Open(FileDisposition::kOpenExisting, FileOwner::kProcessOrGroup, &file), EPERM);
}

TEST_F(SharedFileOpenTest, StreamsFollowTheSameRule) {
  ASSERT_TRUE(Plant(Planted::kLink));
  const std::string planted = *ToWindowsPath(folder_ + "/name");
  errno = 0;
  EXPECT_EQ(OpenFileStream(planted, "a", FileOwner::kProcessOrGroup), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(OpenFileStream(planted, "r", FileOwner::kProcessOrGroup), nullptr);
  FILE* replaced = OpenFileStream(planted, "w", FileOwner::kProcess);
  ASSERT_NE(replaced, nullptr);
  std::fclose(replaced);
  EXPECT_TRUE(S_ISREG(Entry().st_mode));
  EXPECT_EQ(ReadFileOrDie(target_), "secret");
}

}  // namespace
}  // namespace zarn::platform
