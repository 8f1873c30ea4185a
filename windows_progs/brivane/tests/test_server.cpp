#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

namespace zarn::testing {
namespace {

// The server side writes with plain write(); a client that has gone must not kill the test.
const bool kIgnoreSigpipe = [] {
  // Ignoring SIGPIPE for the whole process makes a write to a departed peer fail with an error
  // return rather than end the process; the TLS path writes through the socket and relies on this.
  // The initializer runs during static initialisation, before main.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Making an RSA key is the slow part, and ctest runs every test in a process of its own: the key
// is kept in the build folder (ZARN_BUILD_DIR) and shared by every run of the test binary.
EVP_PKEY* LoadCachedKey(const std::string& path) {
  // Null when the cache file cannot be opened or does not hold a PEM private key; TestKey then
  // generates a new key.
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (in == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return key;
}

void StoreCachedKey(const std::string& path, EVP_PKEY* key) {
  // The key is written under a per-process temporary name and renamed over path, so a test process
  // running at the same time never reads a half-written PEM. If the write or the rename fails, the
  // temporary is removed and the cache stays as it was.
  std::string temp = path + "." + std::to_string(::getpid());
  BIO* out = BIO_new_file(temp.c_str(), "w");
  if (out == nullptr) return;
  bool ok = PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(out);
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) std::remove(temp.c_str());
}

EVP_PKEY* TestKey() {
  // The lambda runs once per process (thread-safe function-local static) and the key is never
  // freed. Without ZARN_BUILD_DIR the path is empty, so nothing is cached and each process
  // generates its own 2048-bit key. Failure aborts, since no certificate can be made without a
  // key.
  static EVP_PKEY* key = [] {
    const char* build = std::getenv("ZARN_BUILD_DIR");
    std::string path = build ? std::string(build) + "/engine_tests_rsa2048.pem" : std::string();
    EVP_PKEY* k = path.empty() ? nullptr : LoadCachedKey(path);
    if (k == nullptr) {
      k = EVP_RSA_gen(2048);
      if (k == nullptr) std::abort();
      if (!path.empty()) StoreCachedKey(path, k);
    }
    return k;
  }();
  return key;
}

// The context names issuer and subject, so extensions that refer to the issuer resolve. -1 appends
// the extension, and X509_add_ext stores a copy, so the local one is freed. A value that does not
// parse aborts.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed CA.
X509* MakeCert(const std::string& cn, X509* issuer, long not_before_s, long not_after_s) {
  // The atomic counter gives each certificate in the process its own serial, starting at 1.
  // Version 2 means X.509 v3. The validity bounds are seconds relative to now: -86400 and 86400 *
  // 30 run from one day ago to thirty days ahead. The subject key and the signing key are the same
  // TestKey for every certificate, so a leaf verifies against either CA's public key.
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after_s);
  X509_set_pubkey(cert, TestKey());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Zarn tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the subject name doubles as the issuer, which makes a self-signed CA with
  // CA:TRUE and keyCertSign. A leaf takes its issuer's subject name and CA:FALSE.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  if (issuer == nullptr) {
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuer, NID_basic_constraints, "CA:FALSE");
  }
  if (X509_sign(cert, TestKey(), EVP_sha256()) <= 0) std::abort();
  return cert;
}

X509* OtherCa() {
  // A second CA with its own name, signed with the same key, for the unknown_ca option.
  static X509* ca = MakeCert("Zarn Other Test CA", nullptr, -86400, 86400 * 30);
  return ca;
}

}  // namespace

X509* TestCa() {
  // Made once per process and valid from one day ago to thirty days ahead.
  static X509* ca = MakeCert("Zarn Test CA", nullptr, -86400, 86400 * 30);
  return ca;
}

std::string TestCaPem() {
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string
  // before BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, TestCa());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

SSL_CTX* MakeServerContext(const CertOptions& options) {
  // The context takes its own reference when SSL_CTX_use_certificate is called, so the leaf is
  // freed here. The caller owns the returned context.
  X509* cert = MakeCert(options.common_name, options.unknown_ca ? OtherCa() : TestCa(),
                        options.not_before_s, options.not_after_s);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context, cert);
  SSL_CTX_use_PrivateKey(context, TestKey());
  X509_free(cert);
  return context;
}

std::string TestConnection::ReadUntil(const std::string& terminator) {
  std::string data;
  char buffer[4096];
  // Stops when the collected text ends with terminator, when a read returns 0 or less (EOF, error,
  // or the 5 s receive limit set in Run), or when the connection is closed. The check comes before
  // each read, so an empty terminator returns at once with nothing read. Bytes that arrived after
  // the terminator in the same read stay in the result.
  while (fd_ >= 0) {
    if (data.size() >= terminator.size() &&
        data.compare(data.size() - terminator.size(), terminator.size(), terminator) == 0) {
      break;
    }
    int n = ssl_ ? SSL_read(ssl_, buffer, sizeof(buffer))
                 : static_cast<int>(::recv(fd_, buffer, sizeof(buffer), 0));
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

void TestConnection::Write(const std::string& bytes) {
  if (fd_ < 0) return;
  // The plain path passes MSG_NOSIGNAL itself; the TLS path relies on the process-wide SIGPIPE
  // setting.
  if (ssl_) {
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  } else {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

void TestConnection::CloseOrderly() {
  if (fd_ < 0) return;
  // SSL_shutdown sends the close notification. The SSL object is not freed here, because Run frees
  // it after the handler returns. With fd_ at -1, later calls do nothing and closed() reads true.
  if (ssl_) SSL_shutdown(ssl_);
  ::close(fd_);
  fd_ = -1;
}

void TestConnection::CloseAbruptly() {
  // No close notification, so the client sees the TLS stream cut short. Run's later CloseOrderly
  // then finds fd_ at -1 and does nothing.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

TestServer::TestServer(SSL_CTX* context, Handler handler, bool accept)
    : context_(context), handler_(std::move(handler)) {
  // Port 0 lets the kernel choose a free port, which getsockname reads back. With accept false,
  // clients can still complete the TCP handshake into the backlog of 16 but are never served. If
  // bind or listen fails, the test fails, port_ stays 0 and no thread starts.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  socklen_t length = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The thread starts last, after port_ is known and the socket is listening.
  if (accept) thread_ = std::thread([this] { Run(); });
}

TestServer::~TestServer() {
  // Run sees stop_ at its next 20 ms poll timeout, or after the handler in progress returns. The
  // listener is closed only after the join, so Run never polls a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TestServer::Run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    // connections_ counts every accepted socket, including ones whose TLS handshake then fails.
    // The 5 s send and receive limits keep a silent client from holding the server thread for
    // long.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    SSL* ssl = nullptr;
    if (context_ != nullptr) {
      ssl = SSL_new(context_);
      SSL_set_fd(ssl, fd);
      // When the handshake fails (a client that rejects the certificate, for example), the
      // connection is dropped without running the handler.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
    }
    // The handler runs on this thread, so connections are served one at a time. Whatever the
    // handler left open is closed orderly before the SSL object is freed.
    TestConnection connection(fd, ssl);
    if (handler_) handler_(connection);
    connection.CloseOrderly();
    if (ssl) SSL_free(ssl);
  }
}

}  // namespace zarn::testing
