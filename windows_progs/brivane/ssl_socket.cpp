/*
 * Runs OpenSSL TLS client sessions over the engine's non-blocking TcpStream. A custom BIO method
 * forwards the library's reads and writes to the stream through a Link that SslSocket owns,
 * turning would-block into retry flags and recording errno, end of stream and bytes moved. One
 * process-wide SSL_CTX lives in ContextState under a mutex; it is built from the compiled-in or
 * overridden PEM bundle plus an installed one, and each session takes it under that mutex.
 * SslSocket::Connect runs Socket::Connect, CreateSession, the handshake loop, the verification
 * check and CheckCertificate; Send and Recv repeat SSL_write and SSL_read with the base-class
 * waits, restarting their budget whenever Link.moved shows progress.
 */
#include "brivane/ssl_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <mutex>

#include "brivane/trusted_ca_bundle.h"
#include "core/log.h"
#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {
namespace {

using platform::TcpStream;

// Read or changed only with mutex held. status starts at SSL_CONTEXT_ALLOC_FAILED, which
// SslContextStatus reports until a context is built; bundle_override replaces TrustedCaBundle()
// whenever bundle_overridden is set, so an empty override still counts.
struct ContextState {
  std::mutex mutex;
  SSL_CTX* context = nullptr;
  int status = SSL_CONTEXT_ALLOC_FAILED;
  bool bundle_overridden = false;
  std::string bundle_override;
};

ContextState& Ctx() {
  static ContextState* state = new ContextState();  // never destroyed: streams may outlive main
  return *state;
}

// ---- BIO over the platform TCP stream ----

int BioWrite(BIO* bio, const char* data, int length) {
  // The Link comes from BIO_set_data in CreateSession. Retry flags are cleared first so a
  // would-block from an earlier call is not reported again; a closed stream is reported as a
  // retry, leaving SslSocket's wait budget to end it, while a real error keeps its errno in
  // link->error for the SSL_ERROR_SYSCALL branches.
  auto* link = static_cast<SslSocket::Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (link == nullptr || link->stream == nullptr || length < 0) return -1;
  size_t moved = 0;
  int error = 0;
  switch (link->stream->Send(data, static_cast<size_t>(length), &moved, &error)) {
    case TcpStream::Io::kDone:
      // Counting moved bytes lets Send and Recv see that a record is progressing even when
      // SSL_write or SSL_read still reports want-read or want-write.
      link->moved += moved;
      return static_cast<int>(moved);
    case TcpStream::Io::kWouldBlock:
    case TcpStream::Io::kClosed:
      BIO_set_retry_write(bio);
      return -1;
    case TcpStream::Io::kError:
      break;
  }
  link->error = error;
  return -1;
}

int BioRead(BIO* bio, char* data, int length) {
  auto* link = static_cast<SslSocket::Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (link == nullptr || link->stream == nullptr || length < 0) return -1;
  size_t moved = 0;
  int error = 0;
  switch (link->stream->Recv(data, static_cast<size_t>(length), &moved, &error)) {
    case TcpStream::Io::kDone:
      link->moved += moved;
      return static_cast<int>(moved);
    case TcpStream::Io::kClosed:
      // Returning 0 without a retry flag ends the read; eof is what BioCtrl answers for
      // BIO_CTRL_EOF.
      link->eof = true;
      return 0;
    case TcpStream::Io::kWouldBlock:
      BIO_set_retry_read(bio);
      return -1;
    case TcpStream::Io::kError:
      break;
  }
  link->error = error;
  return -1;
}

int BioPuts(BIO* bio, const char* text) {
  size_t length = std::char_traits<char>::length(text);
  // Lengths beyond INT_MAX are cut to INT_MAX, so a longer string is written only in part.
  return BioWrite(bio, text, length > INT_MAX ? INT_MAX : static_cast<int>(length));
}

// The library tells a peer's end of stream from a failure by asking BIO_CTRL_EOF.
long BioCtrl(BIO* bio, int command, long, void*) {
  // Flush succeeds at once because this BIO buffers nothing; every other control answers 0.
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) {
    auto* link = static_cast<SslSocket::Link*>(BIO_get_data(bio));
    return link != nullptr && link->eof ? 1 : 0;
  }
  return 0;
}

