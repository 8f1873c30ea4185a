#include "core/database_file.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

// A file is rewritten only when deleted rows left at least a quarter of it, and 1024 pages, free.
TEST(CompactWhenWorthItTest, RewritesOnlyWhenEnoughIsFree) {
  struct Case {
    int rows;     // of about one page each
    int deleted;  // the first ones
    bool compacts;
  } cases[] = {
      {3000, 2900, true},   // nearly all free
      {500, 500, false},    // all free, but fewer than 1024 pages
      {8000, 1500, false},  // over 1024 pages, under a quarter of the file
      {8000, 2500, true},
  };
  for (const Case& c : cases) {
    testing::TempRoot root;
    SqlDatabase db;
    db.Open(root.Under("test.db"));
    db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)");
    db.Begin();
    db.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(c.rows) + ") INSERT INTO t(id, b) SELECT i, zeroblob(3500) FROM n");
    db.Commit();
    db.Execute("DELETE FROM t WHERE id <= " + std::to_string(c.deleted));
    const int before = db.QueryInt("PRAGMA page_count");
    EXPECT_EQ(CompactWhenWorthIt(db), c.compacts) << c.rows << " " << c.deleted;
    EXPECT_EQ(db.QueryInt("PRAGMA page_count") < before, c.compacts);
    EXPECT_EQ(db.QueryInt("SELECT count(*) FROM t"), c.rows - c.deleted);
    EXPECT_FALSE(CompactWhenWorthIt(db));  // nothing left to win
  }
}

// The shared databases lie in folders that members may write: what a member puts under a
// database's or a journal's name is never opened through, and a file that is no file of ours
// or of the folder's group is refused (DB_CANTOPEN).
class SharedDatabaseFileTest : public ::testing::Test {
 protected:
  static constexpr uid_t kMember = 65534;
  static constexpr gid_t kFolderGroup = 65533;

