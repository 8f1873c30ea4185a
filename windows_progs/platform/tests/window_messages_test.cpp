#include "platform/window_messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/named_pipe.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

struct Received {
  std::atomic<int> count{0};
  std::atomic<uint32_t> message{0};
  std::atomic<uint64_t> wparam{0};
  std::atomic<int64_t> lparam{0};
};

TEST(WindowMessagesTest, WindowsAreListedByClassAndTitleAndMessagesDelivered) {
  testing::TempRoot root;
  Received got;
  std::unique_ptr<WindowMessageServer> server = WindowMessageServer::Start(
      [&got](WindowHandle, uint32_t message, uint64_t wparam, int64_t lparam,
             const std::function<bool()>&) {
        ++got.count;
        got.message = message;
        got.wparam = wparam;
        got.lparam = lparam;
        return message == kWindowMessageCommand;
      });
  ASSERT_TRUE(server);
  const WindowHandle status = server->Register("ZarnStatusFrame", "Zarn Remote Backup - Status");
  const WindowHandle history = server->Register("ZarnHistoryFrame", "Zarn Remote Backup - History");
  EXPECT_EQ(status >> 32, static_cast<uint64_t>(getpid()));
  EXPECT_NE(status, history);

  std::vector<TopLevelWindow> windows = ListTopLevelWindows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].window_class, "ZarnStatusFrame");
  EXPECT_EQ(windows[0].title, "Zarn Remote Backup - Status");
  EXPECT_EQ(windows[1].handle, history);
  EXPECT_EQ(windows[0].owner_uid, static_cast<uint32_t>(geteuid()));

  EXPECT_EQ(SendWindowMessage(status, kWindowMessageCommand, 0x00100000, static_cast<int64_t>(status)),
            SendOutcome::kHandled);
  EXPECT_EQ(got.wparam.load(), 0x00100000u);
  EXPECT_EQ(got.lparam.load(), static_cast<int64_t>(status));
  EXPECT_EQ(SendWindowMessage(history, kWindowMessageClose, 0, 0), SendOutcome::kNotHandled);
  EXPECT_EQ(got.count.load(), 2);

  server->SetTitle(status, "renamed");
  server->Unregister(history);
  windows = ListTopLevelWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title, "renamed");
  EXPECT_EQ(SendWindowMessage(history, kWindowMessageClose, 0, 0), SendOutcome::kNoSuchWindow);
  EXPECT_EQ(got.count.load(), 2);  // never delivered

  server.reset();
  EXPECT_TRUE(ListTopLevelWindows().empty());
  EXPECT_EQ(SendWindowMessage(status, kWindowMessageClose, 0, 0), SendOutcome::kFailed);
}

TEST(WindowMessagesTest, StaleSocketsAndStrangersAreSkipped) {
  testing::TempRoot root;
  std::filesystem::create_directories(WindowSocketFolder());
  std::ofstream(WindowSocketFolder() + "/notes.txt") << "not a socket";
  {
    // A socket left by a process that has gone.
    std::unique_ptr<PipeListener> gone = PipeListener::CreateAt(WindowSocketFolder() + "/999999");
    ASSERT_TRUE(gone);
  }
  EXPECT_TRUE(ListTopLevelWindows().empty());
}

TEST(WindowMessagesTest, DestroyingTheServerEndsADeliveryThatWaits) {
  testing::TempRoot root;
  std::atomic<bool> waiting{false};
  std::unique_ptr<WindowMessageServer> server = WindowMessageServer::Start(
      [&waiting](WindowHandle, uint32_t, uint64_t, int64_t, const std::function<bool()>& stop) {
        waiting = true;
        while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
      });
  ASSERT_TRUE(server);
  const WindowHandle w = server->Register("C", "T");
  std::thread sender([w] { SendWindowMessage(w, kWindowMessageClose, 0, 0, 60000); });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.reset();  // must not hang on the delivery
  sender.join();
}

}  // namespace
}  // namespace zarn::platform
