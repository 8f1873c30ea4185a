// TCP client streams for the engine's server connections: IPv4 name resolution, a connect that
// can be abandoned, and non-blocking send and receive that report "would block" instead of
// waiting. The engine builds its own bounded waits on top (see brivane/socket.h).
//
// Error numbers are the system's errno values (ECONNREFUSED, ETIMEDOUT, ...). Where the engine's
// log lines speak of a "Winsock error" they print these numbers. Writes never raise SIGPIPE.
// A TcpStream belongs to one thread at a time; the free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn::platform {

// Returns true when a wait should end early. An empty function never stops.
using NetStopTest = std::function<bool()>;

// Send and receive buffer size given to every stream.
inline constexpr int kTcpBufferSize = 65536;

// One resolved IPv4 address and port, in network byte order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// Resolves host (a name or dotted quad) and port for IPv4 stream sockets. True with at least one
// endpoint in *out; false with *error set to the resolver's failure (EAI_* values are reported
// as their negative numbers, as getaddrinfo returns them).
bool ResolveIpv4(const std::string& host, int port, std::vector<Ipv4Endpoint>* out, int* error);

class TcpStream {
 public:
  enum class Io {
    kDone,        // *transferred > 0 bytes moved
    kWouldBlock,  // nothing can move now; try again later
    kClosed,      // receive only: the peer has closed its sending side, nothing left to read
    kError,       // *error holds the errno value
  };

  TcpStream() = default;
  virtual ~TcpStream() = default;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // One send of at most size bytes; never waits while the stream is non-blocking.
  virtual Io Send(const void* data, size_t size, size_t* transferred, int* error) = 0;
  // One receive of at most size bytes; never waits while the stream is non-blocking.
  virtual Io Recv(void* data, size_t size, size_t* transferred, int* error) = 0;
  // Waits up to timeout_ms for room to send; true when there is room (or the stream failed, so
  // that the next Send reports it). The default never waits and says no.
  virtual bool WaitWritable(int timeout_ms) {
    (void)timeout_ms;
    return false;
  }
  // Waits up to timeout_ms for bytes to receive (or the peer's end, or a failure, which the next
  // Recv reports). True when the stream could wait on its socket, whatever ended the wait; the
  // default cannot and says false at once, leaving the pacing to the caller.
  virtual bool WaitReadable(int timeout_ms) {
    (void)timeout_ms;
    return false;
  }
  // Switches between non-blocking (the state after Connect) and blocking mode.
  virtual bool SetBlocking(bool blocking, int* error) = 0;
  // Shuts down the sending side (the peer then reads end of stream). Failures are ignored.
  virtual void ShutdownSend() = 0;
  // Closes the socket (idempotent); later calls fail with EBADF.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

// Creates a TCP socket and connects it to endpoint without blocking the caller for more than
// wait_ms_slice at a time: between slices the stop test runs, and after max_slices slices the
// connect gives up (ETIMEDOUT). A stop gives ECANCELED. On success the stream is non-blocking
// with kTcpBufferSize send and receive buffers; on failure the socket is closed, null is
// returned, *error is set and *creation_failed (when given) tells whether the socket could not even
// be created.
std::unique_ptr<TcpStream> ConnectTcp(const Ipv4Endpoint& endpoint, const NetStopTest& stop,
                                      int wait_ms_slice, int max_slices, int* error,
                                      bool* creation_failed = nullptr);

// Reads the CA bundle that the install step leaves in the Windows folder ("zarnca.pem"). Only a
// regular file owned by root (or by the running user) that neither group nor others may write is
// trusted. True with its bytes in *pem; false when it is missing, refused or unreadable (a
// refused or unreadable file is logged by the caller, with the reason in *reason).
bool ReadInstalledCaBundle(std::string* pem, std::string* reason);

// The POSIX path of that bundle (WindowsFolder() + "/zarnca.pem").
std::string InstalledCaBundlePath();

}  // namespace zarn::platform
