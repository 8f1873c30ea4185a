// The engine's client stream to the service's servers: a TCP stream offered as blocking calls
// built from non-blocking ones and bounded 10 ms waits, so every network call notices a stop
// request of its worker within about 10 ms and gives up on a silent peer after about 30 s.
// SslSocket (ssl_socket.h) offers the same calls over TLS.
//
// Calls never throw; each reports through its result and last_error(). Error numbers in log
// lines and last_error() are the system's errno values (see platform/tcp_stream.h), except
// SOCKET_ERROR_INVALID_STATE after a call in the wrong state and, for SslSocket, SSL error codes.
// A stream belongs to one thread at a time. Not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp_stream.h"

namespace zarn {

// Would-block waits one call tolerates, 10 ms each (about 30 s).
inline constexpr int SOCKET_WAIT_POLLS = 3000;
inline constexpr int64_t SOCKET_WAIT_MS = 10;
// On an injected clock, how long a blocked send watches the stream for room before it sleeps a
// wait out on that clock.
inline constexpr int kSendReadyWaitMs = 1;

// A call made in a state that does not allow it (the number Winsock gives WSAEINVAL).
inline constexpr int32_t SOCKET_ERROR_INVALID_STATE = 10022;

enum SocketState : int32_t {
  SOCKET_STATE_NEW = 0,
  SOCKET_STATE_CONNECTED = 1,
  SOCKET_STATE_CLOSED = 2,
  SOCKET_STATE_FAILED = 3,         // connecting, or the TCP or session set-up failed
  SOCKET_STATE_CERT_REJECTED = 4,  // certificate rejected, or no trusted CA bundle
};

// RecvNonBlocking results.
enum RecvPoll : int { RECV_DATA = 0, RECV_NOTHING = 1, RECV_ERROR = 2 };

class Socket {
 public:
  Socket() = default;
  // Closes the stream when it is connected.
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves host (IPv4) and connects to its first address. Allowed in states new and closed.
  // The connect itself waits in 10 ms slices with the stop test between them and gives up after
  // SOCKET_WAIT_POLLS slices. Failure leaves state 3 with the socket closed.
  virtual bool Connect(const std::string& host, int port);
  // Sends all length bytes. Fails on an error, on a stop request, or after SOCKET_WAIT_POLLS
  // waits in a row without progress (any progress restarts the count).
  virtual bool Send(const void* bytes, size_t length);
  // Receives what is available, up to *size bytes, waiting for the first byte. True with *size =
  // count received. False with *size = 0 when the peer closed, an error occurred, a stop was
  // requested or nothing arrived within SOCKET_WAIT_POLLS waits.
  virtual bool Recv(void* buffer, size_t* size);
  // One receive without waiting: RECV_DATA (*size = count), RECV_NOTHING (*size = 0; nothing
  // available, or the peer closed) or RECV_ERROR.
  virtual int RecvNonBlocking(void* buffer, size_t* size);
  // Shuts down the sending side and closes. Only in state connected; then state closed.
  virtual void Close();
  // Waits up to ms for bytes to arrive. On the real clock it waits on the stream and returns
  // true as soon as something arrives or the time is up (bytes may be there: receive to see);
  // on an injected clock it sleeps the time out there and returns false, as it does at once on
  // a stop request.
  bool WaitForInput(int64_t ms);

  int32_t state() const { return state_; }
  int32_t last_error() const { return last_error_; }

 protected:
  // Resolve and TCP connect, leaving the stream non-blocking (steps shared with SslSocket).
  bool ConnectTcp(const std::string& host, int port);
  // TCP connect again to the address already resolved (used by the TLS handshake's retry).
  bool ReconnectTcp();
  // Closes the TCP stream without any state check.
  void CloseTcp();
  // One 10 ms wait with the stop test first: false when a stop is requested.
  static bool WaitOnce();
  // A wait while the stream has no room to send: wakes as soon as room appears, else lasts one
  // SOCKET_WAIT_MS (on an injected clock: watches kSendReadyWaitMs, then one WaitOnce). False
  // when a stop is requested.
  bool WaitToSend();
  // A wait while nothing has arrived: on the real clock it wakes as soon as bytes arrive (within
  // SOCKET_WAIT_MS), else one WaitOnce. False when a stop is requested.
  bool WaitToReceive();

  int32_t state_ = SOCKET_STATE_NEW;
  int32_t last_error_ = 0;
  std::unique_ptr<platform::TcpStream> stream_;
  std::vector<platform::Ipv4Endpoint> addresses_;
};

}  // namespace zarn
