// Taking the clients of root's pipes: every client queued is taken at once and judged by its
// credentials alone (the account database read once per user in a burst), one already gone is
// dropped without a word, and a member's connect flood keeps neither root nor another member out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/counted_log.h"
#include "core/pipe_client_admission.h"
#include "core/pipe_client_pool.h"
#include "platform/named_pipe.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/thread_user.h"

namespace zarn {
namespace {

constexpr char kFloodedPipe[] = "\\\\.\\pipe\\zarntest";

// A connection to kFloodedPipe as the user uid (the test process is root and plays several users).
std::unique_ptr<platform::PipeConnection> OpenFloodedAs(uint32_t uid,
                                                        const platform::PipeConnectWait& wait = {}) {
  testing::ScopedThreadUser as(uid);
  EXPECT_TRUE(as.ok());
  int error = platform::kPipeErrorNone;
  std::unique_ptr<platform::PipeConnection> pipe = platform::OpenPipe(kFloodedPipe, &error, wait);
  EXPECT_TRUE(pipe || wait.ms == 0) << uid << ": " << error;
  return pipe;
}

TEST(PipeAcceptorTest, TakesEveryQueuedClientAtOnceAndJudgesEachByItsCredentials) {
  if (geteuid() != 0) GTEST_SKIP() << "members are played by switching user";
  testing::TempRoot root;
  testing::LogCapture log;
  std::unique_ptr<platform::PipeListener> listener = platform::PipeListener::Create(kFloodedPipe);
  ASSERT_NE(listener, nullptr);
  enum class How { kStays, kSendsAndCloses, kClosesAtOnce };
  struct Case {
    uint32_t uid;
    How how;
    bool taken;
  };
  constexpr uint32_t kRefused = 1001;
  const Case cases[] = {
      {1000, How::kStays, true},
      {1000, How::kClosesAtOnce, false},  // a connect and close: nothing to serve
      {1000, How::kSendsAndCloses, true},  // a request written and closed is served
      {kRefused, How::kStays, false},
      {kRefused, How::kClosesAtOnce, false},
      {0, How::kStays, true},  // comes first, through its door
  };
  std::vector<std::unique_ptr<platform::PipeConnection>> clients;
  for (const Case& c : cases) {
    std::unique_ptr<platform::PipeConnection> client = OpenFloodedAs(c.uid);
    ASSERT_NE(client, nullptr);
    if (c.how == How::kSendsAndCloses) {
      ASSERT_TRUE(client->WriteAll("r", 1));
    }
    if (c.how != How::kStays) client->Close();
    clients.push_back(std::move(client));
  }

  std::map<std::pair<uint32_t, uint32_t>, int> judged;
  CountedLog refusals;
  PipeAcceptor acceptor(kFloodedPipe, [&](platform::PipeConnection& client) {
    const auto peer = client.GetPeerCredentials();
    ++judged[{peer->uid, peer->gid}];
    return peer->uid != kRefused;
  }, "ConnectNamedPipe failed: ", refusals);
  std::vector<uint32_t> taken;
  const int accepted = acceptor.TakeWaiting(*listener, {}, 0, [&](auto client) {
    taken.push_back(client->GetPeerCredentials()->uid);
  });
  EXPECT_EQ(accepted, static_cast<int>(std::size(cases)));
  EXPECT_EQ(taken, (std::vector<uint32_t>{0, 1000, 1000}));
  for (const auto& [user, times] : judged) EXPECT_EQ(times, 1) << user.first;
  EXPECT_EQ(judged.size(), 3u);
  const std::string refused = "Warning: Refused client of \\\\.\\pipe\\zarntest (user 1001)";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{refused})) << "the second is counted";
  refusals.WriteDue(true);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{refused, refused}));
  // The refused clients were closed.
  size_t available = 0;
  EXPECT_FALSE(clients[3]->PeekAvailable(&available));

  // Nothing more queued: the wait ends on its time, or on the stop.
  EXPECT_EQ(acceptor.TakeWaiting(*listener, {}, 0, [](auto) {}), 0);
  EXPECT_EQ(acceptor.TakeWaiting(*listener, [] { return true; }, -1, [](auto) {}), 0);
}

// A member connects and closes from several threads as fast as it can: root's and another
// member's clients, waiting for their place in the queue as every client does, are all served,
// and none of the flood's connections keeps a place.
TEST(PipeClientPoolTest, AConnectFloodKeepsNeitherRootNorAnotherMemberOut) {
  if (geteuid() != 0) GTEST_SKIP() << "members are played by switching user";
  testing::TempRoot root;
  std::mutex lock;
  std::vector<uint32_t> served;
  PipeClientPool pool({kFloodedPipe, "writers", 8, 2},
                      [](platform::PipeConnection&) { return true; },
                      [&](platform::PipeConnection& client, const platform::PeerCredentials& peer) {
                        char byte = 0;
                        if (!client.ReadExact(&byte, 1)) return;
                        std::lock_guard<std::mutex> hold(lock);
                        served.push_back(peer.uid);
                      });
  ASSERT_TRUE(pool.Start());
  for (int i = 0; i < 6000 && !platform::OpenPipe(kFloodedPipe); ++i)  // until the pipe is served
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<bool> flooding{true};
  std::atomic<int> flood_connects{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 3; ++i) {
    flood.emplace_back([&] {
      testing::ScopedThreadUser as(1000);
      while (flooding) {
        if (platform::OpenPipe(kFloodedPipe, nullptr, {0})) ++flood_connects;
      }
    });
  }
  while (flood_connects < 1000) std::this_thread::yield();
  // One request after the other, each served before the next is made.
  const auto served_count = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return served.size();
  };
  std::vector<uint32_t> asked;
  for (int i = 0; i < 5; ++i) {
    for (uint32_t uid : {0u, 1001u}) {
      std::unique_ptr<platform::PipeConnection> client = OpenFloodedAs(uid);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(client->WriteAll("x", 1));
      asked.push_back(uid);
      for (int wait = 0; wait < 6000 && served_count() < asked.size(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  flooding = false;
  for (std::thread& t : flood) t.join();
  for (int i = 0; i < 6000 && pool.Connected() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(served, asked);
  }
  EXPECT_EQ(pool.Connected(), 0);
  pool.Stop();
}

}  // namespace
}  // namespace zarn
