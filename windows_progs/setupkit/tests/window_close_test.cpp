// Closing windows through the exports: windows of this process, served on its control socket
// in a temporary root, found by title and class the way the installer names them.
#include "setupkit/window_close.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/system_root.h"
#include "setupkit/setupkit.h"
#include "support/silent_window_owner.h"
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

// Windows of many processes of another user that never answer (a member can start as many as
// it likes) hold the installer once, not once each, and the status program among them is still
// closed.
TEST(WindowCloseManyTest, SilentOwnersHoldTheCloseStepOnceNotEach) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempRoot root;
  std::filesystem::create_directories(platform::WindowSocketFolder());
  for (std::string f = platform::WindowSocketFolder(); f.size() >= root.path().size();
       f = f.substr(0, f.rfind('/')))
    ASSERT_EQ(chmod(f.c_str(), 0755), 0) << f;
  ASSERT_EQ(chmod(platform::WindowSocketFolder().c_str(), 01777), 0);
  constexpr int kSilentOwners = 40;
  constexpr int64_t kTimeoutMs = 500;
  std::vector<std::unique_ptr<testing::SilentWindowOwner>> owners;
  for (int i = 0; i < kSilentOwners; ++i) {
    owners.push_back(std::make_unique<testing::SilentWindowOwner>(kClass, kStatusTitle, 65534));
    ASSERT_TRUE(owners.back()->serving());
  }
  std::atomic<int> closed{0};
  auto status_program = platform::WindowMessageServer::Start(
      [&](WindowHandle, uint32_t message, uint64_t wparam, int64_t, const std::function<bool()>&) {
        closed += message == platform::kWindowMessageCommand && wparam == kCloseCommandWparam;
        return true;
      });
  ASSERT_NE(status_program, nullptr);
  status_program->Register(kClass, kStatusTitle);

  const auto start = std::chrono::steady_clock::now();
  const WindowMessage command{platform::kWindowMessageCommand, kCloseCommandWparam, true};
  EXPECT_TRUE(SendToNamedWindows(kPrefix, kClass, command, kTimeoutMs));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(closed.load(), 1);
  // One after the other they would take kSilentOwners times the time limit.
  EXPECT_LT(took, std::chrono::milliseconds(10 * kTimeoutMs + kWindowListTimeoutMs));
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
