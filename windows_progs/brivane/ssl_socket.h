// The engine's TLS client stream, and the process-wide TLS client context it runs on.
//
// Trust: the context trusts exactly the certificates of the CA bundle, read from memory (never
// through a temporary file): the bundle compiled into the engine (trusted_ca_bundle.h; may be
// empty) plus, when present, the bundle the install step writes to the Windows folder
// ("zarnca.pem", root-owned; see platform::ReadInstalledCaBundle). A connect succeeds only when
// the server's chain verifies against them and every common-name entry of the server
// certificate's subject equals the dialled host name byte for byte (case matters).
//
// Only the peer's TLS close notification is an orderly end. A peer that ends the TCP stream
// without one has cut the stream short: receives fail ("Network recv failed"), so a dropped
// connection is never mistaken for "nothing has arrived yet" nor a cut-off reply for a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "brivane/socket.h"

typedef struct ssl_st SSL;

namespace zarn {

// Context status values.
inline constexpr int SSL_CONTEXT_READY = 0;
inline constexpr int SSL_CONTEXT_ALLOC_FAILED = 3;
inline constexpr int SSL_CONTEXT_NO_TRUSTED_CERTS = 4;

// Initialises the TLS library and the context. Called once at engine start, before any worker
// thread opens a stream. Returns true (the context status tells whether TLS is usable).
bool InitNetwork();
// Creates the process-wide context when there is none: TLS_client_method at the default security
// level. Logs "Failed to allocate SSL context" (status 3) or "Failed to load trusted SSL
// certificates" (status 4, no context) on failure.
void InitSslContext();
// Status of the last InitSslContext: SSL_CONTEXT_READY, _ALLOC_FAILED or _NO_TRUSTED_CERTS;
// SSL_CONTEXT_ALLOC_FAILED also while no context was ever created.
int SslContextStatus();
// Replaces the compiled-in bundle with pem (PEM certificates; may be empty) and builds the
// context afresh. For tests and tools; never while streams are connecting.
void SetTrustedCaBundle(const std::string& pem);

class SslSocket : public Socket {
 public:
  // Starts in state 3 when there is no context and state 4 when the trusted certificates could
  // not be loaded, so that Connect then fails at once without touching the network.
  SslSocket();
  // Frees the session as Close does.
  ~SslSocket() override;

  // TCP connect, TLS handshake (one SOCKET_WAIT_POLLS budget for all its waits), chain
  // verification and host-name check. Ends in state 1 on success; 3 when the TCP connect or the
  // session set-up failed; 2 when the handshake failed; 4 when the certificate was rejected.
  bool Connect(const std::string& host, int port) override;
  bool Send(const void* bytes, size_t length) override;
  // As Socket::Recv, but the peer's orderly TLS close gives true with *size = 0; an end of the
  // TCP stream without it fails.
  bool Recv(void* buffer, size_t* size) override;
  // RECV_NOTHING also after the peer's orderly TLS close; RECV_ERROR when the TCP stream ended
  // without one.
  int RecvNonBlocking(void* buffer, size_t* size) override;
  // Sends the close notification when the link can take it at once, frees the session, then
  // closes the TCP stream.
  void Close() override;

  // Shared with the BIO that carries the session over the TCP stream.
  struct Link {
    platform::TcpStream* stream = nullptr;
    int error = 0;         // errno of the last failed TCP call
    uint64_t moved = 0;    // bytes moved either way, so waits restart on progress
    bool eof = false;      // the peer ended the TCP stream
  };

 private:
  bool CreateSession();
  void FreeSession(bool notify_peer);
  bool CheckCertificate(const std::string& host);
  // Classifies a failed SSL_read/SSL_write: true when it is a would-block.
  bool IsWouldBlock(int ssl_error) const;

  SSL* ssl_ = nullptr;
  bool broken_ = false;  // a fatal error ended the session: no close notification is sent
  Link link_;
};

}  // namespace zarn
