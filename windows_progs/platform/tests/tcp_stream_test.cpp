/*
 * Exercises the TCP helpers against the real network stack: IPv4 name resolution, socket cleanup
 * when a connect is refused, the result codes of non-blocking Send and Recv on a loopback
 * connection, and the permission rule for the installed CA bundle. Listener binds to port 0 so the
 * kernel picks a free port, and Loopback turns that port into an endpoint through ResolveIpv4.
 * OpenFdCount is read before and after a call, so a descriptor left open by that call shows up as
 * a difference.
 */
#include "platform/tcp_stream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/system_root.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

// Every entry counts, including "." and ".." and the descriptor opendir itself holds. The offset
// is the same on each call, so only differences between two counts mean anything.
int OpenFdCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// A loopback listener on port 0.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 4);
    // With port 0 the kernel chose the port; getsockname is the only way to learn which one it
    // chose.
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  int port;
};

Ipv4Endpoint Loopback(int port) {
  std::vector<Ipv4Endpoint> endpoints;
  int error = 0;
  EXPECT_TRUE(ResolveIpv4("127.0.0.1", port, &endpoints, &error));
  // On a failed resolution the EXPECT records the failure, and a default endpoint is returned so
  // the caller still gets a value.
  return endpoints.empty() ? Ipv4Endpoint{} : endpoints.front();
}

TEST(TcpStreamTest, ResolvesAddressesAndRefusesUnknownNames) {
  Ipv4Endpoint e = Loopback(443);
  // Both fields are compared in network byte order.
  EXPECT_EQ(e.address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(e.port, htons(443));
  std::vector<Ipv4Endpoint> endpoints;
  int error = 0;
  // The reserved .invalid top-level name never resolves, so the lookup must fail and set an error.
  EXPECT_FALSE(ResolveIpv4("no-such-host.invalid", 443, &endpoints, &error));
  EXPECT_NE(error, 0);
}

TEST(TcpStreamTest, RefusedConnectClosesItsSocket) {
  int port = 0;
  { Listener gone; port = gone.port; }
  // The count is taken after the listener has closed, so it measures only what ConnectTcp leaves
  // open.
  int before = OpenFdCount();
  int error = 0;
  EXPECT_EQ(ConnectTcp(Loopback(port), {}, 10, 100, &error), nullptr);
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(TcpStreamTest, NonBlockingTransferReportsWouldBlockAndPeerClose) {
  Listener listener;
  int error = 0;
  std::unique_ptr<TcpStream> stream = ConnectTcp(Loopback(listener.port), {}, 10, 100, &error);
  ASSERT_NE(stream, nullptr);
  int peer = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  char buffer[16];
  size_t moved = 0;
  // The peer has sent nothing yet, so a non-blocking Recv reports kWouldBlock instead of waiting.
  EXPECT_EQ(stream->Recv(buffer, sizeof(buffer), &moved, &error), TcpStream::Io::kWouldBlock);
  EXPECT_EQ(stream->Send("hello", 5, &moved, &error), TcpStream::Io::kDone);
  EXPECT_EQ(moved, 5u);
  // MSG_WAITALL makes the peer read all 5 bytes before the test goes on.
  ASSERT_EQ(::recv(peer, buffer, 5, MSG_WAITALL), 5);
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  ::close(peer);
  TcpStream::Io io;
  // The wait ends when the bytes are there, and again when the peer's end is.
  ASSERT_TRUE(stream->WaitReadable(-1));
  EXPECT_EQ(stream->Recv(buffer, sizeof(buffer), &moved, &error), TcpStream::Io::kDone);
  EXPECT_EQ(std::string(buffer, moved), "abc");
  // Once the "abc" bytes are consumed, the socket becomes readable again only because of the end
  // of stream, which Recv reports as kClosed.
  ASSERT_TRUE(stream->WaitReadable(-1));
  EXPECT_EQ(stream->Recv(buffer, sizeof(buffer), &moved, &error), TcpStream::Io::kClosed);
  // Writing to a closed peer fails with an error, never with SIGPIPE.
  while ((io = stream->Send("x", 1, &moved, &error)) == TcpStream::Io::kDone) usleep(1000);
  // The first writes may still be accepted into the kernel's buffers, so the loop keeps sending
  // until a write fails.
  EXPECT_EQ(io, TcpStream::Io::kError);
  stream->Close();
  EXPECT_FALSE(stream->IsOpen());
  // After Close, waiting returns false at once and I/O fails with EBADF.
  EXPECT_FALSE(stream->WaitReadable(0));
  EXPECT_EQ(stream->Send("x", 1, &moved, &error), TcpStream::Io::kError);
  EXPECT_EQ(error, EBADF);
}

TEST(TcpStreamTest, InstalledCaBundleNeedsAProtectedFile) {
  zarn::testing::TempRoot root;
  std::string pem;
  std::string reason;
  EXPECT_FALSE(ReadInstalledCaBundle(&pem, &reason));
  // Mode 0644 is accepted, while the group-writable 0664 is refused with a reason and leaves pem
  // emptied.
  EXPECT_EQ(reason, "") << "a missing bundle is not an error";
  zarn::testing::WriteFileOrDie(InstalledCaBundlePath(), "PEM");
  ASSERT_EQ(::chmod(InstalledCaBundlePath().c_str(), 0644), 0);
  EXPECT_TRUE(ReadInstalledCaBundle(&pem, &reason));
  EXPECT_EQ(pem, "PEM");
  ASSERT_EQ(::chmod(InstalledCaBundlePath().c_str(), 0664), 0);
  EXPECT_FALSE(ReadInstalledCaBundle(&pem, &reason));
  EXPECT_NE(reason, "");
  EXPECT_EQ(pem, "");
}

}  // namespace
}  // namespace zarn::platform
