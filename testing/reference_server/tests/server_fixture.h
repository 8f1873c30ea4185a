// Starts a reference server in-process on loopback ports chosen by the system, with its data,
// certificates and script in a fresh temporary folder, and speaks the protocol by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/reference_server.h"
#include "test_client.h"

namespace zarn::refserver::testing {

inline constexpr char kUser[] = "alice@example.com";
inline constexpr char kPassword[] = "secret";
inline constexpr char kMachine[] = "machine-1";

struct FileToSend {
  std::string path;
  std::string content;       // the encoded content (whole file or patch)
  VersionRecord version;     // digest and stored size are filled in from the content
};

struct BackupOutcome {
  std::string first_line;               // "backuptime N" or an "error" line
  std::vector<std::string> requested;   // digests the server asked for
  std::vector<std::string> acks;
  std::string done_reply;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // (Re)starts the server with the current options_.
  void StartServer();
  std::string CaFile() const { return dir_ + "/certs/ca.pem"; }
  std::unique_ptr<TestClient> Connect(int port, int timeout_ms = 5000);
  std::unique_ptr<TestClient> ConnectData() { return Connect(server_->data_port()); }
  std::string Credentials(const std::string& machine = kMachine) const;
  // One web GET; returns the body (empty when the reply is not HTTP).
  std::string WebGet(const std::string& target, int port = 0);
  void RegisterMachine(const std::string& machine = kMachine);
  void WriteScript(const std::string& text);

  // One "backup" command on `client` with the files given, uploading every requested content.
  BackupOutcome Backup(TestClient& client, std::vector<FileToSend> files,
                       const std::string& user_text = "USERS|alice");
  // One "restore" command; returns path -> (timestamp, content) of the files sent.
  std::map<std::string, std::pair<std::string, std::string>> Restore(
      TestClient& client, const std::vector<std::pair<uint32_t, std::string>>& items,
      int* keepalives = nullptr);

  std::string dir_;
  ServerOptions options_;
  std::unique_ptr<ReferenceServer> server_;
  std::atomic<int64_t> now_{1700000000};
};

FileToSend WholeFile(const std::string& path, const std::string& content, uint32_t modified);
FileToSend Patch(const std::string& path, const std::string& patch, int64_t new_size, uint32_t modified);
FileToSend Deletion(const std::string& path, uint32_t when);
std::string ChangeListText(const std::string& user_text, const std::vector<FileToSend>& files);
std::string Compress(const std::string& text);

}  // namespace zarn::refserver::testing