int BioCreate(BIO* bio) {
  // Marks the BIO ready; its data pointer stays null until CreateSession sets the Link, and the
  // read and write hooks return -1 meanwhile.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* TcpBioMethod() {
  // Built once through the static local's initialisation; a failed BIO_meth_new leaves null, which
  // CreateSession checks.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zarn tcp stream");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_puts(m, BioPuts);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// ---- trust ----

// Adds every certificate of a PEM text to the store. False when the text holds anything that
// is not a readable certificate.
bool AddPemCertificates(X509_STORE* store, std::string_view pem, int* count) {
  // An empty text adds nothing and still succeeds, so an empty bundle is allowed; the count
  // decides later whether anything is trusted.
  if (pem.empty()) return true;
  if (pem.size() > INT_MAX) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  ERR_clear_error();
  bool ok = true;
  for (;;) {
    // Reads until PEM_read_bio_X509 fails, and only the PEM no-start-line reason counts as a clean
    // end. Each certificate is freed after adding because the store keeps its own reference; a
    // refused add fails the whole text, but later certificates are still added.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      unsigned long e = ERR_peek_last_error();
      // Running out of certificates is the normal end of the text.
      if (!(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) ok = false;
      break;
    }
    if (X509_STORE_add_cert(store, cert) == 1) ++*count;
    else ok = false;
    X509_free(cert);
  }
  // Removes the expected no-start-line error so it cannot leak into a later SSL_get_error or
  // LogErrorQueue.
  ERR_clear_error();
  BIO_free(bio);
  return ok;
}

bool LoadTrustedCertificates(SSL_CTX* context, const ContextState& state) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // Example: the compiled-in bundle is empty and no installed bundle exists: count stays 0 and the
  // context is refused (status 4). Malformed text in either bundle fails even when other
  // certificates loaded. An unreadable installed bundle is logged only when a reason is given, and
  // does not fail the load.
  int count = 0;
  std::string_view built_in =
      state.bundle_overridden ? std::string_view(state.bundle_override) : TrustedCaBundle();
  if (!AddPemCertificates(store, built_in, &count)) return false;
  std::string installed;
  std::string reason;
  if (platform::ReadInstalledCaBundle(&installed, &reason)) {
    if (!AddPemCertificates(store, installed, &count)) return false;
  } else if (!reason.empty()) {
    LogError("Ignoring installed CA bundle: %s", reason.c_str());
  }
  return count > 0;
}

void InitContextLocked(ContextState& state) {
  // An existing context is kept, so only SetTrustedCaBundle, which clears it first, causes a
  // rebuild.
  if (state.context != nullptr) return;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    LogError("Failed to allocate SSL context");
    state.status = SSL_CONTEXT_ALLOC_FAILED;
    return;
  }
  // The handshake completes and the verification result is checked afterwards, so that a
  // rejected certificate is reported with its reason.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // On failure the context is freed and state.context stays null, so the constructor and
  // CreateSession map status 4 to SOCKET_STATE_CERT_REJECTED.
  if (!LoadTrustedCertificates(context, state)) {
    LogError("Failed to load trusted SSL certificates");
    SSL_CTX_free(context);
    state.status = SSL_CONTEXT_NO_TRUSTED_CERTS;
    return;
  }
  state.context = context;
  state.status = SSL_CONTEXT_READY;
}

// The certificate's date as stored ("YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ").
std::string StoredTime(const ASN1_TIME* time) {
  if (time == nullptr) return std::string();
  // The stored text is not NUL-terminated, so its length bounds the copy; it is logged raw,
  // without parsing.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                     static_cast<size_t>(ASN1_STRING_length(time)));
}

std::string ComputerDate() {
  // Local time of the current clock, as month/day/year and hours:minutes, logged beside the
  // certificate date so a wrong computer clock shows.
  time_t now = static_cast<time_t>(platform::CurrentClock().NowUnix());
  struct tm local{};
  localtime_r(&now, &local);
  char text[64];
  strftime(text, sizeof(text), "%m/%d/%Y %H:%M", &local);
  return text;
}

void LogErrorQueue() {
  unsigned long e;
  // Drains the whole error queue, one log line per entry, leaving it empty for the next call.
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    LogError("Failed to connect SSL session (error queue): %lu, %s", e, text);
  }
}

}  // namespace

bool InitNetwork() {
  // Loads the error strings so ERR_error_string_n gives readable log text; the result is always
  // true, and callers must ask SslContextStatus.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  InitSslContext();
  return true;
}

void InitSslContext() {
  ContextState& state = Ctx();
  std::lock_guard<std::mutex> lock(state.mutex);
  InitContextLocked(state);
}

int SslContextStatus() {
  ContextState& state = Ctx();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.status;
}

