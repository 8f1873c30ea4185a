// What a user can make a root program log at will is counted: a member's flood of bad frames on
// a pool's pipe adds a line a minute with its count, and hides neither another kind of fault nor
// another user's.
#include "core/counted_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/pipe_client_pool.h"
#include "core/pipe_io.h"
#include "platform/clock.h"
#include "platform/named_pipe.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\zarntest";
constexpr uint32_t kMember = 1000;
constexpr uint32_t kOtherMember = 1001;

// The server's end of a client, as the kernel would name the user uid.
class ClientOf : public platform::ForwardingPipeConnection {
 public:
  ClientOf(std::unique_ptr<platform::PipeConnection> end, uint32_t uid)
      : ForwardingPipeConnection(*end), end_(std::move(end)), uid_(uid) {}
  std::optional<platform::PeerCredentials> GetPeerCredentials() override {
    return platform::PeerCredentials{uid_, uid_, getpid()};
  }

 private:
  std::unique_ptr<platform::PipeConnection> end_;
  uint32_t uid_;
};

std::string Frame(uint32_t code, uint32_t length) {
  std::string frame;
  for (uint32_t v : {code, length})
    for (int i = 0; i < 4; ++i) frame += static_cast<char>(v >> (8 * i));
  return frame;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

TEST(CountedLogTest, AMembersFloodOfBadFramesIsCountedAndHidesNoOtherFault) {
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  testing::TempRoot root;
  testing::LogCapture log;
  // Served as the command pipe serves its writers.
  PipeClientPool pool({kPipe, "writers", 64, 64}, [](platform::PipeConnection&) { return true; },
                      [](platform::PipeConnection& client, const platform::PeerCredentials&) {
                        std::unique_ptr<PipeMessageBase> message;
                        while (ReadPipeMessage(&client, &message, {})) message.reset();
                      });
  int error = 0;
  std::unique_ptr<platform::PipeListener> listener = platform::PipeListener::Create(kPipe, &error);
  ASSERT_NE(listener, nullptr) << error;
  ASSERT_TRUE(pool.Start(std::move(listener)));
  // Connections of uid, one frame each, served to their end (a user holds 64 at once).
  auto send = [&](uint32_t uid, const std::string& frame, int connections = 1) {
    for (int i = 0; i < connections; ++i) {
      auto [client, server] = platform::CreatePipePair();
      ASSERT_TRUE(client->WriteAll(frame.data(), frame.size()));
      pool.Take(std::make_unique<ClientOf>(std::move(server), uid));
    }
    ASSERT_TRUE(WaitUntil([&] { return pool.Connected() == 0; }));
  };
  const std::string too_long = "Warning: Bad pipe message (code 0, length 2147483647)";
  const std::string no_message = "Warning: Bad pipe message (code 37, length 0)";

  // 10,000 frames, 50 every 450 ms.
  constexpr int kFlood = 10000;
  constexpr int kAtOnce = 50;
  for (int i = 0; i < kFlood; i += kAtOnce) {
    send(kMember, Frame(0, 0x7fffffff), kAtOnce);
    if (i == 1000) {
      // Another kind of fault of the same member, and the same fault of another member, show
      // at once amid the flood; root's are each written.
      send(kMember, Frame(37, 0));
      send(kOtherMember, Frame(0, 0x7fffffff));
      send(0, Frame(0, 0x7fffffff));
      send(0, Frame(0, 0x7fffffff));
    }
    clock.Advance(9 * kAtOnce);
  }
  // The last count is written once its minute is up, with no frame after it: the pool looks
  // round.
  clock.Advance(CountedLogLine::kIntervalMs);
  ASSERT_TRUE(WaitUntil([&] { return log.Lines().size() >= 7; }))
      << ::testing::PrintToString(log.Lines());
  pool.Stop();
  // The member's first at once; the 6,700 that followed up to the first one after a minute
  // (60.3 s) in one line then; the last 3,299 in one line a minute after that.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             too_long, no_message, too_long, too_long, too_long,
                             too_long + " (user 1000, 6700 more times within a minute)",
                             too_long + " (user 1000, 3299 more times within a minute)"}));
}

// A refused request is told in several lines: they are written together or counted as one.
// Lines a thread drops (a request tried again has told its fault already) are not counted
// either; and where no user is served, every line is written.
TEST(CountedLogTest, AnOccurrenceOfSeveralLinesCountsOnceAndADroppedOneNotAtAll) {
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  testing::LogCapture log;
  CountedLog counted;
  auto refuse = [] { LogCountedLines(LOG_ERROR, "refused", {"Refused a", "Refused b"}); };
  {
    ScopedCountedLog as(counted, kMember);
    refuse();
    refuse();
    {
      ScopedLogSuppressor quiet;
      refuse();
    }
  }
  refuse();  // no user served
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Error: Refused a", "Error: Refused b",
                                                   "Error: Refused a", "Error: Refused b"}));
  log.Clear();
  // A single one held is written as it was; more than one in one line with their count.
  clock.Advance(CountedLogLine::kIntervalMs);
  counted.WriteDue();
  {
    ScopedCountedLog as(counted, kMember);
    refuse();
    refuse();
  }
  clock.Advance(CountedLogLine::kIntervalMs);
  counted.WriteDue();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Error: Refused a", "Error: Refused b",
                             "Error: Refused a (user 1000, 2 more times within a minute)"}));
}

}  // namespace
}  // namespace zarn
