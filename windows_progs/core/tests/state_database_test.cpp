#include "core/state_database.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <latch>
#include <thread>

#include "core/install_paths.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

class StateDatabaseTest : public ::testing::Test {
 protected:
  int Count(const std::string& table) {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    return db.QueryInt("select count(*) from " + table);
  }
  void Run(const std::string& sql) {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    db.Execute(sql);
  }
  // A complete file with one row in each table that a repair may keep or lose.
  void MakeFilledDatabase() {
    ASSERT_TRUE(OpenStateDatabase());
    Run("INSERT INTO manifest(contents) VALUES(x'01');"
        "INSERT INTO file_states(state,filename) VALUES(1,'C:\\a');"
        "INSERT INTO history(start_date,end_date,result,files,size) VALUES(1,2,0,3,4);"
        "INSERT INTO restores(request_time,machine_id,machine_alias,encryption_key)"
        " VALUES(1,'m','alias','')");
  }
  std::vector<fs::path> FilesInDataFolder() {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(data_.path()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
};

// A new installation has no file yet: making it is expected, so its line is no error.
TEST_F(StateDatabaseTest, MissingFileIsCreatedWithOwnerAndGroupAccessOnly) {
  EXPECT_EQ(StateDatabasePath(), data_.File("zarnstate.dat"));
  EXPECT_TRUE(OpenStateDatabase());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Invalid state database, clearing"});
  for (const char* table : {"history", "history_details", "history_files", "restores",
                            "restore_files", "manifest", "file_states"})
    EXPECT_EQ(Count(table), 0) << table;
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  for (const char* index : {"history_files_idx", "history_details_file_idx",
                            "history_details_backup_idx", "file_states_idx"})
    EXPECT_TRUE(db.IndexExists(index)) << index;
  EXPECT_EQ(db.QueryInt("select count(*) from sqlite_master where name not like 'sqlite_%'"),
            11);
  EXPECT_EQ(fs::status(StateDatabasePath()).permissions() & fs::perms::mask,
            fs::perms(0660));
}

// What a member put under the name before the engine's first start (a link, here) never keeps
// the engine from making the file: it is set aside with one line, nothing is read through it.
TEST_F(StateDatabaseTest, AnEntryPlantedBeforeTheFileExistsIsReplaced) {
  const std::string target = data_.root().Under("root-only");
  testing::WriteFileOrDie(target, "secret");
  ASSERT_EQ(symlink(target.c_str(), StateDatabasePath().c_str()), 0);
  EXPECT_TRUE(OpenStateDatabase());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Warning: Replaced " + GetDataFilePath(0) +
                                  ": a symbolic link stood in its place",
                              "Invalid state database, clearing"}));
  EXPECT_EQ(Count("history"), 0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(StateDatabasePath())));
  EXPECT_EQ(testing::ReadFileOrDie(target), "secret");
}

TEST_F(StateDatabaseTest, RestoresDefaultsAndColumnLayout) {
  ASSERT_TRUE(OpenStateDatabase());
  Run("INSERT INTO restores(request_time,machine_id,machine_alias,encryption_key)"
      " VALUES(1,'m','a','');"
      "INSERT INTO restore_files(restore_id,manifest_path,file_size,timestamp,ctime,attributes,"
      "target_path) VALUES(1,'p',1,2,3,4,'t')");
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  SqlResultSet row = db.Query("SELECT start_time, end_time, result FROM restores");
  ASSERT_TRUE(row.Next());
  EXPECT_TRUE(row.IsNull(0));
  EXPECT_TRUE(row.IsNull(1));
  EXPECT_EQ(row.GetInt(2), -1);
  EXPECT_EQ(db.QueryInt("SELECT overwrite FROM restore_files"), 0);
  EXPECT_EQ(db.QueryInt("SELECT restore_time IS NULL FROM restore_files"), 1);
}