void SetTrustedCaBundle(const std::string& pem) {
  ContextState& state = Ctx();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.bundle_overridden = true;
  state.bundle_override = pem;
  if (state.context != nullptr) SSL_CTX_free(state.context);  // sessions hold their own reference
  state.context = nullptr;
  // Rebuilt under the same lock, so no session creation sees a half-replaced context; when the new
  // bundle trusts nothing, the context stays null with status 4.
  InitContextLocked(state);
}

SslSocket::SslSocket() {
  ContextState& state = Ctx();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Decided once, at construction: a context built later does not clear state 3 or 4, because
  // Socket::Connect accepts only new or closed.
  if (state.context == nullptr) {
    state_ = state.status == SSL_CONTEXT_NO_TRUSTED_CERTS ? SOCKET_STATE_CERT_REJECTED
                                                          : SOCKET_STATE_FAILED;
  }
}

SslSocket::~SslSocket() {
  // The base destructor then shuts down and closes the TCP stream.
  FreeSession(state_ == SOCKET_STATE_CONNECTED);
}

bool SslSocket::CreateSession() {
  SSL_CTX* context = nullptr;
  {
    ContextState& state = Ctx();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The pointer is read and SSL_new takes its own reference under the lock, so
    // SetTrustedCaBundle cannot free the context between the two.
    context = state.context;
    if (context == nullptr) {
      // state_ is still connected here (set by Socket::Connect), so the base Close closes the TCP
      // stream before the state is overwritten.
      Socket::Close();
      state_ = state.status == SSL_CONTEXT_NO_TRUSTED_CERTS ? SOCKET_STATE_CERT_REJECTED
                                                            : SOCKET_STATE_FAILED;
      return false;
    }
    ssl_ = SSL_new(context);
  }
  if (ssl_ == nullptr) {
    Socket::Close();
    state_ = SOCKET_STATE_FAILED;
    return false;
  }
  // Reset for each session and pointed at the current stream_, so after a redial the BIO never
  // reaches the old stream; error, moved and eof start from zero.
  link_ = Link{stream_.get(), 0, 0, false};
  BIO* bio = TcpBioMethod() != nullptr ? BIO_new(TcpBioMethod()) : nullptr;
  if (bio == nullptr) {
    LogError("Failed to attach SSL context to connection: %d", SSL_get_error(ssl_, 0));
    FreeSession(false);
    Socket::Close();
    state_ = SOCKET_STATE_FAILED;
    return false;
  }
  BIO_set_data(bio, &link_);
  // One BIO serves both directions; the session owns it from here and frees it in SSL_free.
  SSL_set_bio(ssl_, bio, bio);
  // A restore arrives as a stream of records: take what the stream holds in one read rather
  // than a header and a body per record.
  SSL_set_read_ahead(ssl_, 1);
  return true;
}

void SslSocket::FreeSession(bool notify_peer) {
  if (ssl_ == nullptr) return;
  // One non-blocking attempt: a peer that has stopped reading must not hold up a close (a
  // blocking close notification could wait for minutes behind a full send buffer).
  if (notify_peer && stream_ && !broken_) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ssl_ = nullptr;
  // Cleared so the next session starts unmarked.
  broken_ = false;
}

