/*
 * Tests that a login run by LoginThread ends as one login result on the configuration pipe of the
 * user who asked. The fixture points the product's registry settings at the test data and web
 * servers, adds an account with a quota, and serves the config pipe itself, so Receive reads back
 * each answer as an Answer. Cases script server replies to check result, quota, space used and
 * encryption type. Others cover requests arriving on the login pipe, logins during shutdown,
 * retries when no one listens, and delivery only to the requester's own program, even through a
 * link it placed.
 */
#include "brivane/login_thread.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brivane/login_pipe_server.h"
#include "brivane/server_connection.h"
#include "core/install_paths.h"
#include "core/pipe_io.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"
#include "data_server_fixture.h"
#include "engine_test_util.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/user_identity.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using testing::kTestMachine;
using testing::kTestPassword;
using testing::kTestUser;

// A second account with a quota of 1048576, added in SetUp, for the cases where quota and space
// used are asked.
constexpr char kQuotaUser[] = "bob@example.com";
constexpr char kQuotaPassword[] = "Hunter2-never-logged";
constexpr int64_t kQuota = 1048576;

// The four fields of a login result as one value: the defaulted == lets EXPECT_EQ compare it with
// the optional that Receive returns.
struct Answer {
  int32_t result;
  int64_t quota;
  int64_t used;
  uint32_t encryption_type;
  bool operator==(const Answer&) const = default;
};

// Lets gtest print both Answers when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "(" << a.result << ", " << a.quota << ", " << a.used << ", " << a.encryption_type
             << ")";
}

// The test serves the config pipe itself and asks as itself, whatever account it runs as.
uint32_t Me() { return platform::ProcessUserId(); }

class LoginThreadTest : public testing::DataServerTest {
 protected:
  // Returns at once on a fatal failure in the base setup, so the registry is never pointed at a
  // server that did not start. The listener comes last, after the registry already leads
  // LoginThread to the local servers.
  void SetUp() override {
    DataServerTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string key = GetProductKeyPath();
    ASSERT_TRUE(platform::WriteRegString(key, "DataServerHost", "localhost"));
    ASSERT_TRUE(platform::WriteRegString(key, "WebServerHost", "localhost"));
    ASSERT_TRUE(platform::WriteRegDword(key, "DataServerPort", server_->data_port()));
    ASSERT_TRUE(platform::WriteRegDword(key, "WebServerPort", server_->web_port()));
    ASSERT_TRUE(server_->store().AddAccount(kQuotaUser, kQuotaPassword, kQuota, 1));
    config_ = platform::PipeListener::Create(kConfigPipeName);
    ASSERT_TRUE(config_);
  }

  // The answer the configuration program receives on its pipe, if any.
  std::optional<Answer> Receive() {
    // An empty optional from any failed step (no connection within the limit, an unreadable
    // message, another kind of message) makes the expected comparison fail instead of crashing.
    std::unique_ptr<platform::PipeConnection> pipe = config_->Accept({}, 10000);
    if (!pipe) return std::nullopt;
    std::unique_ptr<PipeMessageBase> message;
    if (!ReadPipeMessage(pipe.get(), &message, {})) return std::nullopt;
    if (message->Kind() != PipeMessageKind::kLoginResult) return std::nullopt;
    auto& r = static_cast<const LoginResultPipeMessage&>(*message);
    return Answer{r.result, r.quota, r.used, r.encryption_type};
  }

  std::unique_ptr<platform::PipeListener> config_;
};

