/*
 * Tests the window-message server and its clients: a process starts one WindowMessageServer with a
 * handler, registers windows with a class and title, and any process lists them with
 * ListTopLevelWindows and sends to them with SendWindowMessage. The handler's return value decides
 * the outcome the sender sees, true giving kHandled and false kNotHandled. The tests check listing
 * order and content, what happens to messages after Unregister and after the server is destroyed,
 * and that stray files, dead or forged sockets, silent clients and a handler that waits do not
 * break listing or sending.
 */
#include "platform/window_messages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/named_pipe.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

// What the handler last received; the test reads these after each send, and atomics keep those
// reads from racing with wherever the handler runs.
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
        // Returning true only for kWindowMessageCommand makes the command send come back kHandled
        // and the close send kNotHandled.
        return message == kWindowMessageCommand;
      });
  ASSERT_TRUE(server);
  const WindowHandle status = server->Register("ZarnStatusFrame", "Zarn Remote Backup - Status");
  const WindowHandle history = server->Register("ZarnHistoryFrame", "Zarn Remote Backup - History");
  // A handle carries its owner's process id in its upper 32 bits.
  EXPECT_EQ(status >> 32, static_cast<uint64_t>(getpid()));
  EXPECT_NE(status, history);

  // Windows come back in the order they were registered, which is why index 0 is the status frame.
  std::vector<TopLevelWindow> windows = ListTopLevelWindows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].owner_uid, static_cast<uint32_t>(geteuid()));
  EXPECT_EQ(windows[0].window_class, "ZarnStatusFrame");
  EXPECT_EQ(windows[0].title, "Zarn Remote Backup - Status");
  EXPECT_EQ(windows[1].handle, history);
  EXPECT_EQ(windows[0].owner_uid, static_cast<uint32_t>(geteuid()));

  EXPECT_EQ(SendWindowMessage(status, kWindowMessageCommand, 0x00100000, static_cast<int64_t>(status)),
            SendOutcome::kHandled);
  EXPECT_EQ(got.wparam.load(), 0x00100000u);
  EXPECT_EQ(got.lparam.load(), static_cast<int64_t>(status));
  EXPECT_EQ(SendWindowMessage(history, kWindowMessageClose, 0, 0), SendOutcome::kNotHandled);
  // Both sends reached the handler, including the unhandled close.
  EXPECT_EQ(got.count.load(), 2);

  server->SetTitle(status, "renamed");
  server->Unregister(history);
  windows = ListTopLevelWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title, "renamed");
  // An unregistered handle is refused before the handler runs, so the count stays at 2.
  EXPECT_EQ(SendWindowMessage(history, kWindowMessageClose, 0, 0), SendOutcome::kNoSuchWindow);
  EXPECT_EQ(got.count.load(), 2);  // never delivered

  server.reset();
  EXPECT_TRUE(ListTopLevelWindows().empty());
  // With the server gone the handle's process serves nothing, which is reported as kFailed rather
  // than kNoSuchWindow.
  EXPECT_EQ(SendWindowMessage(status, kWindowMessageClose, 0, 0), SendOutcome::kFailed);
}

TEST(WindowMessagesTest, StaleSocketsAndStrangersAreSkipped) {
  testing::TempRoot root;
  std::filesystem::create_directories(WindowSocketFolder());
  // A plain file in the socket folder must be passed over.
  std::ofstream(WindowSocketFolder() + "/notes.txt") << "not a socket";
  {
    // A socket left by a process that has gone.
    std::unique_ptr<PipeListener> gone =
        PipeListener::CreateAt(WindowSocketFolder() + "/999999-00", nullptr, SocketFolder::kShared);
    ASSERT_TRUE(gone);
  }
  // Neither the text file nor the socket whose listener has ended yields a window.
  EXPECT_TRUE(ListTopLevelWindows().empty());
}

