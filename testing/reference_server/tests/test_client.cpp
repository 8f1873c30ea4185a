/*
 * Implements the TestClient declared in test_client.h. Every read goes through Fill, which appends
 * what one recv or SSL_read returns to buffer_; ReadLine, ReadExact, ReadToEnd and PeerClosed take
 * bytes from that buffer first. Connect must be called before anything else, and once TLS is set
 * up every read and write goes through ssl_.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/x509.h>

namespace zarn::refserver::testing {

TestClient::~TestClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool TestClient::Connect(int port, const std::string& ca_file, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Splits milliseconds into seconds and microseconds: 5500 ms gives {5, 500000}.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // An empty CA file leaves the stream plain TCP with ssl_ null.
  if (ca_file.empty()) return true;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
    return false;
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) return false;
  // No verify mode is set, so a bad chain does not fail SSL_connect; the result is kept for the
  // tests to check.
  verify_result_ = SSL_get_verify_result(ssl_);
  return true;
}

std::string TestClient::PeerCommonName() const {
  if (ssl_ == nullptr) return "";
  // The get1 call takes a reference, which X509_free releases below.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return "";
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  X509_free(cert);
  return name;
}

bool TestClient::Send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A partial write only advances done; MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
    long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                             : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TestClient::Fill() {
  char chunk[16384];
  long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    // A clean close (n == 0) clears timed_out_.
    timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> TestClient::ReadLine() {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      // Removes the newline with the line, which is returned without it.
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!Fill()) return std::nullopt;
  }
}

std::optional<std::string> TestClient::ReadExact(size_t size) {
  while (buffer_.size() < size) {
    if (!Fill()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return out;
}

std::string TestClient::ReadToEnd() {
  while (Fill()) {
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

// If Fill succeeds, the bytes it read stay buffered for the next read.
bool TestClient::PeerClosed() { return buffer_.empty() && !Fill(); }

}  // namespace zarn::refserver::testing
