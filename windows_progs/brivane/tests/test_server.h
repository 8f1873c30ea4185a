// A loopback server for the transport tests: throwaway certificates made on the fly (RSA 2048,
// SHA-256; one key per test process) and a listener on 127.0.0.1 port 0 whose connections run a
// test-supplied handler on the server's own thread, over TLS or plain TCP.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace zarn::testing {

// The test CA the engine is told to trust, and its PEM text.
X509* TestCa();
std::string TestCaPem();

struct CertOptions {
  std::string common_name = "localhost";
  long not_before_s = -3600;  // relative to now
  long not_after_s = 86400;
  bool unknown_ca = false;    // signed by a CA the engine does not trust
};
// A server context presenting a certificate made to the options. Owned by the caller.
SSL_CTX* MakeServerContext(const CertOptions& options);

// One accepted connection as the handler sees it. Blocking, with 5 s time limits.
class TestConnection {
 public:
  TestConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Reads until the text ends with terminator (or the peer closes); returns what was read.
  std::string ReadUntil(const std::string& terminator);
  void Write(const std::string& bytes);
  // Ends TLS with a close notification (TLS only), then closes the socket.
  void CloseOrderly();
  // Closes the TCP socket without a TLS close notification.
  void CloseAbruptly();
  bool closed() const { return fd_ < 0; }

 private:
  int fd_;
  SSL* ssl_;
};

class TestServer {
 public:
  using Handler = std::function<void(TestConnection&)>;
  // context null: plain TCP. accept false: listen only, never accept (a black hole that has
  // completed the TCP handshake through the backlog).
  TestServer(SSL_CTX* context, Handler handler, bool accept = true);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Run();
  SSL_CTX* context_;
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace zarn::testing
