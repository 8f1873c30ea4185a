/*
 * Tests the plain and TLS socket classes against a local TestServer: connecting, sending and
 * receiving, and telling an orderly close from a cut connection. It also covers certificate
 * checks, how the trusted CA bundle is loaded, and how long operations wait before giving up.
 * Every test begins with the test CA trusted and the SSL context ready. Waits are measured with a
 * FakeClock installed through ScopedClockOverride, and one wait budget is SOCKET_WAIT_POLLS sleeps
 * of SOCKET_WAIT_MS. ServerConnection::OpenStream is checked to report rejected certificates as
 * RESULT_CERTIFICATE_REJECTED and to return no stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "brivane/server_connection.h"
#include "brivane/socket.h"
#include "brivane/ssl_socket.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"
#include "platform/clock.h"
#include "platform/system_root.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "test_server.h"

namespace zarn {
namespace {

using ::testing::HasSubstr;
using zarn::testing::CertOptions;
using zarn::testing::LogCapture;
using zarn::testing::MakeServerContext;
using zarn::testing::TempRoot;
using zarn::testing::TestConnection;
using zarn::testing::TestServer;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitNetwork();
    SetTrustedCaBundle(zarn::testing::TestCaPem());
    // Tests that replace the bundle do so after this check, so each one starts from a ready
    // context.
    ASSERT_EQ(SslContextStatus(), SSL_CONTEXT_READY);
  }
  TempRoot root_;
  LogCapture log_;
};

// Echoes one line back, then ends TLS with a close notification.
void EchoOnce(TestConnection& c) {
  // The echoed text keeps its newline, since the client expects "ping\n" back.
  c.Write(c.ReadUntil("\n"));
  c.CloseOrderly();
}

TEST_F(TransportTest, VerifiedConnectExchangesDataAndSeesOrderlyClose) {
  SSL_CTX* context = MakeServerContext({});
  TestServer server(context, EchoOnce);
  SslSocket stream;
  ASSERT_TRUE(stream.Connect("localhost", server.port()));
  EXPECT_EQ(stream.state(), SOCKET_STATE_CONNECTED);
  ASSERT_TRUE(stream.Send("ping\n", 5));
  char buffer[64];
  size_t size = sizeof(buffer);
  ASSERT_TRUE(stream.Recv(buffer, &size));
  EXPECT_EQ(std::string(buffer, size), "ping\n");
  size = sizeof(buffer);
  // After the echo, the server's close notification makes Recv succeed with size 0.
  EXPECT_TRUE(stream.Recv(buffer, &size)) << "an orderly TLS close is a clean end";
  EXPECT_EQ(size, 0u);
  stream.Close();
  EXPECT_EQ(stream.state(), SOCKET_STATE_CLOSED);
  SSL_CTX_free(context);
}

// The server sends one byte and then cuts TCP without a TLS close. The same server serves both
// passes of the loop, blocking Recv and polling RecvNonBlocking, and in both the cut must count as
// a failure with size 0 and a logged message.
TEST_F(TransportTest, PeerDroppingTcpWithoutCloseNotifyIsAReceiveFailure) {
  SSL_CTX* context = MakeServerContext({});
  TestServer server(context, [](TestConnection& c) {
    c.Write("x");
    c.CloseAbruptly();
  });
  for (bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "Recv" : "RecvNonBlocking");
    // The log is cleared for each pass, so its check applies to that pass alone.
    log_.Clear();
    SslSocket stream;
    ASSERT_TRUE(stream.Connect("localhost", server.port()));
    char buffer[8];
    size_t size = sizeof(buffer);
    ASSERT_TRUE(stream.Recv(buffer, &size));
    EXPECT_EQ(std::string(buffer, size), "x");
    size = sizeof(buffer);
    if (waiting) {
      EXPECT_FALSE(stream.Recv(buffer, &size)) << "a cut stream is not an orderly end";
    } else {
      int poll = RECV_NOTHING;
      // Polls for at most 500 rounds of 10 ms of real time, stopping at the first result other
      // than RECV_NOTHING.
      for (int i = 0; i < 500 && poll == RECV_NOTHING; ++i) {
        poll = stream.RecvNonBlocking(buffer, &size);
        if (poll == RECV_NOTHING) platform::RealClock().SleepMs(10);
      }
      EXPECT_EQ(poll, RECV_ERROR) << "a dropped connection is not \"nothing yet\"";
    }
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(log_.Contains("Network recv failed"));
  }
  SSL_CTX_free(context);
}

struct RejectCase {
  const char* name;
  CertOptions cert;
  const char* log_fragment;  // expected in the log, or "" when the rejection is silent
};

class CertificateRejectionTest : public TransportTest,
                                 public ::testing::WithParamInterface<RejectCase> {};

// Each bad certificate makes Connect fail and leaves the state at SOCKET_STATE_CERT_REJECTED.
// ServerConnection must report the same failure and leave its output pointer null.
TEST_P(CertificateRejectionTest, EndsInStateFourAndCertificateRejected) {
  SSL_CTX* context = MakeServerContext(GetParam().cert);
  TestServer server(context, nullptr);
  SslSocket stream;
  EXPECT_FALSE(stream.Connect("localhost", server.port()));
  EXPECT_EQ(stream.state(), SOCKET_STATE_CERT_REJECTED);
  // An empty fragment means the case makes no log check.
  if (*GetParam().log_fragment) {
    EXPECT_TRUE(log_.Contains(GetParam().log_fragment));
  }

  ServerConnection connection("localhost", server.port(), true, "localhost", server.port(), true,
                              true);
  Socket* opened = nullptr;
  EXPECT_EQ(connection.OpenStream("localhost", server.port(), true, &opened),
            RESULT_CERTIFICATE_REJECTED);
  EXPECT_EQ(opened, nullptr);
  SSL_CTX_free(context);
}

// Host-name mismatches are rejected without a log line: another host, a difference in letter case,
// or the host as part of a longer name. Date and CA failures log the verification error text. The
// final lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateRejectionTest,
    ::testing::Values(
        RejectCase{"WrongHost", {"other.zarnbackup.example", -3600, 86400, false}, ""},
        RejectCase{"CaseDiffers", {"LocalHost", -3600, 86400, false}, ""},
        RejectCase{"HostAsSuffix", {"evil-localhost", -3600, 86400, false}, ""},
        RejectCase{"HostAsPrefix", {"localhost.evil", -3600, 86400, false}, ""},
        RejectCase{"Expired",
                   {"localhost", -2 * 86400, -86400, false},
                   "SSL certificate verification failed: 10: certificate has expired"},
        RejectCase{"NotYetValid",
                   {"localhost", 86400, 2 * 86400, false},
                   "SSL certificate verification failed: 9: certificate is not yet valid"},
        RejectCase{"UnknownCa", {"localhost", -3600, 86400, true},
                   "SSL certificate verification failed: 20:"}),
    [](const ::testing::TestParamInfo<RejectCase>& param) { return std::string(param.param.name); });

// The expired case must also log a line that starts with the certificate's notAfter date, a "Z"
// time, and then the computer's date.
TEST_F(TransportTest, ExpiredCertificateLogsItsDateAndTheComputersDate) {
  SSL_CTX* context = MakeServerContext({"localhost", -2 * 86400, -86400, false});
  TestServer server(context, nullptr);
  SslSocket stream;
  EXPECT_FALSE(stream.Connect("localhost", server.port()));
  bool found = false;
  for (const std::string& line : log_.Lines()) {
    // rfind with position 0 checks only whether the line starts with the prefix.
    if (line.rfind("Error: Cert notAfter date: ", 0) == 0) {
      found = true;
      EXPECT_THAT(line, HasSubstr("Z; Computer's date: "));
    }
  }
  EXPECT_TRUE(found);
  SSL_CTX_free(context);
}

// Without trusted certificates a new SslSocket already reads as certificate-rejected, and Connect
// fails without making any TCP connection. ServerConnection gives the same rejection code.
TEST_F(TransportTest, WithoutTrustedCertificatesNothingConnects) {
  SetTrustedCaBundle("");
  EXPECT_EQ(SslContextStatus(), SSL_CONTEXT_NO_TRUSTED_CERTS);
  EXPECT_TRUE(log_.Contains("Error: Failed to load trusted SSL certificates"));
  TestServer server(nullptr, nullptr);
  SslSocket stream;
  EXPECT_EQ(stream.state(), SOCKET_STATE_CERT_REJECTED);
  EXPECT_FALSE(stream.Connect("localhost", server.port()));
  EXPECT_EQ(stream.state(), SOCKET_STATE_CERT_REJECTED);
  EXPECT_EQ(server.connections(), 0) << "the network is not touched";
  ServerConnection connection("localhost", server.port(), true, "localhost", server.port(), true,
                              true);
  Socket* opened = nullptr;
  EXPECT_EQ(connection.OpenStream("localhost", server.port(), true, &opened),
            RESULT_CERTIFICATE_REJECTED);
}

// One undecodable PEM block makes the whole bundle untrusted, even though a valid certificate
// comes before it.
TEST_F(TransportTest, MalformedBundleIsNotTrusted) {
  SetTrustedCaBundle(zarn::testing::TestCaPem() + "-----BEGIN CERTIFICATE-----\nnot base64\n"
                     "-----END CERTIFICATE-----\n");
  EXPECT_EQ(SslContextStatus(), SSL_CONTEXT_NO_TRUSTED_CERTS);
}

// With an empty bundle, SetTrustedCaBundle falls back to zarnca.pem in the Windows folder. The
// call is repeated after each file change so that the file is read again. The file is accepted
// with mode 0644 and ignored, with a log line, once it is world-writable at 0666.
TEST_F(TransportTest, InstalledBundleIsTrustedOnlyWhenProtected) {
  SetTrustedCaBundle("");
  std::string path = platform::WindowsFolder() + "/zarnca.pem";
  zarn::testing::WriteFileOrDie(path, zarn::testing::TestCaPem());
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  SetTrustedCaBundle("");
  EXPECT_EQ(SslContextStatus(), SSL_CONTEXT_READY);

  SSL_CTX* context = MakeServerContext({});
  {
    TestServer server(context, EchoOnce);
    SslSocket stream;
    EXPECT_TRUE(stream.Connect("localhost", server.port()));
  }
  SSL_CTX_free(context);

  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  SetTrustedCaBundle("");
  EXPECT_EQ(SslContextStatus(), SSL_CONTEXT_NO_TRUSTED_CERTS);
  EXPECT_TRUE(log_.Contains("Ignoring installed CA bundle"));
}

// Takes one byte after every `every` would-blocks (every 0: never takes any).
class TrickleStream : public platform::TcpStream {
 public:
  explicit TrickleStream(int every) : every_(every) {}
  Io Send(const void*, size_t, size_t* transferred, int*) override {
    *transferred = 0;
    // For example, with every = 3, calls 1 and 2 would block and call 3 sends one byte. With every
    // = 0 no call ever sends.
    if (every_ == 0 || ++calls_ % every_ != 0) return Io::kWouldBlock;
    *transferred = 1;
    return Io::kDone;
  }
  Io Recv(void*, size_t, size_t* transferred, int*) override {
    *transferred = 0;
    // Receiving never makes progress on this stream.
    return Io::kWouldBlock;
  }
  bool SetBlocking(bool, int*) override { return true; }
  void ShutdownSend() override {}
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }

 private:
  int every_;
  int calls_ = 0;
  bool open_ = true;
};

// Puts a socket into the connected state over a fake stream without any network, by setting its
// stream and state directly.
class AdoptingSocket : public Socket {
 public:
  void Adopt(std::unique_ptr<platform::TcpStream> stream) {
    stream_ = std::move(stream);
    state_ = SOCKET_STATE_CONNECTED;
  }
};

TEST_F(TransportTest, SendOnASlowLinkKeepsGoingWhileBytesMove) {
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  AdoptingSocket slow;
  // Each byte comes after fewer consecutive would-blocks than one budget, so Send succeeds only if
  // its wait budget starts again whenever a byte moves.
  slow.Adopt(std::make_unique<TrickleStream>(SOCKET_WAIT_POLLS - 1));
  EXPECT_TRUE(slow.Send("12345", 5)) << "five times the budget in total, never in a row";
  EXPECT_GT(clock.TotalSleptMs(), 4 * SOCKET_WAIT_POLLS * SOCKET_WAIT_MS);

  AdoptingSocket stuck;
  stuck.Adopt(std::make_unique<TrickleStream>(0));
  int64_t before = clock.TotalSleptMs();
  EXPECT_FALSE(stuck.Send("1", 1));
  // A stream that never moves fails after exactly one budget of sleeps.
  EXPECT_EQ(clock.TotalSleptMs() - before, SOCKET_WAIT_POLLS * SOCKET_WAIT_MS);
}

// The server replies "good" only if it read the full 1 MiB + 17 bytes plus "#", so every byte of
// the large Send must reach it.
TEST_F(TransportTest, LargeTlsTransferCompletes) {
  const std::string payload(1024 * 1024 + 17, 'p');
  SSL_CTX* context = MakeServerContext({});
  TestServer server(context, [&payload](TestConnection& c) {
    std::string got = c.ReadUntil("#");
    c.Write(got.size() == payload.size() + 1 ? "good" : "bad");
  });
  SslSocket stream;
  ASSERT_TRUE(stream.Connect("localhost", server.port()));
  ASSERT_TRUE(stream.Send(payload.data(), payload.size()));
  ASSERT_TRUE(stream.Send("#", 1));
  char buffer[8];
  size_t size = sizeof(buffer);
  ASSERT_TRUE(stream.Recv(buffer, &size));
  EXPECT_EQ(std::string(buffer, size), "good");
  SSL_CTX_free(context);
}

TEST_F(TransportTest, SilentPeerFailsAfterTheWaitBudget) {
  // TCP connects but the server never answers the TLS handshake.
  TestServer server(nullptr, nullptr, /*accept=*/false);  // TCP completes, TLS never answers
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  SslSocket stream;
  EXPECT_FALSE(stream.Connect("localhost", server.port()));
  // A handshake that times out ends closed, neither failed nor certificate-rejected, after exactly
  // one budget.
  EXPECT_EQ(stream.state(), SOCKET_STATE_CLOSED);
  EXPECT_EQ(clock.TotalSleptMs(), SOCKET_WAIT_POLLS * SOCKET_WAIT_MS);
}