bool SslSocket::IsWouldBlock(int ssl_error) const {
  // The BIO reports would-block as a retry, so a system error here is a real one.
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

bool SslSocket::Connect(const std::string& host, int port) {
  if (!Socket::Connect(host, port)) return false;
  if (!CreateSession()) return false;
  // SNI for servers that host several names; not sent for address literals.
  if (host.find_first_not_of("0123456789.") != std::string::npos)
    SSL_set_tlsext_host_name(ssl_, host.c_str());

  // Clearing the queue makes SSL_get_error and the SYSCALL branch judge only this handshake's
  // errors. waits is one budget shared by want-read and want-write slices and blind retries:
  // SOCKET_WAIT_POLLS in all.
  ERR_clear_error();
  int waits = 0;
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int code = SSL_get_error(ssl_, rc);
    if (IsWouldBlock(code)) {
      // Handshake waits are plain 10 ms slices, without waking on stream readiness.
      if (waits >= SOCKET_WAIT_POLLS || !WaitOnce()) {
        FreeSession(false);
        Close();
        return false;
      }
      ++waits;
      continue;
    }
    if (code == SSL_ERROR_SYSCALL) {
      bool queued = ERR_peek_error() != 0;
      // A queued library error or an errno from the BIO is a real failure: the queue is logged and
      // last_error_ takes the errno.
      if (queued || link_.error != 0) {
        LogErrorQueue();
        LogError("Failed to connect SSL session (SSL_connect, WSAGetLastError): %d,%d", rc,
                 link_.error);
        last_error_ = link_.error;
        FreeSession(false);
        Close();
        return false;
      }
      // The peer dropped the connection without a cause: start over on a fresh connection.
      if (ThreadShouldStop() || waits >= SOCKET_WAIT_POLLS) {
        FreeSession(false);
        Close();
        return false;
      }
      LogWarning("Blind retry");
      // The failed session is freed first, the TCP stream is redialled to the address already
      // resolved, and a new session is bound to it with SNI set again, since that setting belonged
      // to the freed session.
      FreeSession(false);
      if (!ReconnectTcp()) {
        Close();
        return false;
      }
      // On failure CreateSession has already closed the stream and set the state.
      if (!CreateSession()) return false;
      if (host.find_first_not_of("0123456789.") != std::string::npos)
        SSL_set_tlsext_host_name(ssl_, host.c_str());
      // One slice of pause before the retry, counted against the same budget.
      platform::CurrentClock().SleepMs(SOCKET_WAIT_MS);
      ++waits;
      continue;
    }
    LogError("Failed to connect SSL session (SSL_connect, SSL_get_error): %d,%d", rc, code);
    // Any other library failure keeps its SSL error code; Close leaves state 2.
    last_error_ = code;
    ERR_clear_error();
    FreeSession(false);
    Close();
    return false;
  }

  // SSL_VERIFY_NONE let the handshake finish, so the chain result is read only here; any value
  // other than X509_V_OK rejects.
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    LogError("SSL certificate verification failed: %ld: %s", verify,
             X509_verify_cert_error_string(verify));
    if (verify == X509_V_ERR_CERT_NOT_YET_VALID || verify == X509_V_ERR_CERT_HAS_EXPIRED) {
      X509* cert = SSL_get1_peer_certificate(ssl_);
      if (cert != nullptr) {
        bool not_before = verify == X509_V_ERR_CERT_NOT_YET_VALID;
        std::string stored = StoredTime(not_before ? X509_get0_notBefore(cert)
                                                   : X509_get0_notAfter(cert));
        LogError(not_before ? "Cert notBefore date: %s; Computer's date: %s"
                            : "Cert notAfter date: %s; Computer's date: %s",
                 stored.c_str(), ComputerDate().c_str());
        X509_free(cert);
      }
    }
    last_error_ = static_cast<int32_t>(verify);
    // The session itself is sound, so the peer gets a close notification; state 4 is set after
    // Close, which would otherwise leave state closed.
    FreeSession(true);
    Close();
    state_ = SOCKET_STATE_CERT_REJECTED;
    return false;
  }
  if (!CheckCertificate(host)) {
    FreeSession(true);
    Close();
    state_ = SOCKET_STATE_CERT_REJECTED;
    return false;
  }
  state_ = SOCKET_STATE_CONNECTED;
  return true;
}

bool SslSocket::CheckCertificate(const std::string& host) {
  // Every common-name entry must match, not just one: a subject with two common names where one
  // differs is rejected. The certificate reference is released on every path.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  X509_NAME* subject = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
  if (subject == nullptr) {
    LogError("Unable to retrieve common name from server certificate.");
    X509_free(cert);
    return false;
  }
  bool ok = true;
  int found = 0;
  for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
       index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
    ++found;
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates utf8, freed below; a negative length means the conversion
    // failed and counts as a mismatch.
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    // Exact bytes: an embedded NUL or any difference in case is a different name.
    if (length < 0 || static_cast<size_t>(length) != host.size() ||
        host.compare(0, host.size(), reinterpret_cast<const char*>(utf8),
                     static_cast<size_t>(length)) != 0) {
      ok = false;
    }
    OPENSSL_free(utf8);
  }
  // A subject without any common name is rejected, with the whole subject logged when it can be
  // printed.
  if (found == 0) {
    char* line = X509_NAME_oneline(subject, nullptr, 0);
    if (line != nullptr) {
      LogError("Unable to retrieve common name from server certificate.  Subject name is "
               "'''%s'''.  Hostname is %s.", line, host.c_str());
      OPENSSL_free(line);
    } else {
      LogError("Unable to retrieve common name from server certificate.  Unknown subject name.  "
               "Hostname is %s.", host.c_str());
    }
    ok = false;
  }
  X509_free(cert);
  return ok;
}