TEST_F(LoginThreadTest, AnswersForAccountsAndServerFailures) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* machine;
    const char* script;
    Answer expected;
  };
  // The script holds the scripted server lines for the case. Every failure case expects quota 0,
  // used 0 and encryption type 2, so only the result code tells the failures apart.
  const std::vector<Case> cases = {
      {"no quota: space used not asked", kTestUser, kTestPassword, kTestMachine,
       "* user_spaceused error 10\n", {RESULT_OK, -1, 0, 2}},
      {"quota and space used, new machine registered", kQuotaUser, kQuotaPassword, "machine-2",
       "user_spaceused reply 77\\n\n", {RESULT_OK, kQuota, 77, 1}},
      {"wrong password: space used not asked", kQuotaUser, "wrong", "machine-2",
       "* user_spaceused error 10\n", {SERVER_BAD_PASSWORD, 0, 0, 2}},
      {"unknown user", "nobody@example.com", "x", "machine-2", "", {SERVER_NO_SUCH_USER, 0, 0, 2}},
      {"unusable machine id", kQuotaUser, kQuotaPassword, "bad/machine", "",
       {RESULT_MACHINE_CREATION_FAILED, 0, 0, 2}},
      {"space used fails", kQuotaUser, kQuotaPassword, "machine-2", "user_spaceused error 13\n",
       {SERVER_UNKNOWN_MACHINE, 0, 0, 2}},
      {"space used garbled", kQuotaUser, kQuotaPassword, "machine-2",
       "user_spaceused reply lots\\n\n", {RESULT_BAD_REPLY, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScript(c.script);
    // Run completes on the test thread. The listener already exists, so the single answer is sent
    // before Receive accepts it.
    LoginThread(c.user, c.password, c.machine, Me()).Run();
    EXPECT_EQ(Receive(), c.expected);
  }
}

TEST_F(LoginThreadTest, ReplyWithoutExpectedFieldsIsBadReplyAndLogged) {
  // A reply that lacks the fields the login reads is answered RESULT_BAD_REPLY, and the error is
  // logged.
  WriteScript("machine_get_info reply quota:5\\n\n");
  testing::LogCapture log;
  LoginThread(kQuotaUser, kQuotaPassword, "machine-2", Me()).Run();
  EXPECT_EQ(Receive(), (Answer{RESULT_BAD_REPLY, 0, 0, 2}));
  EXPECT_TRUE(log.Contains("Error: Zarn servers didn't properly respond to login request"));
}

TEST_F(LoginThreadTest, PasswordNeverReachesTheLog) {
  testing::LogCapture log;
  // Two logins that fail in different places, each sending the password. The check that the log is
  // not empty keeps the loop from passing on no lines at all.
  WriteScript("machine_get_info reply garbage\n");
  LoginThread(kQuotaUser, kQuotaPassword, "machine-2", Me()).Run();
  WriteScript("user_spaceused reply lots\\n\n");
  LoginThread(kQuotaUser, kQuotaPassword, "machine-2", Me()).Run();
  EXPECT_FALSE(log.Lines().empty());
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(kQuotaPassword), std::string::npos) << line;
}

TEST_F(LoginThreadTest, RequestOnTheLoginPipeIsAnsweredOnTheConfigPipe) {
  // The handler runs a LoginThread for each request, with the uid the server gives it. The second
  // handler admits every connection, so both requests on one connection get answers, in order.
  LoginPipeServer server(
      [](const LoginPipeMessage& request, uint32_t uid) { LoginThread(request, uid).Run(); },
      [](platform::PipeConnection&) { return true; });
  ASSERT_TRUE(server.Start());
  auto pipe = testing::OpenPipeWhenServed(kLoginPipeName);
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(testing::Send(
      *pipe, std::make_unique<LoginPipeMessage>(kQuotaUser, kQuotaPassword, "machine-3")));
  ASSERT_TRUE(testing::Send(
      *pipe, std::make_unique<LoginPipeMessage>(kQuotaUser, "wrong", "machine-3")));
  EXPECT_EQ(Receive(), (Answer{RESULT_OK, kQuota, 0, 1}));
  EXPECT_EQ(Receive(), (Answer{SERVER_BAD_PASSWORD, 0, 0, 2}));
  pipe->Close();
  server.Stop();
}

