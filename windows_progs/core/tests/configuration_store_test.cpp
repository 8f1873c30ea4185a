/*
 * Tests how ConfigurationStore reads backup sets, their rules and folders, exclusions and folder
 * states from a SQLite file whose folder is named in the registry. It also covers how the store
 * handles a missing, old, locked or damaged file. A load that reads everything keeps a last good
 * copy beside the file. A later load of a file that is not a database, is emptied or fails its
 * integrity check restores from that copy, and a damaged file is moved aside under a stamped name.
 * Tests build files through plain SQL connections, then construct a store and check its sets, the
 * log and the folder's contents.
 */
#include "core/configuration_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include "core/install_paths.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "support/garbled_page.h"
#include "support/held_database.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

// The rules table as it stood before the and_op_group column, installed by tests to check the
// upgrade.
constexpr char kOldRules[] =
    "CREATE TABLE rules (id INTEGER PRIMARY KEY,\n"
    "set_id INTEGER NOT NULL,\n"
    "include INTEGER NOT NULL,\n"
    "type INTEGER NOT NULL,\n"
    "operator INTEGER DEFAULT 0,\n"
    "extensions TEXT DEFAULT '',\n"
    "size INTEGER DEFAULT 0,\n"
    "start_date INTEGER DEFAULT 0,\n"
    "end_date INTEGER DEFAULT 0)";

class ConfigurationStoreTest : public ::testing::Test {
 protected:
  // Points the registry's config path value at a folder under the temporary root, so FilePath and
  // LastGoodCopyFilePath land there. It also makes alice's Documents folder for the %my documents%
  // expansion.
  ConfigurationStoreTest() {
    std::string config = data_.root().Under("var/lib/zarn/config");
    std::filesystem::create_directories(config);
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), Win(config));
    home_ = data_.root().Under("home/alice");
    std::filesystem::create_directories(home_ + "/Documents");
  }

  // Each statement runs on a connection that lives only for this call.
  void Exec(const std::string& sql) {
    SqlDatabase db;
    db.Open(ConfigurationStore::FilePath());
    db.Execute(sql);
  }
  void MakeSchema() { ConfigurationStore::CreateSchema(); }
  // Damaged files moved aside: "zarnconf.dat.<stamp>".
  int AsideFiles() {
    int files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(data_.root().Under("var/lib/zarn/config"))) {
      const std::string name = entry.path().filename().string();
      // rfind at position 0 is a prefix test. The last good copy shares the prefix and is not
      // counted.
      files += name.rfind("zarnconf.dat.", 0) == 0 && name != "zarnconf.dat.lastgood" ? 1 : 0;
    }
    return files;
  }

  void GarblePageOf(const std::string& table) {
    ASSERT_TRUE(testing::GarbleTablePage(ConfigurationStore::FilePath(), table));
  }

  testing::TempDataFolder data_;
  std::string home_;
  // This member is initialised from data_, so data_ must stay declared above it. The override
  // makes alice, uid 1000, the profile behind %my documents%.
  platform::FakeUserProfiles profiles_{{{"alice", 1000, data_.root().Under("home/alice")}}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
};

