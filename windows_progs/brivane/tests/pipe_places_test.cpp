// Places on the engine's pooled pipes (restore and login) as several users use them at once:
// every way a connection ends gives its place back, no set of users keeps out root or a user
// with nothing connected, requests beyond the free places wait for one, and the refusal lines
// count every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "brivane/login_pipe_server.h"
#include "brivane/restore_pipe_server.h"
#include "core/pipe_client_admission.h"
#include "core/pipe_io.h"
#include "core/restore_request_client.h"
#include "core/result_codes.h"
#include "engine_test_util.h"
#include "platform/clock.h"
#include "platform/user_identity.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/thread_user.h"

namespace zarn {
namespace {

using testing::ClientOf;
using testing::ClosedByServer;
using testing::FakeClient;
using testing::Send;
using testing::WaitUntil;

constexpr int64_t kLongMs = 600000;  // a client's time that no case reaches

RestoreItem OneFile(int i) {
  return RestoreItem("C:\\home\\m\\f" + std::to_string(i), "C:\\home\\m\\r" + std::to_string(i),
                     10, true, 1, 1700000000, 0x20);
}

RestoreRequest OneFileRequest(int i) {
  RestoreRequest request;
  request.items.push_back(OneFile(i));
  return request;
}

// Who a server under test served, in order.
struct ServedUsers {
  void Note(uint32_t uid) {
    std::lock_guard<std::mutex> hold(lock);
    served.push_back(uid);
  }
  size_t Served() {
    std::lock_guard<std::mutex> hold(lock);
    return served.size();
  }

  std::mutex lock;
  std::vector<uint32_t> served;
};

// The restore pipe's server with an intake that takes everything in.
struct RestoreServer : ServedUsers {
  static constexpr int kShared = RestorePipeServer::kMaxClients;
  static constexpr int kPerUser = RestorePipeServer::kPerUserClients;

  explicit RestoreServer(int64_t request_ms)
      : server([this](const RestoreRequest&, uint32_t uid, int64_t* id) {
                 Note(uid);
                 *id = static_cast<int64_t>(Served());
                 return RESULT_OK;
               },
               [](platform::PipeConnection&) { return true; }, request_ms) {}
  PipeClientPool& pool() { return server.pool(); }
  void Stop() { server.Stop(); }

  // One whole request, answered.
  bool Ask(FakeClient& client) {
    int64_t id = 0;
    return AskForRestoreOn(*client.own, OneFileRequest(1), &id) == RestoreRequestAnswer::kTaken;
  }
  // A request the server refuses for its content: files before the request.
  static void SendRefused(platform::PipeConnection& own) {
    Send(own, std::make_unique<RestoreItemsPipeMessage>(RestoreItemArray{OneFile(1)}));
  }

  RestorePipeServer server;
};

// The login pipe's server with a hook that notes who was answered.
struct LoginServer : ServedUsers {
  static constexpr int kShared = LoginPipeServer::kMaxClients;
  static constexpr int kPerUser = LoginPipeServer::kPerUserClients;

  explicit LoginServer(int64_t request_ms)
      : server([this](const LoginPipeMessage&, uint32_t uid) { Note(uid); },
               nullptr, {request_ms, kLoginRequestFrames}) {}
  PipeClientPool& pool() { return server.pool(); }
  void Stop() { server.Stop(); }

  // One login request, handed over as the configuration program does: written, then closed.
  bool Ask(FakeClient& client) {
    const size_t before = Served();
    if (!Send(*client.own, std::make_unique<LoginPipeMessage>("user", "pw", "m"))) return false;
    client.own->Close();
    return WaitUntil([&] { return Served() > before; });
  }
  // Frame after frame, more than a connection may carry.
  static void SendRefused(platform::PipeConnection& own) {
    for (int i = 0; i <= kLoginRequestFrames; ++i)
      Send(own, std::make_unique<PipeMessage>(MSG_BACKUP_START));
  }