TEST_F(TransportTest, PlainRecvOnSilentPeerGivesUpAfterTheWaitBudget) {
  TestServer server(nullptr, nullptr, /*accept=*/false);
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  Socket stream;
  ASSERT_TRUE(stream.Connect("127.0.0.1", server.port()));
  char buffer[8];
  size_t size = sizeof(buffer);
  EXPECT_FALSE(stream.Recv(buffer, &size));
  EXPECT_EQ(size, 0u);
  // A plain Recv that times out fails with size 0 after one budget.
  EXPECT_EQ(clock.TotalSleptMs(), SOCKET_WAIT_POLLS * SOCKET_WAIT_MS);
  size = sizeof(buffer);
  // The socket stays usable after the timeout: a poll reports nothing yet rather than an error.
  EXPECT_EQ(stream.RecvNonBlocking(buffer, &size), RECV_NOTHING);
}

TEST_F(TransportTest, PlainTcpCloseDuringRecvFailsWithSizeZero) {
  TestServer server(nullptr, [](TestConnection& c) {
    c.Write("hi");
    c.CloseAbruptly();
  });
  Socket stream;
  ASSERT_TRUE(stream.Connect("localhost", server.port()));
  char buffer[8];
  size_t size = sizeof(buffer);
  ASSERT_TRUE(stream.Recv(buffer, &size));
  EXPECT_EQ(std::string(buffer, size), "hi");
  size = sizeof(buffer);
  // For plain TCP, a cut after the data makes the next Recv fail with size 0.
  EXPECT_FALSE(stream.Recv(buffer, &size));
  EXPECT_EQ(size, 0u);
}