TEST_F(ConfigurationStoreTest, MissingFileGetsTheSchemaAndLoadsEmpty) {
  testing::LogCapture log;
  ConfigurationStore store;
  // With no file, the store creates the schema, loads nothing and logs missing tables and a failed
  // open, but no line containing "again".
  EXPECT_TRUE(store.sets().sets.empty());
  EXPECT_TRUE(store.file_system().ListPathsByState(0, -1).empty());
  EXPECT_TRUE(log.Contains("Error: Missing tables in configuration"));
  EXPECT_TRUE(log.Contains("Error: Failed to open ConfigurationStore"));
  EXPECT_FALSE(log.Contains("again"));
  SqlDatabase db;
  db.Open(ConfigurationStore::FilePath());
  for (const char* table : {"sets", "fsitems", "rules", "exclusions", "filesystem"})
    EXPECT_TRUE(db.TableExists(table)) << table;
  EXPECT_TRUE(db.IndexExists("fsitems_set_idx"));
  EXPECT_TRUE(db.IndexExists("rules_set_idx"));
  // Others get no access to the newly created file.
  EXPECT_EQ(std::filesystem::status(ConfigurationStore::FilePath()).permissions() &
                std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST_F(ConfigurationStoreTest, LoadsSetsRulesFoldersAndSelection) {
  MakeSchema();
  // Once loaded, set 3 comes before set 7, and set 3's rules 2 and 5 come in id order. Rule 3 has
  // type 9 and is skipped.
  Exec("INSERT INTO sets(id,name,user,selected) VALUES(7,'second',1,0),(3,'first',0,1)");
  Exec("INSERT INTO rules(id,set_id,include,type,extensions) VALUES"
       "(5,3,1,0,'doc'),(2,3,1,0,'txt'),(3,3,1,9,''),(4,7,0,0,'tmp')");
  // Both spellings of %my documents% expand to alice's Documents folder.
  Exec("INSERT INTO fsitems(id,set_id,include,folder) VALUES"
       "(1,3,1,'%my documents%'),(2,3,0,'%MY DOCUMENTS%\\Old'),(3,7,1,'C:\\srv')");
  Exec("INSERT INTO exclusions(file) VALUES('C:\\x.txt')");
  Exec("INSERT INTO filesystem(state,folder) VALUES(7,'C:\\data')");
  testing::LogCapture log;
  ConfigurationStore store;
  EXPECT_TRUE(log.Lines().empty());
  const BackupSetArray& sets = store.sets().sets;
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].name(), "first");
  EXPECT_TRUE(sets[0].selected());
  EXPECT_FALSE(sets[0].user());
  EXPECT_EQ(sets[1].name(), "second");
  EXPECT_TRUE(sets[1].user());
  ASSERT_EQ(sets[0].rules().size(), 2u);  // type 9 skipped
  EXPECT_EQ(sets[0].rules()[0].names, std::vector<std::string>{"txt"});
  EXPECT_EQ(sets[0].rules()[1].names, std::vector<std::string>{"doc"});
  std::string documents = Win(home_) + "\\Documents";
  EXPECT_EQ(sets[0].folders().GetState(documents + "\\a.txt"), FOLDER_INCLUDED);
  // The excluded Old subfolder overrides the included Documents folder that contains it.
  EXPECT_TRUE(IsExcludedState(sets[0].folders().GetState(documents + "\\Old\\a.txt")));
  EXPECT_EQ(sets[1].folders().GetState("C:\\srv\\x"), FOLDER_INCLUDED);
  EXPECT_EQ(store.sets().exclusions.count("C:\\x.txt"), 1u);
  // A filesystem row with state 7 reads back as included for paths under C:\data.
  EXPECT_EQ(store.file_system().GetState("C:\\data\\y"), FOLDER_INCLUDED);
}

TEST_F(ConfigurationStoreTest, OldRulesTableGainsGroupColumn) {
  MakeSchema();
  Exec("DROP TABLE rules");
  Exec(kOldRules);
  Exec("INSERT INTO sets(id,name) VALUES(1,'s')");
  Exec("INSERT INTO rules(set_id,include,type,extensions) VALUES(1,1,0,'txt')");
  ConfigurationStore store;
  ASSERT_EQ(store.sets().sets.size(), 1u);
  ASSERT_EQ(store.sets().sets[0].rules().size(), 1u);
  EXPECT_EQ(store.sets().sets[0].rules()[0].and_group, 0);
  SqlDatabase db;
  db.Open(ConfigurationStore::FilePath());
  // COUNT of a column skips NULLs, so 1 means the upgrade gave the existing row a group value,
  // which loads as 0.
  EXPECT_EQ(db.QueryInt("SELECT COUNT(and_op_group) FROM rules"), 1);
}