  void SetUp() override {
    ASSERT_EQ(mkdir(folder_.c_str(), 03770), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(folder_.c_str(), 0, kFolderGroup), 0);
    }
    ASSERT_EQ(chmod(folder_.c_str(), 03770), 0);  // not narrowed by the umask
    testing::WriteFileOrDie(target_, "secret");
  }
  std::string Windows(const std::string& name) const {
    return *platform::ToWindowsPath(folder_ + "/" + name);
  }
  // Writes a row through a new connection; false when it throws.
  bool Write(const std::string& name) {
    try {
      SqlDatabase db;
      OpenSharedDatabase(db, Windows(name));
      db.Execute("CREATE TABLE IF NOT EXISTS t(x)");
      db.Execute("INSERT INTO t VALUES(1)");
      return true;
    } catch (const wxSQLite3Exception& e) {
      EXPECT_EQ(e.GetErrorCode() & 0xff, DB_CANTOPEN) << e.GetMessage();
      return false;
    }
  }

  // Runs act in a child process as a member of the folder's group; true when it returned true.
  static bool AsMember(const std::function<bool()>& act) {
    pid_t pid = fork();
    if (pid == 0) {
      const gid_t groups[] = {kFolderGroup};
      if (setgroups(1, groups) != 0 || setgid(kFolderGroup) != 0 || setuid(kMember) != 0) _exit(2);
      _exit(act() ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  testing::TempRoot root_;
  const std::string folder_ = root_.Under("data");
  const std::string target_ = root_.Under("root-only");
};

// Before a database first exists (a new installation, a damaged file just moved aside) a member
// may put anything under its name: it is set aside with one line and the database made, so no
// member can keep the engine's databases from opening.
TEST_F(SharedDatabaseFileTest, WhatAMemberPlantedIsNeverOpenedThroughNorKeepsTheFileAway) {
  struct Case {
    const char* what;
    std::function<int(const std::string& path)> plant;
    const char* line;  // after "Replaced <path>: "
    bool moved;        // kept under another name rather than removed
  } cases[] = {
      {"link", [&](const std::string& path) { return symlink(target_.c_str(), path.c_str()); },
       "a symbolic link stood in its place", false},
      {"hard link", [&](const std::string& path) { return link(target_.c_str(), path.c_str()); },
       "a file with several links stood in its place, moved it to ", true},
      {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0660); },
       "a FIFO, socket or device stood in its place", false},
      {"folder", [](const std::string& path) {
         return mkdir(path.c_str(), 0770) || mkdir((path + "/inside").c_str(), 0770);
       },
       "a folder stood in its place, moved it to ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Under a database's name: set aside, and the database made.
    const std::string name = "planted" + std::to_string(++n) + ".dat";
    ASSERT_EQ(c.plant(folder_ + "/" + name), 0);
    testing::LogCapture log;
    EXPECT_TRUE(Write(name));
    ASSERT_EQ(log.Lines().size(), 1u);
    const std::string line = "Warning: Replaced " + Windows(name) + ": " + c.line;
    EXPECT_EQ(log.Lines()[0].substr(0, line.size()), line);
    EXPECT_EQ(log.Lines()[0].size() > line.size(), c.moved);
    EXPECT_TRUE(Write(name));
    EXPECT_EQ(log.Lines().size(), 1u);
    struct stat st {};
    ASSERT_EQ(lstat((folder_ + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // Under a journal's name: set aside, and the database is written as ever.
    const std::string db = "db" + std::to_string(n) + ".dat";
    ASSERT_TRUE(Write(db));
    ASSERT_EQ(c.plant(folder_ + "/" + db + "-journal"), 0);
    EXPECT_TRUE(Write(db));
    EXPECT_TRUE(Write(db));
    EXPECT_EQ(testing::ReadFileOrDie(target_), "secret");
  }
}

// A member's program meets another member's entry that it may not remove: refused as before.
TEST_F(SharedDatabaseFileTest, AnEntryThatIsNotOursToRemoveIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a member is made with setuid";
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(symlink(target_.c_str(), (folder_ + "/theirs.dat").c_str()), 0);
  ASSERT_EQ(lchown((folder_ + "/theirs.dat").c_str(), kMember + 1, kFolderGroup), 0);
  EXPECT_FALSE(AsMember([&] { return Write("theirs.dat"); }));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ + "/theirs.dat"));
}

TEST_F(SharedDatabaseFileTest, AMembersDatabaseIsSharedOnlyWithTheFolderGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user are made with chown";
  ASSERT_TRUE(Write("shared.dat"));
  ASSERT_EQ(chown((folder_ + "/shared.dat").c_str(), kMember, kFolderGroup), 0);
  EXPECT_TRUE(Write("shared.dat"));  // made first by a member's program
  // Of another group it is no file of the group's: never used, kept aside for its owner.
  ASSERT_EQ(chown((folder_ + "/shared.dat").c_str(), kMember, kMember), 0);
  testing::LogCapture log;
  EXPECT_TRUE(Write("shared.dat"));
  EXPECT_TRUE(log.Contains("a file of another user stood in its place, moved it to "));
  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/shared.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// The folder is sticky: nobody removes another's journal. Each writer's journal is gone when its
// transaction ends, so a member's write after root's (and the reverse) goes through.
TEST_F(SharedDatabaseFileTest, RootAndAMemberWriteInTurns) {
  if (geteuid() != 0) GTEST_SKIP() << "a member is made with setuid";
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const auto as_member = [&](const std::string& name) { return AsMember([&] { return Write(name); }); };
  ASSERT_TRUE(Write("root-first.dat"));
  EXPECT_TRUE(as_member("root-first.dat"));
  EXPECT_TRUE(Write("root-first.dat"));
  EXPECT_TRUE(as_member("member-first.dat"));
  EXPECT_TRUE(Write("member-first.dat"));
  EXPECT_TRUE(as_member("member-first.dat"));
}

// A copy renamed onto a database's name (the configuration's last good copy, refreshed by every
// load; the configuration restored from it) while other threads open it: they meet the old file
// or the new one, never refuse it, never set it aside. Copies renamed in quick succession also
// replace the file between SQLite's own open and its check.
TEST_F(SharedDatabaseFileTest, ADatabaseCopiedOntoItsNameMeanwhileIsOpenedAsEver) {
  ASSERT_TRUE(Write("source.dat"));
  const std::string image = testing::ReadFileOrDie(folder_ + "/source.dat");
  struct Case {
    const char* what;
    int copies;
    std::function<void()> copy;
    std::function<void(SqlDatabase&)> open;
  } cases[] = {
      {"copied", 100,
       [&] {
         SqlDatabase source;
         OpenSharedDatabase(source, Windows("source.dat"));
         EXPECT_TRUE(CopyDatabase(source, Windows("copy.dat"), "the copy"));
       },
       [&](SqlDatabase& db) { OpenSharedDatabase(db, Windows("copy.dat")); }},
      {"renamed in quick succession", 3000,
       [&] {
         testing::WriteFileOrDie(folder_ + "/fresh", image);
         EXPECT_EQ(rename((folder_ + "/fresh").c_str(), (folder_ + "/copy.dat").c_str()), 0);
       },
       [&](SqlDatabase& db) { db.Open(SqlFilePath(Windows("copy.dat"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFileOrDie(folder_ + "/copy.dat", image);
    testing::LogCapture log;
    std::atomic<bool> copying{true};
    std::thread copier([&] {
      for (int n = 0; n < c.copies; ++n) c.copy();
      copying = false;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        while (copying) {
          try {
            SqlDatabase db;
            c.open(db);
            EXPECT_EQ(db.QueryInt("SELECT count(*) FROM t"), 1);
          } catch (const wxSQLite3Exception& e) {
            ADD_FAILURE() << e.GetMessage();
          }
        }
      });
    }
    copier.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"copy.dat", "source.dat"}));
  }
}

TEST_F(SharedDatabaseFileTest, AFolderReachedThroughALinkIsResolved) {
  ASSERT_EQ(symlink(folder_.c_str(), root_.Under("linked").c_str()), 0);
  SqlDatabase db;
  OpenSharedDatabase(db, *platform::ToWindowsPath(root_.Under("linked/through.dat")));
  db.Execute("CREATE TABLE t(x)");
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/through.dat"));
}

}  // namespace
}  // namespace zarn