TEST_F(StateDatabaseTest, CompleteFilePassesWithoutAnyWrite) {
  MakeFilledDatabase();
  log_.Clear();
  std::string before = testing::ReadFileOrDie(StateDatabasePath());
  EXPECT_TRUE(OpenStateDatabase());
  EXPECT_EQ(testing::ReadFileOrDie(StateDatabasePath()), before);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(StateDatabaseTest, OlderRestoresTableGainsTheRequesterColumnKeepingItsRows) {
  MakeFilledDatabase();
  // As files were made before the engine recorded who asked.
  Run("ALTER TABLE restores RENAME TO restores_new;"
      "CREATE TABLE restores(restore_id INTEGER PRIMARY KEY, request_time INTEGER NOT NULL,"
      " start_time INTEGER, end_time INTEGER, result INTEGER DEFAULT -1,"
      " machine_id TEXT NOT NULL, machine_alias TEXT NOT NULL, encryption_key TEXT NOT NULL);"
      "INSERT INTO restores SELECT restore_id, request_time, start_time, end_time, result,"
      " machine_id, machine_alias, encryption_key FROM restores_new;"
      "DROP TABLE restores_new");
  log_.Clear();
  EXPECT_TRUE(OpenStateDatabase());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(Count("restores"), 1);
  EXPECT_EQ(Count("history"), 1);
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  EXPECT_EQ(db.QueryInt("SELECT requester_uid IS NULL FROM restores"), 1);
}

// Which damage is mended in place and which rebuilds the file, seen by the rows that survive.
TEST_F(StateDatabaseTest, RepairsInPlaceOrRebuilds) {
  struct Case {
    const char* damage;
    bool rebuilt;            // everything lost
    bool history_kept;       // history rows survive
    bool restores_kept;      // restore rows survive
  } cases[] = {
      {"DROP TABLE restores", false, true, false},
      {"DROP TABLE restore_files", true, false, false},
      {"DROP TABLE history_files", false, false, false},
      {"DROP INDEX history_details_file_idx", true, false, false},  // the repair meets backup_idx
      {"DROP TABLE manifest", true, false, false},
      {"DROP TABLE file_states", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    fs::remove(StateDatabasePath());
    MakeFilledDatabase();
    Run(c.damage);
    log_.Clear();
    EXPECT_TRUE(OpenStateDatabase());
    EXPECT_EQ(Count("manifest"), c.rebuilt ? 0 : 1);
    EXPECT_EQ(Count("file_states"), c.rebuilt ? 0 : 1);
    EXPECT_EQ(Count("history"), c.history_kept ? 1 : 0);
    EXPECT_EQ(Count("restores"), c.restores_kept ? 1 : 0);
    EXPECT_EQ(Count("restore_files"), 0);
    // The file held rows: losing them is an error.
    EXPECT_EQ(log_.Contains("Error: Invalid state database, clearing"), c.rebuilt);
  }
}

// An empty file (made but never written) counts as new; a file that is not a database and
// cannot be moved aside (a failure injected below the file helpers) is left as it is.
TEST_F(StateDatabaseTest, EmptyFileIsNewAndAnUnmovableDamagedFileStays) {
  testing::WriteFileOrDie(StateDatabasePath(), "");
  EXPECT_TRUE(OpenStateDatabase());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Invalid state database, clearing"});

  const std::string garbage(4096, 'x');
  testing::WriteFileOrDie(StateDatabasePath(), garbage);
  struct NoRename : platform::ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    int Rename(const std::string&, const std::string&, bool) override { return EACCES; }
  } no_rename(platform::PosixFileSystem());
  platform::ScopedFileSystemOverride use(no_rename);
  log_.Clear();
  EXPECT_FALSE(OpenStateDatabase());
  ASSERT_FALSE(log_.Lines().empty());
  EXPECT_EQ(log_.Lines().back().rfind("Error: Failed to move aside State database ", 0), 0u)
      << log_.Lines().back();
  EXPECT_EQ(testing::ReadFileOrDie(StateDatabasePath()), garbage);
}

TEST_F(StateDatabaseTest, FailingRepairIsLoggedWithCodeAndMessage) {
  MakeFilledDatabase();
  Run("DROP INDEX history_details_file_idx");
  log_.Clear();
  EXPECT_FALSE(ValidateStateDatabase());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "Error: Invalid state database: 1, DB_ERROR[1]: index "
                              "history_details_backup_idx already exists"});
}