// A socket that was never connected is in state 0. Send, Recv, RecvNonBlocking and Close each
// fail, and each logs the operation with the state number; Send also sets
// SOCKET_ERROR_INVALID_STATE.
TEST_F(TransportTest, CallsInTheWrongStateFailWithInvalidState) {
  Socket plain;
  EXPECT_FALSE(plain.Send("x", 1));
  EXPECT_EQ(plain.last_error(), SOCKET_ERROR_INVALID_STATE);
  EXPECT_TRUE(log_.Contains("Error: Invalid socket state for send: 0"));
  char buffer[4];
  size_t size = sizeof(buffer);
  EXPECT_FALSE(plain.Recv(buffer, &size));
  EXPECT_TRUE(log_.Contains("Error: Invalid socket state for recv: 0"));
  size = sizeof(buffer);
  EXPECT_EQ(plain.RecvNonBlocking(buffer, &size), RECV_ERROR);
  plain.Close();
  EXPECT_TRUE(log_.Contains("Error: Invalid socket state for close: 0"));

  SslSocket secure;
  EXPECT_FALSE(secure.Send("x", 1));
  EXPECT_EQ(secure.last_error(), SOCKET_ERROR_INVALID_STATE);
}

TEST_F(TransportTest, RefusedConnectLeavesStateThree) {
  int port = 0;
  { TestServer gone(nullptr, nullptr, false); port = gone.port(); }  // nobody listens now
  Socket stream;
  EXPECT_FALSE(stream.Connect("127.0.0.1", port));
  EXPECT_EQ(stream.state(), SOCKET_STATE_FAILED);
  // A refused connection leaves the failed state, shown as 3 in the log, and a nonzero last error.
  EXPECT_NE(stream.last_error(), 0);
  EXPECT_TRUE(log_.Contains("Error: Connection failed: "));
  // A failed socket cannot be reused: a second Connect is refused by the state check.
  EXPECT_FALSE(stream.Connect("127.0.0.1", port));
  EXPECT_TRUE(log_.Contains("Error: Invalid socket state for connect: 3"));
}