TEST_F(LoginThreadTest, LoginDuringShutdownIsAnsweredCancelled) {
  WorkerThread worker;
  // The body spins until a stop is requested, so LoginThread runs while ThreadShouldStop is
  // already true and must answer RESULT_CANCELLED.
  ASSERT_TRUE(worker.Start([] {
    while (!ThreadShouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    LoginThread(kQuotaUser, kQuotaPassword, "machine-2", Me()).Run();
  }));
  worker.RequestStop();
  worker.Join();
  EXPECT_EQ(Receive(), (Answer{RESULT_CANCELLED, 0, 0, 2}));
}

TEST_F(LoginThreadTest, NoListenerMeansFiveAttemptsThenTheAnswerIsDropped) {
  // With no listener, SendLoginResult fails without logging. The fake clock shows 20 ms slept:
  // four waits of 5 between five attempts.
  config_.reset();
  testing::LogCapture log;
  const int64_t slept = clock_.TotalSleptMs();
  EXPECT_FALSE(SendLoginResult(std::make_unique<LoginResultPipeMessage>(0, 1, 2, 0), Me()));
  EXPECT_EQ(clock_.TotalSleptMs() - slept, 4 * 5);
  EXPECT_TRUE(log.Lines().empty());
}

// Every user's configuration program serves a config pipe of its own: an answer goes to the
// program of the user who asked and to no one else, not even through a link that user placed.
TEST_F(LoginThreadTest, TheAnswerGoesOnlyToTheRequestersProgram) {
  // Root is needed because the child below drops to uid 65534.
  if (Me() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uint32_t kNobody = 65534;
  const std::string runtime = root_.Under("run/user/65534");
  std::filesystem::create_directories(runtime);
  // Each folder from the runtime folder up to the temporary root becomes 0755, so that nobody can
  // reach its own runtime folder, which is then made nobody's and 0700.
  for (std::string f = runtime; f.size() >= root_.path().size(); f = f.substr(0, f.rfind('/')))
    ASSERT_EQ(chmod(f.c_str(), 0755), 0) << f;
  ASSERT_EQ(chown(runtime.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);

  // Nobody's program: serves its pipe and reports the quota of the one answer it gets.
  int ready[2], report[2];
  // ready tells the parent that the child's listener exists; report carries back the quota byte
  // the child received.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // Each failing step exits with its own code from 9 down to 6, so the exit status shows where
    // the child stopped.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(9);
    std::unique_ptr<platform::PipeListener> own = platform::PipeListener::Create(kConfigPipeName);
    if (!own || write(ready[1], "r", 1) != 1) _exit(8);
    std::unique_ptr<platform::PipeConnection> engine = own->Accept({}, 20000);
    std::unique_ptr<PipeMessageBase> message;
    if (!engine || !ReadPipeMessage(engine.get(), &message, {})) _exit(7);
    // The quota sent is 77, which fits in the one char reported.
    const char quota = static_cast<char>(static_cast<LoginResultPipeMessage&>(*message).quota);
    _exit(write(report[1], &quota, 1) == 1 ? 0 : 6);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  EXPECT_TRUE(SendLoginResult(std::make_unique<LoginResultPipeMessage>(0, 77, 0, 1), kNobody));
  ASSERT_EQ(read(report[0], &byte, 1), 1);
  EXPECT_EQ(byte, 77);
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A zero wait shows that root's listener received no connection for nobody's answer.
  EXPECT_EQ(config_->Accept({}, 0), nullptr) << "root's program got nobody's answer";

  // Nobody's pipe now leads to root's program, which nobody may reach: nothing goes there.
  const std::string roots = *platform::PipeSocketPath(kConfigPipeName);
  // Nobody's socket is replaced by a link to root's socket, owned by nobody, so the path looks
  // like nobody's own.
  const std::string link = platform::UserPipeFolder(kNobody) + "/zarnconfig";
  unlink(link.c_str());  // the socket nobody's program left
  ASSERT_EQ(symlink(roots.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
  testing::LogCapture log;
  EXPECT_FALSE(SendLoginResult(std::make_unique<LoginResultPipeMessage>(0, 1, 2, 0), kNobody));
  EXPECT_EQ(config_->Accept({}, 0), nullptr);
  // Where nobody may reach it, it is still not nobody's program: withheld, and said once.
  ASSERT_EQ(chmod(platform::PipeFolder().c_str(), 0755), 0);
  ASSERT_EQ(chmod(roots.c_str(), 0666), 0);
  EXPECT_FALSE(SendLoginResult(std::make_unique<LoginResultPipeMessage>(0, 1, 2, 0), kNobody));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "Warning: Login result withheld: config pipe of user 65534 served by user 0");
  // The five connections that reach root's listener, one for each attempt, carry no readable
  // message.
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<platform::PipeConnection> pipe = config_->Accept({}, 1000);
    ASSERT_TRUE(pipe);
    std::unique_ptr<PipeMessageBase> message;
    EXPECT_FALSE(ReadPipeMessage(pipe.get(), &message, {}));
  }

  // Root's own answer reaches root's program.
  EXPECT_TRUE(SendLoginResult(std::make_unique<LoginResultPipeMessage>(0, 5, 0, 1), 0));
  EXPECT_EQ(Receive(), (Answer{0, 5, 0, 1}));
}

}  // namespace
}  // namespace zarn