  LoginPipeServer server;
};

template <typename Server>
class PooledPipeTest : public ::testing::Test {
 protected:
  testing::LogCapture log_;
};
using PooledServers = ::testing::Types<RestoreServer, LoginServer>;
TYPED_TEST_SUITE(PooledPipeTest, PooledServers);

// Answered, refused for its content, a frame that is no message, the client's time up, the
// client gone, the engine stopping: each gives the client's place back, so that a member never
// locks itself (or, as before, everyone) out.
TYPED_TEST(PooledPipeTest, EveryWayAConnectionEndsGivesItsPlaceBack) {
  enum class End { kAnswered, kRefused, kMalformed, kTimedOut, kClientGone, kEngineStopping };
  struct Way {
    End end;
    const char* name;
  };
  const Way ways[] = {{End::kAnswered, "answered"},     {End::kRefused, "refused"},
                      {End::kMalformed, "malformed"},   {End::kTimedOut, "timed out"},
                      {End::kClientGone, "client gone"}, {End::kEngineStopping, "engine stopping"}};
  for (const Way& way : ways) {
    TypeParam server(way.end == End::kTimedOut ? 100 : kLongMs);
    // More connections of one user than it may hold at once: a place kept by an ended one would
    // leave the last waiting.
    for (int i = 0; i <= TypeParam::kPerUser; ++i) {
      FakeClient client = ClientOf(1000);
      server.pool().Take(std::move(client.served));
      switch (way.end) {
        case End::kAnswered:
          EXPECT_TRUE(server.Ask(client)) << way.name;
          break;
        case End::kRefused:
          TypeParam::SendRefused(*client.own);
          break;
        case End::kMalformed: {
          const uint8_t frame[8] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f};  // far over the cap
          client.own->WriteAll(frame, sizeof(frame));
          break;
        }
        case End::kTimedOut:
          break;
        case End::kClientGone:
          client.own->WriteAll("\x16\0", 2);
          client.own->Close();
          break;
        case End::kEngineStopping:
          ASSERT_TRUE(WaitUntil([&] { return server.pool().Connected() == 1; })) << way.name;
          server.Stop();
          break;
      }
      if (client.own->IsOpen()) {
        EXPECT_TRUE(ClosedByServer(*client.own)) << way.name;
      }
      EXPECT_TRUE(WaitUntil([&] { return server.pool().Connected() == 0; }))
          << way.name << ": " << server.pool().Connected() << " places kept";
      if (way.end == End::kEngineStopping) break;
    }
    EXPECT_EQ(server.pool().Waiting(), 0u) << way.name;
  }
}

// Members who hold every shared place (and wait for more) with connections that send nothing
// keep out neither root nor a member with nothing connected.
TYPED_TEST(PooledPipeTest, MembersHoldingEveryPlaceKeepOutNeitherRootNorAnotherMember) {
  TypeParam server(kLongMs);
  const int members = (TypeParam::kShared + TypeParam::kPerUser - 2) / (TypeParam::kPerUser - 1);
  std::vector<FakeClient> held;
  for (int m = 0; m < members; ++m) {
    for (int i = 0; i <= TypeParam::kPerUser; ++i) {
      held.push_back(ClientOf(2000 + m));
      server.pool().Take(std::move(held.back().served));
    }
  }
  EXPECT_GT(server.pool().Waiting(), 0u);
  for (uint32_t newcomer : {3000u, 0u}) {
    FakeClient client = ClientOf(newcomer);
    server.pool().Take(std::move(client.served));
    EXPECT_TRUE(server.Ask(client)) << "user " << newcomer;
  }
  std::lock_guard<std::mutex> hold(server.lock);
  EXPECT_EQ(server.served, (std::vector<uint32_t>{3000, 0}));
}

// Several members each send many requests at the same moment (quick restores one after the
// other): every one is carried out, none refused; those without a place waited for one. Handed
// straight to the pool, and sent on the engine's pipe by the members themselves (when the test
// runs as root, which can play them).
TEST(RestorePlacesTest, ManyRequestsAtOnceAreAllCarriedOut) {
  constexpr int kMembers = 5;
  constexpr int kEach = 10;
  for (const bool on_the_pipe : {false, true}) {
    if (on_the_pipe && platform::ProcessUserId() != 0) continue;
    SCOPED_TRACE(on_the_pipe ? "on the pipe" : "handed to the pool");
    testing::TempRoot root;
    testing::LogCapture log;
    RestoreServer server(kLongMs);
    std::atomic<int> taken{0};
    std::vector<std::thread> askers;
    if (on_the_pipe) {
      ASSERT_TRUE(server.server.Start());
      ASSERT_TRUE(testing::OpenPipeWhenServed(kRestorePipeName));
      for (int m = 0; m < kMembers; ++m) {
        for (int i = 0; i < kEach; ++i) {
          askers.emplace_back([&, m] {
            testing::ScopedThreadUser as(4000 + m);
            int64_t id = 0;
            if (as.ok() && SendRestoreRequest(OneFileRequest(1), &id)) ++taken;
          });
        }
      }
    } else {
      std::vector<FakeClient> clients;
      for (int m = 0; m < kMembers; ++m) {
        for (int i = 0; i < kEach; ++i) clients.push_back(ClientOf(4000 + m));
      }
      for (FakeClient& client : clients) {
        askers.emplace_back([&] {
          int64_t id = 0;
          if (AskForRestoreOn(*client.own, OneFileRequest(1), &id) == RestoreRequestAnswer::kTaken)
            ++taken;
        });
      }
      // All arrive before any is answered.
      for (FakeClient& client : clients) server.pool().Take(std::move(client.served));
      for (std::thread& asker : askers) asker.join();
      askers.clear();
    }
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(taken, kMembers * kEach);
    std::map<uint32_t, int> per_member;
    for (uint32_t uid : server.served) ++per_member[uid];
    for (int m = 0; m < kMembers; ++m) EXPECT_EQ(per_member[4000 + m], kEach) << m;
    for (const std::string& line : log.Lines())
      EXPECT_EQ(line.find("Refused"), std::string::npos) << line;
  }
}

// The limit on its own, on a clock of the test's: who waits, who gets a freed place, how long a
// client waits, and that every refusal is counted in a line.
class PipeClientLimitTest : public ::testing::Test {
 protected:
  // A client of uid that the limit seats (true) or keeps waiting or refuses (false).
  bool Arrive(PipeClientLimit& limit, uint32_t uid) {
    clients_.push_back(ClientOf(uid));
    seated_.push_back(limit.Seat(std::move(clients_.back().served)));
    return seated_.back() != nullptr;
  }
  // The uid of the client that the place freed by the seated client `index` went to, or -1.
  int64_t LeaveAndSeeWhoFollows(PipeClientLimit& limit, size_t index) {
    std::unique_ptr<platform::PipeConnection> next = limit.Leave(seated_[index].get());
    seated_[index].reset();
    if (!next) return -1;
    const int64_t uid = next->GetPeerCredentials()->uid;
    seated_.push_back(std::move(next));
    return uid;
  }
  bool ClosedUnserved(size_t index) {
    size_t available = 0;
    return !clients_[index].own->PeekAvailable(&available);
  }

