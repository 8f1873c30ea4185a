/*
 * Gives the engine IPv4 client sockets. ResolveIpv4 turns a host into endpoints, and ConnectTcp
 * opens a non-blocking socket, connecting it in short poll slices between which a stop test runs.
 * The PosixTcpStream it returns owns the descriptor, and its Send and Recv report "would block"
 * instead of waiting. ReadInstalledCaBundle reads the PEM bundle from the Windows folder after
 * checking its type, owner, write bits and size.
 */
#include "platform/tcp_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/system_root.h"

namespace zarn::platform {
namespace {

// Reads the flags and writes them back, so only O_NONBLOCK changes and the other status flags are
// kept.
bool SetNonBlocking(int fd, bool non_blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// EINTR is grouped with the would-block codes, so callers simply retry later.
bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Owns its descriptor and closes it on destruction; fd_ is -1 once closed.
class PosixTcpStream : public TcpStream {
 public:
  explicit PosixTcpStream(int fd) : fd_(fd) {}
  ~PosixTcpStream() override { Close(); }

  Io Send(const void* data, size_t size, size_t* transferred, int* error) override {
    *transferred = 0;
    if (fd_ < 0) return Fail(EBADF, error);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      *transferred = static_cast<size_t>(n);
      return Io::kDone;
    }
    // A send that moved nothing is reported as would block rather than as done with 0 bytes.
    if (n == 0) return Io::kWouldBlock;
    if (IsWouldBlock(errno)) return Io::kWouldBlock;
    return Fail(errno, error);
  }

  Io Recv(void* data, size_t size, size_t* transferred, int* error) override {
    *transferred = 0;
    if (fd_ < 0) return Fail(EBADF, error);
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      *transferred = static_cast<size_t>(n);
      return Io::kDone;
    }
    // recv returns 0 both at the peer's end and for a zero-size request; only the first case means
    // closed.
    if (n == 0) return size == 0 ? Io::kWouldBlock : Io::kClosed;
    if (IsWouldBlock(errno)) return Io::kWouldBlock;
    return Fail(errno, error);
  }

  bool SetBlocking(bool blocking, int* error) override {
    if (fd_ < 0) {
      if (error) *error = EBADF;
      return false;
    }
    if (!SetNonBlocking(fd_, !blocking)) {
      if (error) *error = errno;
      return false;
    }
    return true;
  }

  void ShutdownSend() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      // Resetting fd_ makes a second Close do nothing and later calls fail with EBADF.
      fd_ = -1;
    }
  }

  bool IsOpen() const override { return fd_ >= 0; }

  bool WaitWritable(int timeout_ms) override {
    // With no socket it answers true, so that the next Send reports EBADF. poll returns 0 only on
    // timeout, so a ready socket and a poll error both give true.
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, timeout_ms) != 0;
  }

  bool WaitReadable(int timeout_ms) override {
    // Without a socket it answers false; otherwise it answers true after the wait whatever poll
    // reported, and Recv then tells what happened.
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    return true;
  }

 private:
  static Io Fail(int err, int* error) {
    if (error) *error = err;
    return Io::kError;
  }
  int fd_;
};

}  // namespace

bool ResolveIpv4(const std::string& host, int port, std::vector<Ipv4Endpoint>* out, int* error) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  // The port is passed as a decimal service string: port 443 becomes "443".
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno and is reported instead; any other code is passed
    // on as it is.
    if (error) *error = rc == EAI_SYSTEM ? errno : rc;
    return false;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Entries of another family, or too short for sockaddr_in, are skipped.
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    // Address and port are kept in network byte order, as ConnectTcp writes them back unchanged.
    out->push_back(Ipv4Endpoint{in->sin_addr.s_addr, in->sin_port});
  }
  ::freeaddrinfo(list);
  if (out->empty()) {
    // When every entry was skipped, EAI_NONAME is reported, so true always comes with at least one
    // endpoint.
    if (error) *error = EAI_NONAME;
    return false;
  }
  return true;
}

std::unique_ptr<TcpStream> ConnectTcp(const Ipv4Endpoint& endpoint, const NetStopTest& stop,
                                      int wait_ms_slice, int max_slices, int* error,
                                      bool* creation_failed) {
  if (creation_failed) *creation_failed = false;
  auto fail = [error](int err, int fd) -> std::unique_ptr<TcpStream> {
    if (fd >= 0) ::close(fd);
    if (error) *error = err;
    return nullptr;
  };
  // Created non-blocking so that connect returns at once and the wait below can be sliced.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    if (creation_failed) *creation_failed = true;
    return fail(errno, -1);
  }
  int size = kTcpBufferSize;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  // Requests and their replies alternate: a short last piece of a request must not wait for
  // the peer's delayed acknowledgement of the one before.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.address;
  address.sin_port = endpoint.port;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // EINPROGRESS and EINTR both leave the connect going on in the background, so both go on to
    // the wait.
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno, fd);
    // The stop test runs before each slice: with wait_ms_slice 100 and max_slices 50, slices 0 to
    // 49 poll and slice 50 gives ETIMEDOUT, about 5 s in all.
    for (int slice = 0;; ++slice) {
      if (stop && stop()) return fail(ECANCELED, fd);
      if (slice >= max_slices) return fail(ETIMEDOUT, fd);
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, wait_ms_slice);
      // An interrupted poll just uses up its slice.
      if (rc < 0 && errno != EINTR) return fail(errno, fd);
      if (rc > 0) break;
    }
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    // A socket that became writable holds the connect's outcome in SO_ERROR, where a refusal shows
    // as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return fail(errno, fd);
    if (so_error != 0) return fail(so_error, fd);
  }
  return std::make_unique<PosixTcpStream>(fd);
}

std::string InstalledCaBundlePath() { return WindowsFolder() + "/zarnca.pem"; }

bool ReadInstalledCaBundle(std::string* pem, std::string* reason) {
  // Both outputs start empty, so a missing file gives false with an empty reason, which tells it
  // apart from a refused file.
  pem->clear();
  reason->clear();
  std::string path = InstalledCaBundlePath();
  // O_NOFOLLOW refuses a link at the final name; the checks below then run on the opened file
  // itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) *reason = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *reason = path + " is not a regular file";
    return false;
  }
  // The owner must be root or the effective user, and neither group nor others may write the file.
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    *reason = path + " may be written by others than its owner, or is not owned by root";
    return false;
  }
  // Files over 4 MiB are refused before any byte is read.
  if (st.st_size > 4 * 1024 * 1024) {
    ::close(fd);
    *reason = path + " is too large for a CA bundle";
    return false;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::string("cannot read ") + path + ": " + std::strerror(errno);
      ::close(fd);
      // A read error discards the bytes read so far, so *pem never holds a partial bundle.
      pem->clear();
      return false;
    }
    if (n == 0) break;
    pem->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace zarn::platform
