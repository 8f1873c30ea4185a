#include "brivane/restore_ledger.h"

#include <gtest/gtest.h>

#include <fstream>

#include "brivane/restore_intake.h"
#include "core/result_codes.h"
#include "core/state_database.h"
#include "platform/system_root.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// Whatever follows the file's first page (the tables' own pages) overwritten: the file still
// opens, and reading a table finds it malformed.
void DamagePages(const std::string& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  ASSERT_GT(size, 4096);
  file.seekp(4096);
  file << std::string(static_cast<size_t>(size - 4096), '\xA5');
  ASSERT_TRUE(file.good());
}

TEST(RestoreLedgerTest, ARecordFoundDamagedIsSetAsideAndRequestsAreTakenAgain) {
  testing::TempDataFolder data;
  testing::LogCapture log;
  ASSERT_TRUE(OpenStateDatabase());
  const std::string path = platform::EngineRecordFolder() + "/restores.dat";
  RestoreRequest request;
  request.items.emplace_back("C:\\a.txt", "C:\\restored\\a.txt", 8, false, 0, 1, 0);
  int64_t pending = 0;
  ASSERT_EQ(AcceptRestoreRequest(request, 0, &pending), RESULT_OK);

  // Read first: the request it held is refused, never left waiting.
  DamagePages(path);
  std::optional<platform::UserIdentity> requester;
  EXPECT_EQ(CheckTakenRequest(pending, request.items, "", "", &requester),
            TakenRequestCheck::kRefuse);
  EXPECT_TRUE(log.Contains("Restore record is not a database"));

  // Written first: the new request is taken.
  DamagePages(path);
  log.Clear();
  int64_t next = 0;
  EXPECT_EQ(AcceptRestoreRequest(request, 0, &next), RESULT_OK);
  EXPECT_TRUE(log.Contains("Restore record is not a database"));
  EXPECT_EQ(CheckTakenRequest(next, request.items, "", "", &requester),
            TakenRequestCheck::kCarryOut);
}

}  // namespace
}  // namespace zarn