TEST_F(TransportTest, UnknownHostFailsLookup) {
  Socket stream;
  // Names ending in ".invalid" are reserved and do not resolve, so the lookup fails.
  EXPECT_FALSE(stream.Connect("no-such-host.invalid", 443));
  EXPECT_EQ(stream.state(), SOCKET_STATE_FAILED);
  EXPECT_TRUE(log_.Contains("Error: Failed to lookup host: "));
}

TEST_F(TransportTest, StopRequestEndsAWaitingReceivePromptly) {
  TestServer server(nullptr, nullptr, /*accept=*/false);
  std::atomic<bool> started{false};
  // received starts as true, so a false value proves that Recv returned failure.
  std::atomic<bool> received{true};
  WorkerThread worker;
  worker.Start([&] {
    Socket stream;
    if (!stream.Connect("127.0.0.1", server.port())) return;
    started = true;
    char buffer[8];
    size_t size = sizeof(buffer);
    received = stream.Recv(buffer, &size);
  });
  while (!started && worker.IsRunning()) platform::RealClock().SleepMs(1);
  // The stop request must end the blocked Recv well before a full wait budget runs out.
  worker.RequestStop();
  worker.Join();  // returns within about one 10 ms wait
  EXPECT_TRUE(started);
  EXPECT_FALSE(received);
}

}  // namespace
}  // namespace zarn
