/*
 * Tests that ResetPersonalKeyState sets every file_states row to state 0, empties both change
 * tables, and leaves both database files with owner and group read and write permissions only. It
 * also checks that the reset fails and logs when another connection holds the change database in
 * an exclusive transaction.
 */
#include "brivane_configuration/model/personal_key_reset.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/change_database.h"
#include "core/file_state_db.h"
#include "core/log.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Returns the single integer the query yields, read through a new connection to the given file.
int Count(const std::string& path, const std::string& query) {
  SqlDatabase db;
  db.Open(path);
  return db.QueryInt(query);
}

TEST(PersonalKeyResetTest, EveryFileGoesWholeAndNoChangeIsLeft) {
  testing::TempDataFolder data;
  {
    ScopedLogSuppressor quiet;  // the new state database is reported as invalid first
    ASSERT_TRUE(OpenStateDatabase());
  }
  FileStateDb states;
  ASSERT_TRUE(states.SetState("C:\\a", FILE_STATE_TRACKED));
  // The two files start in different states, so the count of 2 below shows both were reset.
  ASSERT_TRUE(states.SetState("C:\\b", FILE_STATE_PENDING));
  {
    ChangeDatabase writer;
    writer.Open();
    // One file with one operation, so the zero counts below show both tables were emptied.
    writer.AddOp(writer.AddFile({"\\Device\\HarddiskVolume1", "\\a"}), CHANGE_OP_WRITE, 1, 0, 10);
    writer.Commit();
  }
  EXPECT_TRUE(ResetPersonalKeyState());
  EXPECT_EQ(Count(StateDatabasePath(), "SELECT COUNT(*) FROM file_states WHERE state=0"), 2);
  EXPECT_EQ(Count(ChangeDatabasePath(), "SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(Count(ChangeDatabasePath(), "SELECT COUNT(*) FROM ops"), 0);
  const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::group_write;
  EXPECT_EQ(fs::status(StateDatabasePath()).permissions() & fs::perms::mask, shared);
  EXPECT_EQ(fs::status(ChangeDatabasePath()).permissions() & fs::perms::mask, shared);

  // A database the engine holds: the reset waits its time-out and says it failed.
  SqlDatabase holder;
  holder.Open(ChangeDatabasePath());
  // The exclusive transaction keeps the reset from clearing the change database.
  holder.Execute("BEGIN EXCLUSIVE");
  platform::FakeClock clock;
  platform::ScopedClockOverride use(clock);
  testing::LogCapture log;
  EXPECT_FALSE(ResetPersonalKeyState());
  EXPECT_TRUE(log.Contains("Failed to clear file changes database (5: "));
  // Releases the lock before the holder goes out of scope.
  holder.Execute("COMMIT");
}

}  // namespace
}  // namespace zarn
