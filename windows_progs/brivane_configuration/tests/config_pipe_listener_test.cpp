#include "brivane_configuration/config_pipe_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pipe_io.h"
#include "platform/named_pipe.h"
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

TEST(ConfigPipeListener, TakesLoginResultsDropsOtherMessagesAndServesTheNextWriter) {
  testing::TempDataFolder install;
  std::mutex lock;
  std::vector<LoginResult> got;
  ConfigPipeListener listener([&](const LoginResult& r) {
    std::lock_guard<std::mutex> hold(lock);
    got.push_back(r);
  });
  listener.Start();
  ASSERT_TRUE(WaitUntil([&] { return listener.listening(); }));
  std::vector<std::unique_ptr<PipeMessageBase>> first;
  first.push_back(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  first.push_back(std::make_unique<LoginResultPipeMessage>(0, 1000, 10, 1));
  Deliver(std::move(first));
  std::vector<std::unique_ptr<PipeMessageBase>> second;
  second.push_back(std::make_unique<LoginResultPipeMessage>(3, -1, 0, 2));
  Deliver(std::move(second));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0].result, 0);
  EXPECT_EQ(got[0].quota, 1000);
  EXPECT_EQ(got[0].used, 10);
  EXPECT_EQ(got[0].encryption_type, 1);
  EXPECT_EQ(got[0].source, LoginResult::Source::kEngine);
  EXPECT_EQ(got[1].result, 3);
  EXPECT_EQ(got[1].quota, -1);
  listener.Stop();  // joins though no writer comes
}

}  // namespace
}  // namespace zarn
