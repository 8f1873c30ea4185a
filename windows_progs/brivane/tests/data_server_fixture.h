// A reference data server over TLS on loopback for the backup-command and sender tests, a
// ServerConnection to it with a registered machine, and prepared files made from contents.
// Time runs on a paced fake clock (see engine_support/paced_clock.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brivane/prepared_file.h"
#include "brivane/server_connection.h"
#include "engine_support/paced_clock.h"
#include "engine_support/prepared_file_maker.h"
#include "engine_support/reference_server_rig.h"
#include "platform/clock.h"
#include "support/temp_data_folder.h"

namespace zarn::testing {

class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the server's failure script.
  void WriteScript(const std::string& text) { rig_->WriteScript(text); }
  // Encodes content (whole, unenciphered) into twelve fragment files.
  PreparedFile MakeFile(const std::string& path, const std::string& content,
                        uint32_t modified = 1600000000) {
    return MakePreparedFile(path, content, modified);
  }
  // The server's own view of the manifest hash, over a fresh connection.
  std::string ServerHash();

  TempDataFolder data_folder_;
  const TempRoot& root_ = data_folder_.root();
  PacedClock clock_;
  std::unique_ptr<platform::ScopedClockOverride> clock_override_;
  std::unique_ptr<ReferenceServerRig> rig_;
  refserver::ReferenceServer* server_ = nullptr;  // the rig's
  std::unique_ptr<ServerConnection> connection_;
};

}  // namespace zarn::testing
