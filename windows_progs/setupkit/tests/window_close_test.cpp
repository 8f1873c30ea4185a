// Closing windows through the exports: windows of this process, served on its control socket
// in a temporary root, found by title and class the way the installer names them.
#include "setupkit/window_close.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "setupkit/setupkit.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using platform::TopLevelWindow;
using platform::WindowHandle;

constexpr char kClass[] = "ZarnStatusFrame";
constexpr char kPrefix[] = "Zarn Remote Backup";
constexpr char kStatusTitle[] = "Zarn Remote Backup (1.6.4.6) - Status";

struct Received {
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

class WindowCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = platform::WindowMessageServer::Start(
        [this](WindowHandle window, uint32_t message, uint64_t wparam, int64_t lparam,
               const std::function<bool()>& stop) {
          if (window == hung_) {
            while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
          }
          std::lock_guard<std::mutex> hold(lock_);
          received_[window].push_back({message, wparam, lparam});
          // Only the status window acts on the close command.
          return window == status_ && message == platform::kWindowMessageCommand &&
                 wparam == kCloseCommandWparam;
        });
    ASSERT_NE(server_, nullptr);
    status_ = server_->Register(kClass, kStatusTitle);
    history_ = server_->Register(kClass, "Zarn Remote Backup (1.6.4.6) - History");
    config_ = server_->Register(kClass, "Zarn Remote Backup (1.6.4.6) - Configuration");
    short_ = server_->Register(kClass, "Zarn");
    other_ = server_->Register(kClass, "Another program");
    same_title_ = server_->Register("OtherClass", kStatusTitle);
  }
  std::map<WindowHandle, std::vector<Received>> TakeReceived() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(received_, {});
  }

  testing::TempRoot root_;
  std::mutex lock_;
  std::map<WindowHandle, std::vector<Received>> received_;
  std::atomic<WindowHandle> hung_{0};
  WindowHandle status_ = 0, history_ = 0, config_ = 0, short_ = 0, other_ = 0, same_title_ = 0;
  std::unique_ptr<platform::WindowMessageServer> server_;
};

TEST_F(WindowCloseTest, TheCloseCommandGoesToEveryWindowOfTheClassWithThePrefix) {
  EXPECT_EQ(PostCloseCommandMessage(kPrefix, kClass), 1);
  auto got = TakeReceived();
  ASSERT_EQ(got.size(), 3u);
  for (WindowHandle w : {status_, history_, config_}) {
    ASSERT_EQ(got[w].size(), 1u);
    EXPECT_EQ(got[w][0].message, platform::kWindowMessageCommand);
    EXPECT_EQ(got[w][0].wparam, 0x00100000u);
    EXPECT_EQ(got[w][0].lparam, static_cast<int64_t>(w));  // the window's own handle
  }
}

TEST_F(WindowCloseTest, TheSearchFollowsTitleAndClass) {
  struct Case {
    const char* title;
    const char* window_class;
    int result;
    std::vector<WindowHandle*> reached;
  };
  const std::vector<Case> cases = {
      // No class: the whole title, of any class; a prefix alone names nothing.
      {kStatusTitle, "", 1, {&status_, &same_title_}},
      {kPrefix, "", 0, {}},
      {kPrefix, nullptr, 0, {}},
      // No title: every window of the class.
      {"", kClass, 1, {&status_, &history_, &config_, &short_, &other_}},
      // Both: a title shorter than the prefix is no match.
      {"Zarn Remote Backup (1.6.4.6) - S", kClass, 1, {&status_}},
      {kPrefix, "NoSuchClass", 0, {}},
      // Neither: nothing is sent.
      {"", "", 0, {}},
      {nullptr, nullptr, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title ? c.title : "(null)") + " / " +
                 (c.window_class ? c.window_class : "(null)"));
    EXPECT_EQ(PostCloseMessage(c.title, c.window_class), c.result);
    auto got = TakeReceived();
    EXPECT_EQ(got.size(), c.reached.size());
    for (WindowHandle* w : c.reached) {
      ASSERT_EQ(got[*w].size(), 1u);
      EXPECT_EQ(got[*w][0].message, platform::kWindowMessageClose);
      EXPECT_EQ(got[*w][0].wparam, 0u);
      EXPECT_EQ(got[*w][0].lparam, 0);
    }
  }
}

TEST_F(WindowCloseTest, AnOwnerThatDoesNotAnswerDoesNotHoldTheInstaller) {
  hung_ = status_;
  const WindowMessage command{platform::kWindowMessageCommand, kCloseCommandWparam, true};
  // The owner is stuck on the first window it was sent: nothing more goes to it.
  EXPECT_FALSE(SendToNamedWindows(kStatusTitle, kClass, command, 300));
  EXPECT_TRUE(TakeReceived().empty());
  hung_ = 0;
}

TEST_F(WindowCloseTest, WindowsThatAreGoneAreNotCounted) {
  server_->Unregister(status_);
  server_->Unregister(history_);
  server_->Unregister(config_);
  EXPECT_EQ(PostCloseCommandMessage("Zarn Remote Backup (", kClass), 0);
  server_.reset();
  EXPECT_EQ(PostCloseMessage("", kClass), 0);
}

}  // namespace
}  // namespace zarn
