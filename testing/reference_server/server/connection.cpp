/*
 * Wraps one accepted TCP socket, with an optional TLS session, and serves reads from buffer_,
 * which Fill refills. ReadLine, ReadExact, ReadSome and ReadUntil take bytes from start_ onward
 * and read the socket only when the buffer lacks what they need. Once a read fails or the peer
 * closes, closed_ is set and every later Fill fails. Writes go straight to the socket or the
 * session. Close, Abort and Interrupt shut the socket down, and the destructor frees the session
 * and closes the descriptor.
 */
#include "server/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zarn::refserver {

SSL_CTX* NewServerContext(const std::string& cert_dir, const std::string& kind, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    if (error != nullptr) *error = "cannot allocate the TLS context";
    return nullptr;
  }
  const std::string cert = cert_dir + "/" + kind + ".pem", key = cert_dir + "/" + kind + "-key.pem";
  if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    if (error != nullptr) *error = "cannot load " + cert;
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // Uploads arrive as a stream of records: read what is there at once, not a record at a time.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// peer_ stays "?" when getpeername fails, and only IPv4 addresses are formatted. A null ctx gives
// a plain TCP connection.
Connection::Connection(int fd, SSL_CTX* ctx) : fd_(fd), peer_("?") {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    peer_ = std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
  }
  int one = 1;
  // Disables Nagle's algorithm so that small replies go out without waiting to be coalesced.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (ctx != nullptr) {
    ssl_ = SSL_new(ctx);
    if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
  }
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::Handshake() {
  if (ssl_ == nullptr) return true;
  ERR_clear_error();
  return SSL_accept(ssl_) == 1;
}

bool Connection::WriteAll(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    long n;
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so each call writes at most 1 MiB.
      n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20)));
    } else {
      // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
      n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// For a 10-byte input with piece 4, sends 4, 4 and 2 bytes, pausing 15 ms after each, so the peer
// tends to see them in separate reads.
bool Connection::WriteSplit(std::string_view bytes, size_t piece) {
  if (piece == 0) piece = 1;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    if (!WriteAll(bytes.substr(i, piece))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  return true;
}

long Connection::RawRead(char* data, size_t size) {
  if (ssl_ != nullptr) {
    int n = SSL_read(ssl_, data, static_cast<int>(size));
    // 0 only on a clean TLS close, and -1 for every other failure, matching recv's convention.
    return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  for (;;) {
    long n = ::recv(fd_, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool Connection::Fill() {
  if (closed_) return false;
  // Once everything buffered has been consumed, the buffer restarts empty instead of growing.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  char chunk[65536];
  long n = RawRead(chunk, sizeof chunk);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Connection::ReadLine(size_t max) {
  for (;;) {
    size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      // A complete line longer than max fails. The '\n' is never part of the result.
      if (end - start_ > max) return std::nullopt;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = end + 1;
      return line;
    }
    if (Buffered() > max || !Fill()) return std::nullopt;
  }
}

std::optional<std::string> Connection::ReadExact(size_t size) {
  while (Buffered() < size) {
    if (!Fill()) return std::nullopt;
  }
  std::string out = buffer_.substr(start_, size);
  start_ += size;
  // Consumed bytes are erased only once start_ passes 64 KiB, so that many small reads do not each
  // shift the buffer.
  if (start_ > 65536) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return out;
}

// The view points into buffer_ and is valid only until the next call that fills or trims it.
std::optional<std::string_view> Connection::ReadSome(size_t max) {
  if (Buffered() == 0 && !Fill()) return std::nullopt;
  const size_t length = std::min(max, Buffered());
  const std::string_view out(buffer_.data() + start_, length);
  start_ += length;
  return out;
}

// The result includes the terminator. max limits only how much may be buffered while the
// terminator is still unseen.
std::optional<std::string> Connection::ReadUntil(std::string_view terminator, size_t max) {
  for (;;) {
    size_t end = buffer_.find(terminator, start_);
    if (end != std::string::npos) {
      size_t length = end + terminator.size() - start_;
      std::string out = buffer_.substr(start_, length);
      start_ += length;
      return out;
    }
    if (Buffered() > max || !Fill()) return std::nullopt;
  }
}

bool Connection::HasPendingInput() {
  if (Buffered() > 0) return true;
  // With read-ahead the socket may be drained into records not yet decrypted: they count too.
  if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) return true;
  // A zero timeout makes the check return at once.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Connection::WaitForClose() {
  char chunk[4096];
  while (!closed_) {
    long n = RawRead(chunk, sizeof chunk);
    if (n <= 0) closed_ = true;
  }
}

void Connection::Close() {
  // close_notify is sent only while the connection is still open. Abort skips it, and Interrupt
  // leaves closed_ to be set by the read that then fails.
  if (ssl_ != nullptr && !closed_) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

void Connection::Abort() {
  ::shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

void Connection::Interrupt() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace zarn::refserver