  platform::FakeClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
  testing::LogCapture log_;
  std::vector<FakeClient> clients_;
  std::vector<std::unique_ptr<platform::PipeConnection>> seated_;
};

TEST_F(PipeClientLimitTest, AFreedPlaceGoesToTheWaitingUserHoldingFewest) {
  PipeClientLimit limit("\\\\.\\pipe\\p", "writers", /*bound=*/1, /*per_user_bound=*/2,
                        {/*per_user=*/2, /*total=*/10, /*ms=*/5000});
  ASSERT_TRUE(Arrive(limit, 1000));   // 0: its own place
  ASSERT_TRUE(Arrive(limit, 1000));   // 1: the shared one
  ASSERT_FALSE(Arrive(limit, 1000));  // 2: waits, 1000 holds all it may
  ASSERT_TRUE(Arrive(limit, 2000));   // 3: its own place
  ASSERT_FALSE(Arrive(limit, 2000));  // 4: waits for a shared place
  ASSERT_FALSE(Arrive(limit, 2000));  // 5: waits
  ASSERT_FALSE(Arrive(limit, 2000));  // 6: one more than may wait: refused
  EXPECT_TRUE(ClosedUnserved(6));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "Warning: Refused 1 writers of \\\\.\\pipe\\p: 1 are connected"});
  EXPECT_EQ(limit.Connected(), 3);
  EXPECT_EQ(limit.WaitingClients(), 3u);

  // Both hold one when 1000's shared place frees: the earlier waiter takes it.
  EXPECT_EQ(LeaveAndSeeWhoFollows(limit, 1), 1000);
  // 2000's own place goes to 2000's first waiter.
  EXPECT_EQ(LeaveAndSeeWhoFollows(limit, 3), 2000);
  EXPECT_EQ(limit.WaitingClients(), 1u);

  // The last waiter's time runs out: closed, and counted when the minute is up.
  clock_.Advance(5000);
  limit.LookRound();
  EXPECT_EQ(limit.WaitingClients(), 0u);
  EXPECT_TRUE(ClosedUnserved(5));
  EXPECT_EQ(log_.Lines().size(), 1u);
  clock_.Advance(60000);
  limit.LookRound();
  EXPECT_EQ(log_.Lines().back(), "Warning: Refused 1 writers of \\\\.\\pipe\\p: 1 are connected");
}

