// A tiny blocking client for the server tests: plain TCP or TLS verified against the test CA.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <string_view>

namespace zarn::refserver::testing {

class TestClient {
 public:
  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:port. With a CA file the stream is TLS, the chain is checked against
  // it and the verification result is kept (the handshake completes either way).
  bool Connect(int port, const std::string& ca_file, int timeout_ms = 5000);
  long verify_result() const { return verify_result_; }
  std::string PeerCommonName() const;

  bool Send(std::string_view bytes);
  std::optional<std::string> ReadLine();
  std::optional<std::string> ReadExact(size_t size);
  // Everything until the peer closes (or a read fails).
  std::string ReadToEnd();
  // True when the peer closed (or failed) before sending anything more.
  bool PeerClosed();
  // True when the last failed read ran into the receive time-out (the peer stayed silent).
  bool timed_out() const { return timed_out_; }

 private:
  bool Fill();
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  long verify_result_ = -1;
  std::string buffer_;
  bool timed_out_ = false;
};

}  // namespace zarn::refserver::testing
