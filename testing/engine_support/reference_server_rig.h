// The reference server over TLS on loopback, with the test account and its machine registered;
// the server's certificate authority becomes the engine's trusted bundle. For tests and
// benchmarks that run the engine's data and web commands against a live peer in this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brivane/server_connection.h"
#include "server/reference_server.h"

namespace zarn::testing {

inline constexpr char kTestUser[] = "alice@example.com";
inline constexpr char kTestPassword[] = "secret";
inline constexpr char kTestMachine[] = "machine-1";
inline constexpr int64_t kServerTime = 1700000000;

class ReferenceServerRig {
 public:
  // folder: POSIX folder for the server's store, certificates and failure script.
  // fixed_time: the server stamps every backup kServerTime instead of the system time.
  // The server logs its requests only when ZARN_REFSERVER_TEST_LOG is set (to standard error).
  ReferenceServerRig(const std::string& folder, bool fixed_time);
  ~ReferenceServerRig();
  ReferenceServerRig(const ReferenceServerRig&) = delete;
  ReferenceServerRig& operator=(const ReferenceServerRig&) = delete;

  // Starts the server, adds the account, trusts its certificates and registers the machine.
  // SIGPIPE is ignored from here on, as the service does. False with *error set on failure.
  bool Start(std::string* error);

  // Stops the server and starts a new one on the same store with options() as they are now
  // (new ports; the account and machine are kept in the store).
  bool Restart(std::string* error);

  refserver::ReferenceServer& server() { return *server_; }
  refserver::ServerOptions& options() { return options_; }

  // A connection to the data and web listeners (not yet connected).
  std::unique_ptr<ServerConnection> Connect(bool keep_alive = true) const;
  // Makes such connections; it stays valid after the rig is gone (it holds only the ports).
  std::function<std::unique_ptr<ServerConnection>()> ConnectionFactory() const;

  // Replaces the server's failure script at once (written aside, then renamed).
  void WriteScript(const std::string& text);

 private:
  refserver::ServerOptions options_;
  std::unique_ptr<refserver::ReferenceServer> server_;
  int script_serial_ = 0;
};

}  // namespace zarn::testing