// When as many wait as may, a user with at least two fewer waiting than the user with most
// takes the newest place of the latter: no set of users keeps another from waiting.
TEST_F(PipeClientLimitTest, NoSetOfUsersKeepsAnotherFromWaiting) {
  PipeClientLimit limit("\\\\.\\pipe\\p", "writers", /*bound=*/0, /*per_user_bound=*/1,
                        {/*per_user=*/3, /*total=*/3, /*ms=*/5000});
  ASSERT_TRUE(Arrive(limit, 1000));                             // 0: its own place
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Arrive(limit, 1000));  // 1-3: wait
  ASSERT_TRUE(Arrive(limit, 2000));                             // 4
  ASSERT_FALSE(Arrive(limit, 2000));                            // 5: waits in 3's place
  ASSERT_TRUE(Arrive(limit, 3000));                             // 6
  ASSERT_FALSE(Arrive(limit, 3000));                            // 7: waits in 2's place
  ASSERT_FALSE(Arrive(limit, 3000));                            // 8: one each: refused
  EXPECT_EQ(limit.WaitingClients(), 3u);
  for (size_t closed : {3u, 2u, 8u}) EXPECT_TRUE(ClosedUnserved(closed)) << closed;
  EXPECT_EQ(LeaveAndSeeWhoFollows(limit, 4), 2000);
  EXPECT_EQ(LeaveAndSeeWhoFollows(limit, 0), 1000);
  EXPECT_EQ(LeaveAndSeeWhoFollows(limit, 6), 3000);
}

// A burst of refusals is one line at once and one line with the rest when the minute is up (or
// when the limit ends), each per cause and per user.
TEST_F(PipeClientLimitTest, EveryRefusalIsCountedInALine) {
  {
    PipeClientLimit limit("\\\\.\\pipe\\p", "writers", /*bound=*/1, /*per_user_bound=*/1);
    ASSERT_TRUE(Arrive(limit, 1000));
    ASSERT_TRUE(Arrive(limit, 2000));
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(Arrive(limit, 1000));
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(Arrive(limit, 2000));
    const std::string refused = "Warning: Refused 1 writers of \\\\.\\pipe\\p: user ";
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{refused + "1000 has 1 connected",
                                                      refused + "2000 has 1 connected"}));
    clock_.Advance(30000);
    limit.LookRound();
    EXPECT_EQ(log_.Lines().size(), 2u);
    clock_.Advance(30000);
    limit.LookRound();
    EXPECT_EQ(log_.Lines().size(), 4u);
    EXPECT_TRUE(log_.Contains("Refused 29 writers of \\\\.\\pipe\\p: user 1000 has 1 connected"));
    EXPECT_TRUE(log_.Contains("Refused 3 writers of \\\\.\\pipe\\p: user 2000 has 1 connected"));
    ASSERT_FALSE(Arrive(limit, 1000));  // within the minute of the last line: held
    EXPECT_EQ(log_.Lines().size(), 4u);
  }
  EXPECT_EQ(log_.Lines().back(),
            "Warning: Refused 1 writers of \\\\.\\pipe\\p: user 1000 has 1 connected");
}

}  // namespace
}  // namespace zarn