TEST_F(ConfigurationStoreTest, ConcurrentUpgradesKeepTheFile) {
  testing::LogCapture log;
  for (int round = 0; round < 10; ++round) {
    MakeSchema();
    Exec("DROP TABLE rules");
    Exec(kOldRules);
    Exec("INSERT INTO sets(id,name) VALUES(1,'s')");
    Exec("INSERT INTO rules(set_id,include,type,extensions) VALUES(1,1,0,'txt')");
    std::vector<size_t> counts(8);
    // The latch releases all eight threads together, so their stores open and upgrade the same old
    // file at once.
    std::latch start(static_cast<std::ptrdiff_t>(counts.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < counts.size(); ++i) {
      threads.emplace_back([&counts, &start, i] {
        start.arrive_and_wait();
        counts[i] = ConfigurationStore().sets().sets.size();
      });
    }
    for (std::thread& t : threads) t.join();
    // Every thread sees the one set and nothing is logged, so the racing upgrades neither fail nor
    // move the file aside. Ten rounds give the race more chances.
    for (size_t count : counts) ASSERT_EQ(count, 1u) << "round " << round;
  }
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

TEST_F(ConfigurationStoreTest, LockedFileIsNotRecreated) {
  MakeSchema();
  Exec("INSERT INTO sets(id,name) VALUES(1,'kept')");
  {
    testing::HeldDatabase held(ConfigurationStore::FilePath());
    testing::LogCapture log;
    ConfigurationStore store;
    // While the file is held, the store loads nothing and logs a failed open, but never takes the
    // file for one with missing tables.
    EXPECT_TRUE(store.sets().sets.empty());
    EXPECT_TRUE(log.Contains("Error: Failed to open ConfigurationStore"));
    EXPECT_FALSE(log.Contains("Missing tables"));
  }
  ConfigurationStore store;
  // The original row survives the held period, so nothing was recreated.
  ASSERT_EQ(store.sets().sets.size(), 1u);
  EXPECT_EQ(store.sets().sets[0].name(), "kept");
}

TEST_F(ConfigurationStoreTest, FileThatIsNotADatabaseIsMovedAside) {
  testing::WriteFileOrDie(ConfigurationStore::FilePath(), std::string(4096, 'x'));
  testing::LogCapture log;
  ConfigurationStore store;
  // No copy exists yet, so the garbage is only moved aside, as one stamped file, and the store
  // loads empty.
  EXPECT_TRUE(store.sets().sets.empty());
  EXPECT_TRUE(log.Contains("Configuration is not a database"));
  EXPECT_EQ(AsideFiles(), 1);
  EXPECT_FALSE(log.Contains("again"));
}

// The user's sets outlive a damaged file: every whole load keeps a copy, owner and group only,
// and a file that is not a database or has lost its tables gives way to it (kept aside).
TEST_F(ConfigurationStoreTest, DamagedFileIsRestoredFromTheLastGoodCopy) {
  struct Case {
    const char* damage;
    std::string content;
    int aside;
  } cases[] = {{"not a database", std::string(4096, 'x'), 1}, {"emptied", "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    MakeSchema();
    Exec("INSERT INTO sets(id,name,selected) VALUES(1,'Documents',1)");
    Exec("INSERT INTO fsitems(set_id,include,folder) VALUES(1,1,'C:\\docs')");
    // This whole load writes the last good copy, with mode 0660.
    ASSERT_EQ(ConfigurationStore().sets().sets.size(), 1u);
    EXPECT_EQ(std::filesystem::status(ConfigurationStore::LastGoodCopyFilePath()).permissions() &
                  std::filesystem::perms::mask,
              std::filesystem::perms(0660));
    const int aside_before = AsideFiles();

    testing::WriteFileOrDie(ConfigurationStore::FilePath(), c.content);
    testing::LogCapture log;
    ConfigurationStore store;
    ASSERT_EQ(store.sets().sets.size(), 1u);
    EXPECT_EQ(store.sets().sets[0].name(), "Documents");
    EXPECT_EQ(store.sets().sets[0].folders().GetState("C:\\docs\\a.txt"), FOLDER_INCLUDED);
    EXPECT_TRUE(log.Contains("Warning: Restored the configuration from its last good copy "))
        << ::testing::PrintToString(log.Lines());
    EXPECT_FALSE(log.Contains("again"));
    EXPECT_EQ(AsideFiles() - aside_before, c.aside);

    log.Clear();
    // A fresh load logs nothing, so the restore also rewrote the file itself.
    EXPECT_EQ(ConfigurationStore().sets().sets.size(), 1u);  // the file itself is whole again
    EXPECT_TRUE(log.Lines().empty());
  }
}

// A member may put anything under the copy's free name: a link (newer than the file) or a
// folder never passes for a fresh copy, and the next load makes the copy in its place.
TEST_F(ConfigurationStoreTest, WhatAMemberPutUnderTheCopysNameIsReplacedByTheCopy) {
  // The planted link points here, and this file must keep its content.
  const std::string target = data_.root().Under("root-only");
  testing::WriteFileOrDie(target, "secret");
  const std::string copy = ConfigurationStore::LastGoodCopyFilePath();
  for (const char* planted : {"link", "folder"}) {
    SCOPED_TRACE(planted);
    MakeSchema();
    Exec("INSERT INTO sets(id,name,selected) VALUES(1,'Documents',1)");
    // The file as saved a while ago, then something newer under the copy's name.
    std::filesystem::last_write_time(ConfigurationStore::FilePath(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // The file's time is set an hour back first, so whatever is planted next is newer than the
    // file.
    std::filesystem::remove_all(copy);
    if (std::string(planted) == "link") {
      ASSERT_EQ(symlink(target.c_str(), copy.c_str()), 0);
    } else {
      std::filesystem::create_directories(copy + "/inside");
    }
    testing::LogCapture log;
    // The load logs the replacement and leaves a regular file holding the set, while target still
    // reads "secret".
    ASSERT_EQ(ConfigurationStore().sets().sets.size(), 1u);
    EXPECT_TRUE(log.Contains("Warning: Replaced " + Win(copy) + ": "));
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(copy)));
    SqlDatabase db;
    db.Open(copy);
    EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM sets WHERE name='Documents'"), 1);
    EXPECT_EQ(testing::ReadFileOrDie(target), "secret");
    // Empties sets so the next round can insert set 1 again.
    Exec("DELETE FROM sets");
  }
}

// A file that still opens but is damaged inside gives way to the last good copy as well: where a
// set's folders cannot be read, and where only the integrity check sees the damage.
TEST_F(ConfigurationStoreTest, FileDamagedInsideIsRestoredFromTheLastGoodCopy) {
  // The store reads fsitems but not extra, so damage to extra shows only in the integrity check.
  for (const char* table : {"fsitems", "extra"}) {
    SCOPED_TRACE(table);
    MakeSchema();
    Exec("DROP TABLE IF EXISTS extra");
    Exec("CREATE TABLE extra (x TEXT)");
    Exec("INSERT INTO extra(x) VALUES('nothing the store reads')");
    Exec("INSERT INTO sets(id,name,selected) VALUES(1,'Documents',1)");
    Exec("INSERT INTO fsitems(set_id,include,folder) VALUES(1,1,'C:\\docs')");
    ASSERT_EQ(ConfigurationStore().sets().sets.size(), 1u);
    const int aside_before = AsideFiles();

    // Damages one page of the chosen table after a whole load has made the copy.
    GarblePageOf(table);
    testing::LogCapture log;
    ConfigurationStore store;
    ASSERT_EQ(store.sets().sets.size(), 1u);
    EXPECT_EQ(store.sets().sets[0].folders().GetState("C:\\docs\\a.txt"), FOLDER_INCLUDED);
    EXPECT_TRUE(log.Contains("Error: Invalid config database: *** in database main *** "));
    EXPECT_TRUE(log.Contains("Error: Configuration is not a database (damaged), moved it to "));
    EXPECT_TRUE(log.Contains("Warning: Restored the configuration from its last good copy "))
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(AsideFiles() - aside_before, 1);
    // After the restore, Load reports success.
    EXPECT_TRUE(store.Load());

    log.Clear();
    EXPECT_EQ(ConfigurationStore().sets().sets.size(), 1u);
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  }
}

// Without a copy a file damaged inside stays as it is and shows what could be read, but never
// passes for loaded: a backup would take the unread folders for unselected.
TEST_F(ConfigurationStoreTest, FileDamagedInsideWithoutACopyIsNeverLoaded) {
  MakeSchema();
  Exec("INSERT INTO sets(id,name,selected) VALUES(1,'Documents',1)");
  Exec("INSERT INTO fsitems(set_id,include,folder) VALUES(1,1,'C:\\docs')");
  GarblePageOf("fsitems");
  testing::LogCapture log;
  ConfigurationStore store;
  ASSERT_EQ(store.sets().sets.size(), 1u);
  EXPECT_EQ(store.sets().sets[0].name(), "Documents");
  // The set's row is readable, but Load reports failure because its folders were not. Nothing is
  // moved aside, and no copy is made.
  EXPECT_FALSE(store.Load());
  EXPECT_TRUE(log.Contains("Error: Failed to load folders for set \"Documents\""));
  EXPECT_FALSE(log.Contains("Restored"));
  EXPECT_EQ(AsideFiles(), 0);
  EXPECT_FALSE(std::filesystem::exists(ConfigurationStore::LastGoodCopyFilePath()));
}

// Only a file read whole becomes the copy: one whose rules could not be read leaves the copy
// as it was.
TEST_F(ConfigurationStoreTest, PartlyReadFileDoesNotReplaceTheCopy) {
  MakeSchema();
  Exec("INSERT INTO sets(id,name,selected) VALUES(1,'kept',1)");
  // This whole load makes the copy holding "kept".
  ASSERT_EQ(ConfigurationStore().sets().sets.size(), 1u);
  Exec("UPDATE sets SET name='partly read'");
  Exec("DROP TABLE rules");
  // A rules table without the columns the store reads makes loading the rules fail.
  Exec("CREATE TABLE rules (id INTEGER PRIMARY KEY, and_op_group INTEGER)");
  {
    testing::LogCapture log;
    ConfigurationStore store;
    EXPECT_TRUE(log.Contains("Failed to load rules for set"));
  }
  SqlDatabase copy;
  copy.Open(ConfigurationStore::LastGoodCopyFilePath());
  // The copy still holds "kept", not "partly read".
  EXPECT_EQ(copy.QueryInt("SELECT COUNT(*) FROM sets WHERE name='kept'"), 1);
}

TEST_F(ConfigurationStoreTest, RemoveFoldersDeletesRowsInOneGo) {
  MakeSchema();
  Exec("INSERT INTO filesystem(state,folder) VALUES(7,'C:\\a'),(0,'C:\\b'),(7,'C:\\c')");
  {
    FolderStateStore folders;
    // Removing two of the three folders by path leaves only C:\c, and a path with no row still
    // returns true.
    EXPECT_TRUE(folders.RemoveFolders({"C:\\a", "C:\\b"}));
    EXPECT_TRUE(folders.RemoveFolders({"C:\\unknown"}));
  }
  // The rows are read after the folder store's scope has ended.
  SqlDatabase db;
  db.Open(ConfigurationStore::FilePath());
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM filesystem"), 1);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM filesystem WHERE folder='C:\\c'"), 1);
}

}  // namespace
}  // namespace zarn
