/*
 * Tests ServerConnection and ReplyReader against loopback TLS servers built on TestServer.
 * Requests cover machine info, encryption settings, the latest version check, data streams and
 * installer downloads, and the tests check both what the client sends and how it classifies
 * replies that are malformed or cut short. WebServer answers every request with a caller-supplied
 * function and records each request header block. ServerConnectionTest gives each test a fresh
 * network setup, the test CA as trusted root, a temporary root, an in-memory registry and a log
 * capture. DownloadTest adds the Windows folder that installers land in and points the update host
 * at a local server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "brivane/reply_reader.h"
#include "brivane/server_connection.h"
#include "core/server_settings.h"
#include "brivane/socket.h"
#include "brivane/ssl_socket.h"
#include "core/install_paths.h"
#include "core/result_codes.h"
#include "core/text_helpers.h"
#include "core/worker_thread.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "test_server.h"

namespace zarn {
namespace {

using zarn::testing::LogCapture;
using zarn::testing::MakeServerContext;
using zarn::testing::TempRoot;
using zarn::testing::TestConnection;
using zarn::testing::TestServer;

// The reply has no Content-Length, so the body ends only when the stream closes, which is why the
// orderly flag of WebServer matters for it.
std::string Http(const std::string& body) { return "HTTP/1.0 200 OK\r\n\r\n" + body; }

// A web server on loopback that answers each request through respond(request) and records the
// requests it saw.
class WebServer {
 public:
  using Responder = std::function<std::string(const std::string&)>;
  // orderly false: the reply ends with the TCP stream, without a TLS close notification.
  explicit WebServer(Responder respond, zarn::testing::CertOptions cert = {}, bool orderly = true)
      : context_(MakeServerContext(cert)),
        server_(context_, [this, respond, orderly](TestConnection& c) {
          // Only the header block up to the blank line is read; every request in these tests is a
          // GET without a body.
          std::string request = c.ReadUntil("\r\n\r\n");
          {
            // requests() may be called from the test while this handler appends, so both sides
            // take the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
          }
          // The whole reply is written in one go before closing, so a reply that is shorter than
          // its declared length stays short.
          c.Write(respond(request));
          if (orderly)
            c.CloseOrderly();
          else
            c.CloseAbruptly();
        }) {}
  ~WebServer() {}
  int port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Deleter that lets unique_ptr free the SSL context with SSL_CTX_free.
  struct ContextFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  // context_ must be declared before context_owner_ and server_: members initialise in declaration
  // order, so context_owner_ copies the pointer only after it has been set.
  SSL_CTX* context_;
  std::unique_ptr<SSL_CTX, ContextFree> context_owner_{context_};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last, so it is destroyed first and the server stops before context_owner_ frees the
  // SSL context it uses.
  TestServer server_;
};

class ServerConnectionTest : public ::testing::Test {
 protected:
  // The test CA is trusted here, so certificates from MakeServerContext pass verification unless a
  // test asks for a mismatching one.
  void SetUp() override {
    InitNetwork();
    SetTrustedCaBundle(zarn::testing::TestCaPem());
  }
  // Data and web endpoints both point at the same local port with TLS. The final true keeps the
  // data stream open between uses, as the kept-stream test shows.
  ServerConnection WebConnection(int port) {
    return ServerConnection("localhost", port, true, "localhost", port, true, true);
  }
  TempRoot root_;
  // Declared before use_registry_, which refers to it, so all registry reads and writes in a test
  // go to memory and vanish with the fixture.
  platform::MemoryRegistry registry_;
  platform::ScopedRegistryOverride use_registry_{registry_};
  // Collects log lines so tests can check messages with Contains and reset them with Clear.
  LogCapture log_;
};

// "encryption:1" must map to ENCRYPTION_PERSONAL_KEY. User and password travel only as SHA-1 hex,
// and the space in the alias is sent as %20.
TEST_F(ServerConnectionTest, MachineInfoSendsHashedCredentialsAndReadsTheBody) {
  WebServer web([](const std::string&) { return Http("encryption:1\nquota:5000\n"); });
  ServerConnection connection = WebConnection(web.port());
  int64_t quota = 0;
  int type = -1;
  ASSERT_EQ(connection.GetMachineInfo("alice", "s3cret", "M-1", "my pc", &quota, &type),
            RESULT_OK);
  EXPECT_EQ(quota, 5000);
  EXPECT_EQ(type, ENCRYPTION_PERSONAL_KEY);
  ASSERT_EQ(web.requests().size(), 1u);
  EXPECT_EQ(web.requests()[0], "GET /client/machine_get_info?user=" + Sha1Hex("alice") +
                                   "&password=" + Sha1Hex("s3cret") +
                                   "&machineid=M-1&alias=my%20pc HTTP/1.0\r\n\r\n");
}

TEST_F(ServerConnectionTest, SetEncryptionReadsTheServersVerdict) {
  // The trailing space in "encryption=1 " anchors the value against " HTTP/1.0", so a request with
  // encryption=0 gets the error text and becomes RESULT_ENCRYPTION_SET_FAILED.
  WebServer web([](const std::string& request) {
    return Http(request.find("encryption=1 ") != std::string::npos ? "ok"
                                                                    : "ERROR: ENCRYPTION ALREADY SET");
  });
  ServerConnection connection = WebConnection(web.port());
  EXPECT_EQ(connection.SetMachineEncryption("alice", "pw", "M-1", 1), RESULT_OK);
  EXPECT_EQ(connection.SetMachineEncryption("alice", "pw", "M-1", 0),
            RESULT_ENCRYPTION_SET_FAILED);
  EXPECT_THAT(web.requests()[0],
              ::testing::EndsWith("&machineid=M-1&encryption=1 HTTP/1.0\r\n\r\n"));
}

TEST_F(ServerConnectionTest, MalformedWebRepliesAreBadReplies) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"empty body", "HTTP/1.0 200 OK\r\n\r\n"},
      {"no header end", "HTTP/1.0 200 OK\r\nencryption:1\nquota:5\n"},
      {"nothing at all", ""},
      {"over-long reply", Http("encryption:1\nquota:5\n" + std::string(20000, 'x') + ":y\n")},
  };
  for (const Case& c : cases) {
    // A new server for each case, so every connection gets exactly that case's reply.
    WebServer web([&c](const std::string&) { return c.reply; });
    ServerConnection connection = WebConnection(web.port());
    int64_t quota = 0;
    int type = 0;
    EXPECT_EQ(connection.GetMachineInfo("a", "b", "c", "d", &quota, &type), RESULT_BAD_REPLY)
        << c.name;
  }
}

TEST_F(ServerConnectionTest, AWebReplyCutShortIsAReceiveFailure) {
  struct Case {
    const char* name;
    std::string reply;
    bool orderly;  // ended with a TLS close notification
    int32_t result;
  };
  // 13 bytes for "encryption:1\n" plus 11 for "quota:5000\n". The cases declare 40 against it,
  // exactly 24, or no length at all, and the lowercase header name shows the header match ignores
  // case.
  const std::string body = "encryption:1\nquota:5000\n";  // 24 bytes
  const Case cases[] = {
      {"shorter than its length", "HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n" + body, true,
       RESULT_RECEIVE_FAILED},
      {"no length, stream just stops", Http(body), false, RESULT_RECEIVE_FAILED},
      {"whole length, stream just stops",
       "HTTP/1.0 200 OK\r\nContent-Length: 24\r\n\r\n" + body, false, RESULT_OK},
      {"more than its length", "HTTP/1.0 200 OK\r\ncontent-length: 24\r\n\r\n" + body + "x:\n",
       true, RESULT_OK},
      {"unreadable length", "HTTP/1.0 200 OK\r\nContent-Length: 2x\r\n\r\n" + body, true,
       RESULT_BAD_REPLY},
  };
  ScopedLogSuppressor quiet;
  for (const Case& c : cases) {
    WebServer web([&c](const std::string&) { return c.reply; }, {}, c.orderly);
    ServerConnection connection = WebConnection(web.port());
    int64_t quota = 0;
    int type = 0;
    EXPECT_EQ(connection.GetMachineInfo("a", "b", "c", "d", &quota, &type), c.result) << c.name;
    // quota is filled only on success, so it is checked only then. With "more than its length",
    // the extra "x:\n" past 24 bytes is ignored.
    if (c.result == RESULT_OK) {
      EXPECT_EQ(quota, 5000) << c.name;
    }
  }
}

TEST_F(ServerConnectionTest, UnreachableWebServerIsAConnectFailure) {
  int port = 0;
  { TestServer gone(nullptr, nullptr, false); port = gone.port(); }
  ServerConnection connection = WebConnection(port);
  ClientVersion latest{9, 9, 9, 9};
  EXPECT_EQ(connection.GetLatestVersion(&latest), RESULT_CONNECT_FAILED);
  EXPECT_EQ(PackClientVersion(latest), 0u);
}

TEST_F(ServerConnectionTest, StopRequestCancelsBeforeAnyTraffic) {
  WebServer web([](const std::string&) { return Http("ok"); });
  std::atomic<int32_t> result{0};
  WorkerThread worker;
  worker.Start([&] {
    while (!ThreadShouldStop()) platform::RealClock().SleepMs(1);
    ServerConnection connection = WebConnection(web.port());
    result = connection.SetMachineEncryption("a", "b", "c", 0);
  });
  worker.RequestStop();
  worker.Join();
  EXPECT_EQ(result.load(), RESULT_CANCELLED);
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(ServerConnectionTest, SettingsHaveDefaultsAndCanBeChanged) {
  ServerSettings defaults = ReadServerSettings();
  EXPECT_EQ(defaults.data_host, kDefaultDataServerHost);
  EXPECT_EQ(defaults.web_port, 443);
  EXPECT_EQ(defaults.update_port, 443);
  platform::WriteRegString(GetProductKeyPath(), "DataServerHost", "data.test.example");
  platform::WriteRegDword(GetProductKeyPath(), "DataServerPort", 8443);
  // 70000 does not fit a TCP port, so web_port falls back to 443, while the valid DataServerPort
  // of 8443 is taken.
  platform::WriteRegDword(GetProductKeyPath(), "WebServerPort", 70000);
  ServerSettings s = ReadServerSettings();
  EXPECT_EQ(s.data_host, "data.test.example");
  EXPECT_EQ(s.data_port, 8443);
  EXPECT_EQ(s.web_port, 443) << "out of range falls back";
  auto connection = ServerConnection::FromSettings();
  EXPECT_EQ(connection->data_host(), "data.test.example");
  EXPECT_TRUE(connection->data_ssl());
  EXPECT_TRUE(connection->keep_alive());
}

TEST_F(ServerConnectionTest, KeptDataStreamSurvivesReleaseUnlessForced) {
  // The data server replies with nothing; these checks only need the stream to connect.
  WebServer data([](const std::string&) { return std::string(); });
  ServerConnection connection("localhost", data.port(), true, "localhost", data.port(), true,
                              true);
  Socket* stream = nullptr;
  ASSERT_EQ(connection.OpenDataStream(&stream), RESULT_OK);
  EXPECT_EQ(connection.kept_stream(), stream);
  Socket* again = nullptr;
  ASSERT_EQ(connection.OpenDataStream(&again), RESULT_OK);
  EXPECT_EQ(again, stream) << "the kept stream is reused";
  // A release that is not forced leaves the kept stream in place. A forced release closes it and
  // clears both the caller's pointer and kept_stream().
  connection.ReleaseStream(&again, false);
  EXPECT_EQ(connection.kept_stream(), stream);
  connection.ReleaseStream(&stream, true);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(connection.kept_stream(), nullptr);

  // The last argument false means no stream is kept, so even a release that is not forced closes
  // it.
  ServerConnection once("localhost", data.port(), true, "localhost", data.port(), true, false);
  ASSERT_EQ(once.OpenDataStream(&stream), RESULT_OK);
  EXPECT_EQ(once.kept_stream(), nullptr);
  once.ReleaseStream(&stream, false);
  EXPECT_EQ(stream, nullptr) << "a stream that is not kept is closed on release";
}

// ---- installer download ----

class DownloadTest : public ServerConnectionTest {
 protected:
  void SetUp() override {
    ServerConnectionTest::SetUp();
    // Downloads are written into the Windows folder, which the temporary root does not create by
    // itself.
    std::filesystem::create_directories(platform::WindowsFolder());
  }
  void PointUpdateHostAt(int port) {
    // Both values go to the in-memory registry, so DownloadUpdate fetches the installer from the
    // given local port.
    platform::WriteRegString(GetProductKeyPath(), "UpdateHost", "localhost");
    platform::WriteRegDword(GetProductKeyPath(), "UpdatePort", static_cast<uint32_t>(port));
  }
  static std::string Target(const std::string& name) {
    return platform::WindowsFolder() + "/" + name;
  }
};

// 100003 bytes; the trailing "end" lets the comparison catch a download that lost its tail.
const std::string kInstaller = std::string(100000, 'Z') + "end";

std::string VersionFile(const std::string& latest) {
  return Http("verinfo\nminimum:1.0.0.0\nlatest:" + latest + "\n");
}

TEST_F(DownloadTest, NewerVersionIsFetchedIntoTheWindowsFolder) {
  WebServer web([](const std::string& request) {
    // Every request other than the version file and the exact installer path gets a 404, so a
    // wrong installer name fails the test.
    if (request.find("verinfo.txt") != std::string::npos) return VersionFile("1.6.10.0");
    if (request.rfind("GET /downloads/zarn-1_6_10_0.exe HTTP/1.0\r\n", 0) != 0)
      return std::string("HTTP/1.0 404 Not Found\r\n\r\n");
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kInstaller.size()) +
           "\r\n\r\n" + kInstaller;
  });
  PointUpdateHostAt(web.port());
  ServerConnection connection = WebConnection(web.port());
  uint64_t version = 0;
  std::string path = connection.DownloadUpdate(&version);
  // The returned path is built from GetFilterListPath(1) with a backslash, while the file itself
  // is checked through WindowsFolder().
  EXPECT_EQ(path, GetFilterListPath(1) + "\\zarn-1_6_10_0.exe");
  // Parts are packed 16 bits each, lowest first: 1, then 6 at bit 16, 10 at bit 32, and 0 at bit
  // 48.
  EXPECT_EQ(version, 1u | (6ull << 16) | (10ull << 32));
  EXPECT_EQ(zarn::testing::ReadFileOrDie(Target("zarn-1_6_10_0.exe")), kInstaller);
  // The installer is written under a .tmp name first; none may remain after a successful download.
  EXPECT_FALSE(std::filesystem::exists(Target("zarn-1_6_10_0.exe.tmp")));
  EXPECT_TRUE(log_.Contains("Warning: Latest client version is 1.6.10.0"));
}

TEST_F(DownloadTest, PresentInstallerIsReturnedWithoutDownload) {
  WebServer web([](const std::string&) { return VersionFile("1.7.0.0"); });
  PointUpdateHostAt(web.port());
  zarn::testing::WriteFileOrDie(Target("zarn-1_7_0_0.exe"), "already here");
  ServerConnection connection = WebConnection(web.port());
  uint64_t version = 0;
  EXPECT_EQ(connection.DownloadUpdate(&version), GetFilterListPath(1) + "\\zarn-1_7_0_0.exe");
  // One request means the existing file was returned without fetching it again.
  EXPECT_EQ(web.requests().size(), 1u) << "only the version file was asked for";
  EXPECT_EQ(zarn::testing::ReadFileOrDie(Target("zarn-1_7_0_0.exe")), "already here");
}

TEST_F(DownloadTest, SameOrOlderVersionIsNoUpdate) {
  for (const char* latest : {"1.6.4.6", "1.5.9.9"}) {
    WebServer web([latest](const std::string&) { return VersionFile(latest); });
    PointUpdateHostAt(web.port());
    ServerConnection connection = WebConnection(web.port());
    uint64_t version = 0;
    EXPECT_EQ(connection.DownloadUpdate(&version), "") << latest;
    EXPECT_EQ(web.requests().size(), 1u);
  }
  EXPECT_TRUE(log_.Contains("Running latest client version"));
}

TEST_F(DownloadTest, UnreadableVersionFileIsReported) {
  // The reply has no "minimum:" line, so the version file counts as unreadable and version is
  // reset from 7 to 0.
  WebServer web([](const std::string&) { return Http("verinfo\nlatest:1.6.10.0\n"); });
  ServerConnection connection = WebConnection(web.port());
  uint64_t version = 7;
  EXPECT_EQ(connection.DownloadUpdate(&version), "");
  EXPECT_EQ(version, 0u);
  EXPECT_TRUE(log_.Contains("Error: Failed to determine latest client version: -253"));
}

TEST_F(DownloadTest, FaultyDownloadsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string reply;
    const char* log;
  };
  const Case cases[] = {
      {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n" + kInstaller,
       "Error: Failed to retrieve update file: -2147483645"},
      {"no length", "HTTP/1.0 200 OK\r\n\r\n" + kInstaller,
       "Error: Failed to retrieve update file: -253"},
      {"bad length", "HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n" + kInstaller,
       "Error: Failed to retrieve update file: -253"},
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "Error: Failed to retrieve update file: 404"},
      {"not http", "hello\n", "Error: Failed to retrieve update file: -253"},
  };
  // Each case also checks that neither the installer nor its .tmp file remains.
  for (const Case& c : cases) {
    log_.Clear();
    WebServer web([&c](const std::string& request) {
      if (request.find("verinfo.txt") != std::string::npos) return VersionFile("1.6.10.0");
      return c.reply;
    });
    PointUpdateHostAt(web.port());
    ServerConnection connection = WebConnection(web.port());
    uint64_t version = 0;
    EXPECT_EQ(connection.DownloadUpdate(&version), "") << c.name;
    EXPECT_TRUE(log_.Contains(c.log)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Target("zarn-1_6_10_0.exe"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Target("zarn-1_6_10_0.exe.tmp"))) << c.name;
  }
}

TEST_F(DownloadTest, UpdateHostMustPassTheCertificateCheck) {
  WebServer web([](const std::string&) { return VersionFile("1.6.10.0"); });
  // The impostor's certificate names a different host, so the certificate check on the update host
  // fails.
  WebServer impostor([](const std::string&) { return Http(kInstaller); },
                     {"update.other.example", -3600, 86400, false});
  PointUpdateHostAt(impostor.port());
  ServerConnection connection = WebConnection(web.port());
  uint64_t version = 0;
  EXPECT_EQ(connection.DownloadUpdate(&version), "");
  EXPECT_TRUE(log_.Contains("Error: Failed to retrieve update file: -12"));
  // Every recorded request must be empty: the TLS check fails before any HTTP request is written.
  for (const std::string& request : impostor.requests()) {
    EXPECT_EQ(request, "") << "nothing is asked of a host that failed the check";
  }
}

TEST_F(DownloadTest, MissingWindowsFolderFailsToOpenTheOutput) {
  // Without the folder the output file cannot be opened, so the download ends after only the
  // version file has been read.
  std::filesystem::remove_all(platform::WindowsFolder());
  WebServer web([](const std::string&) { return VersionFile("1.6.10.0"); });
  ServerConnection connection = WebConnection(web.port());
  uint64_t version = 0;
  EXPECT_EQ(connection.DownloadUpdate(&version), "");
  EXPECT_TRUE(log_.Contains("Error: Failed to open output file for update"));
}

// ---- line reader ----

TEST(ReplyReaderTest, LineSplitAcrossReceivesReadsWhole) {
  // The pauses make the data arrive in separate receives. ReadLine must join "12" and "3", and
  // ReadBytes(3) takes "ab" plus "c" across a receive, leaving "d\n" and a final line that has no
  // newline.
  TestServer server(nullptr, [](TestConnection& c) {
    c.Write("12");
    platform::RealClock().SleepMs(30);
    c.Write("3\nab");
    platform::RealClock().SleepMs(30);
    c.Write("cd\nlast line without end");
  });
  Socket stream;
  ASSERT_TRUE(stream.Connect("127.0.0.1", server.port()));
  ReplyReader reader(stream);
  std::string line;
  ASSERT_EQ(reader.ReadLine(&line), RESULT_OK);
  EXPECT_EQ(line, "123");
  std::string bytes;
  ASSERT_EQ(reader.ReadBytes(3, &bytes), RESULT_OK);
  EXPECT_EQ(bytes, "abc");
  ASSERT_EQ(reader.ReadLine(&line), RESULT_OK);
  EXPECT_EQ(line, "d");
  EXPECT_EQ(reader.ReadLine(&line), RESULT_RECEIVE_FAILED) << "the peer closed mid-line";
}

TEST(ReplyReaderTest, OverlongLineIsABadReply) {
  TestServer server(nullptr, [](TestConnection& c) { c.Write(std::string(300, 'x') + "\n"); });
  Socket stream;
  ASSERT_TRUE(stream.Connect("127.0.0.1", server.port()));
  ReplyReader reader(stream);
  std::string line;
  // 300 characters exceed the limit of 100 passed to ReadLine, so the line is rejected as a bad
  // reply rather than cut short.
  EXPECT_EQ(reader.ReadLine(&line, 100), RESULT_BAD_REPLY);
}

}  // namespace
}  // namespace zarn
