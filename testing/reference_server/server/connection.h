// One accepted connection, plain TCP or TLS, with blocking calls and a buffered reader for the
// line protocol. Owned by the thread serving the connection; `Interrupt` may be called from
// any thread to make pending calls fail (server stop).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::refserver {

// Creates the server context presenting <dir>/<kind>.pem; null (with `error`) on failure.
SSL_CTX* NewServerContext(const std::string& cert_dir, const std::string& kind, std::string* error);

class Connection {
 public:
  // Takes ownership of `fd`; `ctx` null means plain TCP.
  Connection(int fd, SSL_CTX* ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the TLS handshake (nothing for plain TCP). False when it fails.
  bool Handshake();
  bool WriteAll(std::string_view bytes);
  // Sends `bytes` in pieces of `piece` bytes with a pause between them, so that the peer
  // receives them in separate reads.
  bool WriteSplit(std::string_view bytes, size_t piece);

  // Line reader. ReadLine returns the line without "\n"; nullopt on close, error, or a line
  // longer than `max`.
  std::optional<std::string> ReadLine(size_t max = 65536);
  std::optional<std::string> ReadExact(size_t size);
  // Up to `max` bytes of what has arrived, receiving first when nothing has; valid until the
  // next call. nullopt on close or error. Reads large bodies without holding them.
  std::optional<std::string_view> ReadSome(size_t max);
  // Reads until `terminator` has arrived (included in the result) or `max` bytes.
  std::optional<std::string> ReadUntil(std::string_view terminator, size_t max);
  // Bytes already received and not yet consumed.
  size_t Buffered() const { return buffer_.size() - start_; }
  // Non-blocking check for received data (including buffered).
  bool HasPendingInput();
  // Waits until the peer closes or the connection is interrupted (silent peer).
  void WaitForClose();

  // Orderly end: TLS close notification, then close.
  void Close();
  // Abrupt end: close the socket without a TLS close notification.
  void Abort();
  void Interrupt();
  int fd() const { return fd_; }
  // The peer's address as "a.b.c.d:port", taken when the connection was accepted.
  const std::string& Peer() const { return peer_; }

 private:
  bool Fill();
  long RawRead(char* data, size_t size);

  int fd_;
  std::string peer_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  size_t start_ = 0;
  bool closed_ = false;
};

}  // namespace zarn::refserver
