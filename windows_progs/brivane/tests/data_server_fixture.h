// A reference data server over TLS on loopback for the backup-command and sender tests, a
// ServerConnection to it with a registered machine, and prepared files made from contents.
// Time runs on a paced fake clock: every sleep advances it by the time asked for and really
// waits 0.5 ms, so retries and time-outs cost little while a live peer keeps pace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brivane/prepared_file.h"
#include "brivane/server_connection.h"
#include "platform/clock.h"
#include "server/reference_server.h"
#include "support/temp_data_folder.h"

namespace zarn::testing {

inline constexpr char kTestUser[] = "alice@example.com";
inline constexpr char kTestPassword[] = "secret";
inline constexpr char kTestMachine[] = "machine-1";
inline constexpr int64_t kServerTime = 1700000000;

class PacedClock : public platform::Clock {
 public:
  int64_t NowUnix() override { return fake_.NowUnix(); }
  int64_t NowUnixMs() override { return fake_.NowUnixMs(); }
  int64_t TickMs() override { return fake_.TickMs(); }
  void SleepMs(int64_t ms) override;
  int64_t TotalSleptMs() const { return fake_.TotalSleptMs(); }

 private:
  platform::FakeClock fake_;
};

class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the server's failure script.
  void WriteScript(const std::string& text);
  // Encodes content (whole, unenciphered) into twelve fragment files.
  PreparedFile MakeFile(const std::string& path, const std::string& content,
                        uint32_t modified = 1600000000);
  bool FragmentsExist(const PreparedFile& file) const;
  // The server's own view of the manifest hash, over a fresh connection.
  std::string ServerHash();

  TempDataFolder data_folder_;
  const TempRoot& root_ = data_folder_.root();
  PacedClock clock_;
  std::unique_ptr<platform::ScopedClockOverride> clock_override_;
  std::unique_ptr<refserver::ReferenceServer> server_;
  refserver::ServerOptions options_;
  std::unique_ptr<ServerConnection> connection_;
  int script_serial_ = 0;
  int file_serial_ = 0;
};

}  // namespace zarn::testing