TEST_F(StateDatabaseTest, FileThatIsNotADatabaseIsMovedAsideAndRecreated) {
  const std::string junk(4096, 'x');
  testing::WriteFileOrDie(StateDatabasePath(), junk);
  platform::FakeClock clock(1'800'000'000'000);
  platform::ScopedClockOverride use(clock);
  std::string stamp;
  for (char c : DateTime::Now().FormatLocal())
    if (c != '-' && c != ' ' && c != ':') stamp += c;

  EXPECT_TRUE(OpenStateDatabase());
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Error: State database is not a database (UNKNOWN_ERROR[26]: file is not a "
                      "database), moved it to " +
                          GetDataFilePath(0) + "." + stamp);
  EXPECT_EQ(testing::ReadFileOrDie(StateDatabasePath() + "." + stamp), junk);
  EXPECT_EQ(Count("file_states"), 0);

  // A second bad file within the same second gets a name of its own.
  fs::remove(StateDatabasePath());
  testing::WriteFileOrDie(StateDatabasePath(), junk);
  EXPECT_TRUE(OpenStateDatabase());
  EXPECT_TRUE(fs::exists(StateDatabasePath() + "." + stamp + "-1"));
}

TEST_F(StateDatabaseTest, LockedDatabaseIsNeverRebuilt) {
  MakeFilledDatabase();
  platform::FakeClock clock;
  platform::ScopedClockOverride use(clock);
  SqlDatabase holder;
  OpenStateDatabaseConnection(holder);
  holder.Execute("begin exclusive transaction");
  log_.Clear();
  EXPECT_FALSE(OpenStateDatabase());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "Error: Invalid state database: 5, DB_BUSY[5]: database is locked"});
  EXPECT_EQ(clock.TotalSleptMs(), SqlDatabase::kDefaultBusyTimeoutMs);
  holder.Rollback();
  EXPECT_EQ(Count("history"), 1);
  EXPECT_EQ(Count("file_states"), 1);
  EXPECT_TRUE(OpenStateDatabase());
}

// The engine and the configuration program may both start on a file that does not exist yet.
// Whoever mends it first wins; the others must find it complete, not fail on its half-made
// tables.
TEST_F(StateDatabaseTest, SimultaneousFirstChecksMendTheNewFileOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove(StateDatabasePath());
    log_.Clear();
    std::latch start(kThreads);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (OpenStateDatabase()) ++opened;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(opened, kThreads);
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Invalid state database, clearing"});
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    EXPECT_EQ(db.QueryInt("select count(*) from sqlite_master where name not like 'sqlite_%'"),
              11);
  }
}

// The same across processes. Each child reports through its exit code: 0 opened without a log
// line, 1 opened after logging that it rebuilt the file, 2 anything else.
TEST_F(StateDatabaseTest, SimultaneousFirstChecksFromSeveralProcesses) {
  constexpr int kChildren = 6;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char byte;
      (void)!read(go[0], &byte, 1);  // end of file: every child starts now
      log_.Clear();
      bool opened = OpenStateDatabase();
      std::vector<std::string> lines = log_.Lines();
      int code = 2;
      if (opened && lines.empty()) code = 0;
      if (opened && lines == std::vector<std::string>{"Invalid state database, clearing"})
        code = 1;
      _exit(code);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  int rebuilt = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_LE(WEXITSTATUS(status), 1);
    rebuilt += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(rebuilt, 1);
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  EXPECT_EQ(db.QueryInt("select count(*) from sqlite_master where name not like 'sqlite_%'"), 11);
}

TEST(StateDatabaseNoFolderTest, UnknownDataFolderFailsToOpen) {
  testing::TempRoot root;
  platform::MemoryRegistry registry;
  platform::ScopedRegistryOverride use(registry);
  testing::LogCapture log;
  EXPECT_EQ(StateDatabasePath(), "");
  EXPECT_FALSE(OpenStateDatabase());
  EXPECT_TRUE(log.Contains("Failed to clear state database"));
}

}  // namespace
}  // namespace zarn