bool SslSocket::Send(const void* bytes, size_t length) {
  if (state_ != SOCKET_STATE_CONNECTED || ssl_ == nullptr) {
    LogError("Invalid socket state for send: %d", state_);
    last_error_ = SOCKET_ERROR_INVALID_STATE;
    return false;
  }
  const auto* p = static_cast<const char*>(bytes);
  int waits = 0;
  // moved holds link_.moved at the last progress. Example: 3 GB is offered as INT_MAX bytes first,
  // and the rest once SSL_write reports that chunk written.
  uint64_t moved = link_.moved;
  while (length > 0) {
    int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    ERR_clear_error();
    int rc = SSL_write(ssl_, p, chunk);
    if (rc > 0) {
      p += rc;
      length -= static_cast<size_t>(rc);
      waits = 0;
      moved = link_.moved;
      continue;
    }
    int code = SSL_get_error(ssl_, rc);
    if (!IsWouldBlock(code)) {
      // SSL_ERROR_SSL and SSL_ERROR_SYSCALL mark the session broken so Close skips the close
      // notification; for SYSCALL the BIO's errno is the number logged, otherwise the SSL code.
      broken_ = code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL;
      last_error_ = code == SSL_ERROR_SYSCALL ? link_.error : code;
      LogError("Network send failed: %d", last_error_);
      return false;
    }
    if (link_.moved != moved) {  // part of the record went out: the link is slow, not silent
      moved = link_.moved;
      waits = 0;
    }
    if (waits >= SOCKET_WAIT_POLLS) return false;
    // Only a record that waits for room in the TCP stream can wake on it.
    if (!(code == SSL_ERROR_WANT_WRITE ? WaitToSend() : WaitOnce())) return false;
    ++waits;
  }
  return true;
}

bool SslSocket::Recv(void* buffer, size_t* size) {
  size_t capacity = *size;
  *size = 0;
  if (state_ != SOCKET_STATE_CONNECTED || ssl_ == nullptr) {
    LogError("Invalid socket state for recv: %d", state_);
    last_error_ = SOCKET_ERROR_INVALID_STATE;
    return false;
  }
  // Capacities beyond INT_MAX are cut to INT_MAX, so one call fills at most that much of the
  // buffer.
  int chunk = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  uint64_t moved = link_.moved;
  for (int waits = 0;;) {
    ERR_clear_error();
    int rc = SSL_read(ssl_, buffer, chunk);
    if (rc > 0) {
      *size = static_cast<size_t>(rc);
      return true;
    }
    int code = SSL_get_error(ssl_, rc);
    if (IsWouldBlock(code)) {
      if (link_.moved != moved) {
        moved = link_.moved;
        waits = 0;
      }
      if (waits >= SOCKET_WAIT_POLLS) return false;
      // A read may need to write first: want-write waits for send room, want-read waits for input.
      if (!(code == SSL_ERROR_WANT_WRITE ? WaitToSend() : WaitToReceive())) return false;
      ++waits;
      continue;
    }
    // The peer's close notification: true with *size still 0, the orderly end.
    if (code == SSL_ERROR_ZERO_RETURN) return true;
    broken_ = code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL;
    last_error_ = code == SSL_ERROR_SYSCALL ? link_.error : code;
    LogError("Network recv failed: %d", last_error_);
    return false;
  }
}

int SslSocket::RecvNonBlocking(void* buffer, size_t* size) {
  size_t capacity = *size;
  *size = 0;
  if (state_ != SOCKET_STATE_CONNECTED || ssl_ == nullptr) {
    LogError("Invalid socket state for recv: %d", state_);
    last_error_ = SOCKET_ERROR_INVALID_STATE;
    return RECV_ERROR;
  }
  ERR_clear_error();
  int rc = SSL_read(ssl_, buffer, capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity));
  if (rc > 0) {
    *size = static_cast<size_t>(rc);
    return RECV_DATA;
  }
  int code = SSL_get_error(ssl_, rc);
  // Would-block and the peer's orderly close both give RECV_NOTHING; every other code gives
  // RECV_ERROR.
  if (IsWouldBlock(code) || code == SSL_ERROR_ZERO_RETURN) return RECV_NOTHING;
  broken_ = code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL;
  last_error_ = code == SSL_ERROR_SYSCALL ? link_.error : code;
  LogError("Network recv failed: %d", last_error_);
  return RECV_ERROR;
}

void SslSocket::Close() {
  // The close notification goes out only while connected and not broken; Socket::Close then checks
  // the state and closes the TCP stream.
  FreeSession(state_ == SOCKET_STATE_CONNECTED);
  Socket::Close();
}

}  // namespace zarn
