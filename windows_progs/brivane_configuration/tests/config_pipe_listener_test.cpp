#include "brivane_configuration/config_pipe_listener.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pipe_io.h"
#include "platform/named_pipe.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

void Deliver(std::vector<std::unique_ptr<PipeMessageBase>> messages) {
  std::unique_ptr<platform::PipeConnection> pipe;
  ASSERT_TRUE(WaitUntil([&] { return (pipe = platform::OpenPipe(kConfigPipeName)) != nullptr; }));
  for (auto& m : messages) ASSERT_TRUE(WritePipeMessage(pipe.get(), m));
}

// What the listener handed on, from its thread.
struct Received {
  std::function<void(const LoginResult&)> Sink() {
    return [this](const LoginResult& r) {
      std::lock_guard<std::mutex> hold(lock);
      got.push_back(r);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return got.size();
  }
  std::mutex lock;
  std::vector<LoginResult> got;
};

TEST(ConfigPipeListener, TakesLoginResultsDropsOtherMessagesAndServesTheNextWriter) {
  testing::TempDataFolder install;
  Received received;
  ConfigPipeListener listener(received.Sink());
  listener.Start();
  ASSERT_TRUE(WaitUntil([&] { return listener.listening(); }));
  std::vector<std::unique_ptr<PipeMessageBase>> first;
  first.push_back(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  first.push_back(std::make_unique<LoginResultPipeMessage>(0, 1000, 10, 1));
  Deliver(std::move(first));
  std::vector<std::unique_ptr<PipeMessageBase>> second;
  second.push_back(std::make_unique<LoginResultPipeMessage>(3, -1, 0, 2));
  Deliver(std::move(second));
  ASSERT_TRUE(WaitUntil([&] { return received.count() == 2; }));
  const std::vector<LoginResult>& got = received.got;
  EXPECT_EQ(got[0].result, 0);
  EXPECT_EQ(got[0].quota, 1000);
  EXPECT_EQ(got[0].used, 10);
  EXPECT_EQ(got[0].encryption_type, 1);
  EXPECT_EQ(got[0].source, LoginResult::Source::kEngine);
  EXPECT_EQ(got[1].result, 3);
  EXPECT_EQ(got[1].quota, -1);
  listener.Stop();  // joins though no writer comes
}

// The engine runs as root; any other local user who can reach the pipe must not hand the
// program a login result (it would decide what the user may do next).
TEST(ConfigPipeListener, RefusesALoginResultFromAPeerThatIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  testing::TempDataFolder install;
  testing::LogCapture log;
  // The peer is forked before any thread runs here, and drops to "nobody" at once; it connects
  // when the parent tells it the pipe is served.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t peer = fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) {
    close(go[1]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(9);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(8);
    std::unique_ptr<platform::PipeConnection> pipe = platform::OpenPipe(kConfigPipeName);
    if (!pipe) _exit(7);  // the refusal below must come from the listener, not the file modes
    std::unique_ptr<PipeMessageBase> forged = std::make_unique<LoginResultPipeMessage>(0, 999999, 0, 0);
    WritePipeMessage(pipe.get(), forged);
    _exit(0);
  }
  close(go[0]);

  Received received;
  ConfigPipeListener listener(received.Sink());
  listener.Start();
  ASSERT_TRUE(WaitUntil([&] { return listener.listening(); }));
  // Let "nobody" reach the socket: the temporary root and the pipe folder are private.
  const std::string socket = *platform::PipeSocketPath(kConfigPipeName);
  for (std::string folder = socket.substr(0, socket.rfind('/')); folder.size() >= install.root().path().size();
       folder = folder.substr(0, folder.rfind('/')))
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0) << folder;
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(peer, &status, 0), peer);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the peer could not connect";

  // Root's result, written after the refused one, is the only one taken.
  std::vector<std::unique_ptr<PipeMessageBase>> engine;
  engine.push_back(std::make_unique<LoginResultPipeMessage>(3, 50, 5, 1));
  Deliver(std::move(engine));
  ASSERT_TRUE(WaitUntil([&] { return received.count() > 0; }));
  listener.Stop();
  const std::vector<LoginResult>& got = received.got;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 3);
  EXPECT_EQ(got[0].quota, 50);
  EXPECT_TRUE(log.Contains("Error: Refused a login result from a process that is not the engine"));
}

}  // namespace
}  // namespace zarn
