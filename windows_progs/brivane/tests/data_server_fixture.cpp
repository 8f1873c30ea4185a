#include "data_server_fixture.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brivane/backup_commands.h"
#include "brivane/ssl_socket.h"
#include "core/change_database.h"
#include "core/erasure_coder.h"
#include "core/log.h"
#include "core/result_codes.h"
#include "core/sha0.h"
#include "core/state_database.h"
#include "platform/windows_path.h"

namespace zarn::testing {

void PacedClock::SleepMs(int64_t ms) {
  fake_.SleepMs(ms);
  std::this_thread::sleep_for(std::chrono::microseconds(500));
}

void DataServerTest::SetUp() {
  std::signal(SIGPIPE, SIG_IGN);
  {
    ScopedLogSuppressor quiet;  // the first check reports the new file as invalid
    ASSERT_TRUE(OpenStateDatabase());
    ChangeDatabase changes;  // creates the schema
    changes.Open();
    changes.Commit();
  }
  std::string dir = root_.Under("refserver");
  std::filesystem::create_directories(dir);
  options_.data_dir = dir + "/data";
  options_.cert_dir = dir + "/certs";
  options_.script_path = dir + "/script.txt";
  options_.now = [] { return kServerTime; };
  options_.log = std::getenv("ZARN_REFSERVER_TEST_LOG") != nullptr ? stderr : nullptr;
  server_ = std::make_unique<refserver::ReferenceServer>(options_);
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  ASSERT_TRUE(server_->store().AddAccount(kTestUser, kTestPassword, -1, 2));
  SetTrustedCaBundle(ReadFileOrDie(options_.cert_dir + "/ca.pem"));
  clock_override_ = std::make_unique<platform::ScopedClockOverride>(clock_);
  connection_ = std::make_unique<ServerConnection>("localhost", server_->data_port(), true,
                                                   "localhost", server_->web_port(), true, true);
  int64_t quota = 0;
  int encryption = 0;
  ASSERT_EQ(connection_->GetMachineInfo(kTestUser, kTestPassword, kTestMachine, "box", &quota,
                                        &encryption),
            RESULT_OK);
}

void DataServerTest::TearDown() {
  connection_.reset();
  server_.reset();
  clock_override_.reset();
}

void DataServerTest::WriteScript(const std::string& text) {
  std::string temp = options_.script_path + "." + std::to_string(++script_serial_);
  std::ofstream(temp) << text;
  std::filesystem::rename(temp, options_.script_path);
}

PreparedFile DataServerTest::MakeFile(const std::string& path, const std::string& content,
                                      uint32_t modified) {
  std::string folder = root_.Under("var/lib/zarn/tmp");
  std::filesystem::create_directories(folder);
  std::string base = folder + "/zarn" + std::to_string(++file_serial_) + ".tmp";
  WriteFileOrDie(base, "");
  std::ofstream out[kFragmentCount];
  for (int i = 0; i < kFragmentCount; ++i) {
    out[i].open(base + "." + std::to_string(i), std::ios::binary);
  }
  DispersalSetupPtr setup = dispersal_setup_new(9, 3, 4608);
  DispersalPieces pieces;
  for (size_t at = 0; at < content.size(); at += 4608) {
    size_t length = std::min<size_t>(4608, content.size() - at);
    dispersal_encode(*setup, reinterpret_cast<const uint8_t*>(content.data()) + at, length,
                     pieces);
    for (int i = 0; i < kFragmentCount; ++i) {
      out[i].write(reinterpret_cast<const char*>(pieces.piece(i)),
                   static_cast<std::streamsize>(pieces.piece_length()));
    }
  }
  Sha0::Digest digest = Sha0::Of(content.data(), content.size());
  char hex[41];
  for (size_t i = 0; i < digest.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  PreparedFile file;
  file.read_time = 1;
  file.path = path;
  file.temp_base = *platform::ToWindowsPath(base);
  file.digest = hex;
  int64_t size = static_cast<int64_t>(content.size());
  file.version = FileVersion(0, modified, modified - 100, size, -1, hex, size, 0x20);
  return file;
}

bool DataServerTest::FragmentsExist(const PreparedFile& file) const {
  return std::filesystem::exists(*platform::ToPosixPath(FragmentFileName(file.temp_base, 0)));
}

std::string DataServerTest::ServerHash() {
  ServerConnection fresh("localhost", server_->data_port(), true, "localhost",
                         server_->web_port(), true, false);
  std::string hash;
  EXPECT_EQ(GetManifestHash(fresh, kTestUser, kTestPassword, kTestMachine, &hash), RESULT_OK);
  return hash;
}

}  // namespace zarn::testing