// A socket named for another process, served by this one, claiming that process's windows.
class ForgedWindows {
 public:
  // Serves a fixed listing under a chosen socket name; serving() is false when the socket could
  // not be created.
  ForgedWindows(uint32_t pid, const std::string& name) {
    listener_ = PipeListener::CreateAt(WindowSocketFolder() + "/" + name, nullptr,
                                       SocketFolder::kShared);
    if (!listener_) return;
    thread_ = std::thread([this, pid] {
      // Accept polls stop_, so the loop ends, and the destructor's join returns, once stop_ is set
      // and Accept gives null.
      while (std::unique_ptr<PipeConnection> c = listener_->Accept([this] { return stop_.load(); })) {
        uint32_t op = 0;
        // The 4-byte request code is read and ignored; every client gets the same reply.
        if (!c->ReadExact(&op, 4)) continue;
        const std::string title = "Zarn Remote Backup";
        std::string reply(4, '\0');
        // A 4-byte window count of 1, with byte 0 holding the 1 and the other three bytes zero;
        // each window then follows as an 8-byte handle and then class and title, each a 4-byte
        // length followed by its bytes.
        reply[0] = 1;  // one window: the other process's first
        // For pid 4321 the handle is 4321 << 32 | 1, the first window of that process.
        const uint64_t handle = (uint64_t{pid} << 32) | 1;
        reply.append(reinterpret_cast<const char*>(&handle), 8);
        const uint32_t sizes[2] = {4, static_cast<uint32_t>(title.size())};
        reply.append(reinterpret_cast<const char*>(&sizes[0]), 4).append("Cls0");
        reply.append(reinterpret_cast<const char*>(&sizes[1]), 4).append(title);
        c->WriteAll(reply.data(), reply.size());
      }
    });
  }
  ~ForgedWindows() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool serving() const { return listener_ != nullptr; }

 private:
  std::unique_ptr<PipeListener> listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// No one speaks for another process's windows: a socket must be served by the process its
// name gives.
TEST(WindowMessagesTest, ASocketUnderAnotherProcesssNameIsNotBelieved) {
  testing::TempRoot root;
  // The parent process is alive but is not this one, so sockets named for it are served by the
  // wrong process.
  const uint32_t other = static_cast<uint32_t>(getppid());
  ForgedWindows plain(other, std::to_string(other));
  ForgedWindows tagged(other, std::to_string(other) + "-0123456789abcdef");
  ASSERT_TRUE(plain.serving() && tagged.serving());
  EXPECT_TRUE(ListTopLevelWindows().empty());
  // The 1000 is a timeout, keeping a refused send from waiting long.
  EXPECT_EQ(SendWindowMessage((uint64_t{other} << 32) | 1, kWindowMessageClose, 0, 0, 1000),
            SendOutcome::kFailed);
}

// A connection that says nothing is dropped at once: it cannot keep a sender from the
// window's owner. Only the owner's user and root may connect at all (0600).
TEST(WindowMessagesTest, ASilentClientDoesNotHoldTheServer) {
  testing::TempRoot root;
  std::atomic<int> delivered{0};
  std::unique_ptr<WindowMessageServer> server = WindowMessageServer::Start(
      [&](WindowHandle, uint32_t, uint64_t, int64_t, const std::function<bool()>&) {
        ++delivered;
        return true;
      });
  ASSERT_TRUE(server);
  const WindowHandle w = server->Register("C", "T");
  int error = 0;
  // A second Start in the same process fails and reports kPipeErrorPipeBusy through error.
  EXPECT_EQ(WindowMessageServer::Start({}, &error), nullptr) << "one server a process";
  EXPECT_EQ(error, kPipeErrorPipeBusy);

  std::vector<std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator(WindowSocketFolder()))
    sockets.push_back(entry.path());
  ASSERT_EQ(sockets.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(sockets[0].c_str(), &st), 0);
  // Only the owner may read and write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::unique_ptr<PipeConnection> silent = OpenSocketAt(sockets[0]);
  ASSERT_TRUE(silent);
  // With the silent connection still open, a real sender is still served within its 1000 timeout.
  EXPECT_EQ(SendWindowMessage(w, kWindowMessageClose, 0, 0, 1000), SendOutcome::kHandled);
  EXPECT_EQ(delivered.load(), 1);
}

TEST(WindowMessagesTest, DestroyingTheServerEndsADeliveryThatWaits) {
  testing::TempRoot root;
  std::atomic<bool> waiting{false};
  std::unique_ptr<WindowMessageServer> server = WindowMessageServer::Start(
      [&waiting](WindowHandle, uint32_t, uint64_t, int64_t, const std::function<bool()>& stop) {
        // Tells the test that the handler has started and is now waiting on stop().
        waiting = true;
        while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
      });
  ASSERT_TRUE(server);
  const WindowHandle w = server->Register("C", "T");
  // The 60000 timeout is far longer than the test should run, so the sender returns only when the
  // server ends the delivery.
  std::thread sender([w] { SendWindowMessage(w, kWindowMessageClose, 0, 0, 60000); });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Destruction must make stop() return true so that the handler returns, then finish; the join
  // shows that the sender was released as well.
  server.reset();  // must not hang on the delivery
  sender.join();
}

}  // namespace
}  // namespace zarn::platform
