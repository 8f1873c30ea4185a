/*
 * SetUp creates the engine databases, starts the reference server rig with fixed time, installs
 * the paced clock and then connects. TearDown drops the connection and the rig's server pointer
 * before the rig itself.
 */
#include "data_server_fixture.h"

#include "brivane/backup_commands.h"
#include "core/result_codes.h"
#include "engine_support/backup_run_rig.h"

namespace zarn::testing {

void DataServerTest::SetUp() {
  ASSERT_TRUE(CreateEngineDatabases());
  rig_ = std::make_unique<ReferenceServerRig>(root_.Under("refserver"), /*fixed_time=*/true);
  std::string error;
  ASSERT_TRUE(rig_->Start(&error)) << error;
  server_ = &rig_->server();
  clock_override_ = std::make_unique<platform::ScopedClockOverride>(clock_);
  connection_ = rig_->Connect();
}

void DataServerTest::TearDown() {
  connection_.reset();
  server_ = nullptr;
  rig_.reset();
  clock_override_.reset();
}

std::string DataServerTest::ServerHash() {
  // This is a separate connection without keep-alive, so the fixture's own connection_ is not
  // used.
  std::unique_ptr<ServerConnection> fresh = rig_->Connect(/*keep_alive=*/false);
  std::string hash;
  EXPECT_EQ(GetManifestHash(*fresh, kTestUser, kTestPassword, kTestMachine, &hash), RESULT_OK);
  return hash;
}

}  // namespace zarn::testing
