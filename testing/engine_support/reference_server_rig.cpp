/*
 * Owns one reference server built from options_. Start and Restart both read options_, so changes
 * made through options() take effect at the next Restart. Start must run before Connect or
 * ConnectionFactory, because both read the live server's ports.
 */
#include "engine_support/reference_server_rig.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "brivane/ssl_socket.h"
#include "core/result_codes.h"

namespace zarn::testing {

ReferenceServerRig::ReferenceServerRig(const std::string& folder, bool fixed_time) {
  options_.data_dir = folder + "/data";
  options_.cert_dir = folder + "/certs";
  options_.script_path = folder + "/script.txt";
  if (fixed_time) options_.now = [] { return kServerTime; };
  options_.log = std::getenv("ZARN_REFSERVER_TEST_LOG") != nullptr ? stderr : nullptr;
}

ReferenceServerRig::~ReferenceServerRig() = default;

bool ReferenceServerRig::Start(std::string* error) {
  // With SIGPIPE ignored, writing to a socket whose peer has closed returns an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::create_directories(std::filesystem::path(options_.data_dir).parent_path());
  server_ = std::make_unique<refserver::ReferenceServer>(options_);
  if (!server_->Start(error)) return false;
  if (!server_->store().AddAccount(kTestUser, kTestPassword, -1, 2)) {
    *error = "cannot add the test account";
    return false;
  }
  std::ifstream ca(options_.cert_dir + "/ca.pem", std::ios::binary);
  // If the CA file cannot be opened, the stream yields nothing and the bundle is set empty.
  SetTrustedCaBundle(std::string(std::istreambuf_iterator<char>(ca), {}));
  int64_t quota = 0;
  int encryption = 0;
  // The machine is registered by asking for its info over a fresh connection; the quota and
  // encryption it returns are dropped.
  const int32_t result =
      Connect()->GetMachineInfo(kTestUser, kTestPassword, kTestMachine, "box", &quota, &encryption);
  if (result != RESULT_OK) {
    *error = "cannot register the test machine: " + std::to_string(result);
    return false;
  }
  return true;
}

bool ReferenceServerRig::Restart(std::string* error) {
  // The old server is destroyed first, before the new one is built on the same store.
  server_.reset();
  server_ = std::make_unique<refserver::ReferenceServer>(options_);
  return server_->Start(error);
}

std::unique_ptr<ServerConnection> ReferenceServerRig::Connect(bool keep_alive) const {
  return std::make_unique<ServerConnection>("localhost", server_->data_port(), true, "localhost",
                                            server_->web_port(), true, keep_alive);
}

std::function<std::unique_ptr<ServerConnection>()> ReferenceServerRig::ConnectionFactory() const {
  // The ports are copied now, so a factory made before a Restart keeps the old ports.
  const int data_port = server_->data_port();
  const int web_port = server_->web_port();
  return [data_port, web_port] {
    return std::make_unique<ServerConnection>("localhost", data_port, true, "localhost",
                                              web_port, true, true);
  };
}

void ReferenceServerRig::WriteScript(const std::string& text) {
  // Each write uses a new aside name. The temporary stream closes at the end of its statement,
  // before the rename, and the rename replaces the script in one step, so the server reads either
  // the old script or the new one.
  const std::string temp = options_.script_path + "." + std::to_string(++script_serial_);
  std::ofstream(temp) << text;
  std::filesystem::rename(temp, options_.script_path);
}

}  // namespace zarn::testing
