#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "brivane/command_pipe_server.h"
#include "brivane/job_control.h"
#include "brivane/login_pipe_server.h"
#include "brivane/status_pipe_server.h"
#include "core/counted_log_line.h"
#include "core/pipe_client_admission.h"
#include "core/result_codes.h"
#include "engine_test_util.h"
#include "platform/clock.h"
#include "platform/user_identity.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/thread_user.h"

namespace zarn {
namespace {

using testing::OpenPipeWhenServed;
using testing::Send;
using testing::WaitUntil;

bool AdmitAll(platform::PipeConnection&) { return true; }
bool AdmitNone(platform::PipeConnection&) { return false; }

std::unique_ptr<PipeMessageBase> Read(platform::PipeConnection& pipe) {
  std::unique_ptr<PipeMessageBase> message;
  ReadPipeMessage(&pipe, &message, {});
  return message;
}

using testing::ClosedByServer;

// A connection to one of the engine's pipes as the user uid (the test process is root and
// plays several users).
std::unique_ptr<platform::PipeConnection> OpenAs(uint32_t uid, const char* name) {
  testing::ScopedThreadUser as(uid);
  EXPECT_TRUE(as.ok());
  return OpenPipeWhenServed(name);
}

// Members (uids from 1000 on) who take every place a pipe shares, each its own (`own` of them)
// and as many shared ones as it may, through open (a served connection or null), kept in held.
// The number of members; the last holds a shared place, and one more of its connections finds
// none.
using OpenAsUser = std::function<std::unique_ptr<platform::PipeConnection>(uint32_t uid)>;
int TakeEverySharedPlace(int shared, int own, const OpenAsUser& open,
                         std::vector<std::unique_ptr<platform::PipeConnection>>& held) {
  constexpr int kEach = PipeSeats::kPerUserBound;
  const int members = (shared + kEach - own - 1) / (kEach - own);
  const size_t places = static_cast<size_t>(shared + own * members);
  for (int m = 0; m < members; ++m) {
    for (int i = 0; i < kEach && held.size() < places; ++i) {
      std::unique_ptr<platform::PipeConnection> connection = open(1000 + m);
      EXPECT_TRUE(connection) << m << " " << i;
      if (!connection) return members;
      held.push_back(std::move(connection));
    }
  }
  return members;
}

// A backup of 5000 bytes that has sent 1200, of the named file when one is given, all folded.
bool RunUnderWay(MessageQueue& status, const std::string& file) {
  status.Push(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  status.Push(std::make_unique<PipeMessage>(MSG_BACKUP_TOTAL, int64_t{5000}));
  if (!file.empty()) status.Push(std::make_unique<PipeMessage>(MSG_SEND_FILE, file));
  status.Push(std::make_unique<PipeMessage>(MSG_SEND_PROGRESS, int64_t{1200}));
  return WaitUntil([&] { return status.Front() == nullptr; });
}

TEST(StatusPipeServerTest, ReaderGetsSnapshotThenOnlyLaterMessages) {
  testing::TempRoot root;
  StatusPipeServer server(AdmitAll);
  ASSERT_TRUE(server.Start());
  MessageQueue& status = server.queue();
  ASSERT_TRUE(RunUnderWay(status, ""));

  auto reader = OpenPipeWhenServed(kStatusPipeName);
  ASSERT_TRUE(reader);
  auto snapshot = Read(*reader);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->Kind(), PipeMessageKind::kState);
  const auto& state = static_cast<const StatePipeMessage&>(*snapshot);
  EXPECT_EQ(state.phase, MSG_BACKUP_TOTAL);
  EXPECT_EQ(state.send_total, 5000);
  EXPECT_EQ(state.sent, 1200);

  status.Push(std::make_unique<PipeMessage>(MSG_SEND_FILE, std::string("C:\\a.txt")));
  auto next = Read(*reader);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->FrameCode(), MSG_SEND_FILE);
  EXPECT_EQ(static_cast<const PipeMessage&>(*next).text, "C:\\a.txt");

  // A second reader after the run: idle snapshot, and both readers get what follows.
  status.Push(std::make_unique<PipeMessage>(MSG_BACKUP_STOP, int32_t{0}));
  ASSERT_EQ(Read(*reader)->FrameCode(), MSG_BACKUP_STOP);
  auto late = OpenPipeWhenServed(kStatusPipeName);
  ASSERT_TRUE(late);
  auto idle = Read(*late);
  ASSERT_TRUE(idle && idle->Kind() == PipeMessageKind::kState);
  EXPECT_EQ(static_cast<const StatePipeMessage&>(*idle).phase, MSG_BACKUP_STOP);
  EXPECT_EQ(static_cast<const StatePipeMessage&>(*idle).sent, 0);
  status.Push(std::make_unique<PipeMessage>(MSG_RESTORE_START));
  EXPECT_EQ(Read(*reader)->FrameCode(), MSG_RESTORE_START);
  EXPECT_EQ(Read(*late)->FrameCode(), MSG_RESTORE_START);
  server.Stop();
}

TEST(StatusPipeServerTest, ReaderThatNeverReadsDoesNotHoldUpOthers) {
  testing::TempRoot root;
  StatusPipeServer server(AdmitAll);
  ASSERT_TRUE(server.Start());
  auto stuck = OpenPipeWhenServed(kStatusPipeName);
  ASSERT_TRUE(stuck);
  auto reader = OpenPipeWhenServed(kStatusPipeName);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(Read(*reader));  // snapshot
  // Far more than the socket buffers hold: the stuck reader's writes block, its queue trims.
  const std::string text(2000, 'x');
  constexpr int kBatch = 500;  // below the client queue's limit: the live reader loses nothing
  for (int batch = 0; batch < 6; ++batch) {
    for (int i = 0; i < kBatch; ++i) {
      server.queue().Push(std::make_unique<PipeMessage>(MSG_SEND_FILE, text));
    }
    for (int i = 0; i < kBatch; ++i) {
      auto message = Read(*reader);
      ASSERT_TRUE(message);
      ASSERT_EQ(message->FrameCode(), MSG_SEND_FILE);
    }
  }
  server.Stop();  // joins the client blocked on its full pipe
}

// The engine stops its status server last, right after the jobs: the end notice a stopped job
// pushes on its way out still reaches every reader before the pipe closes.
TEST(StatusPipeServerTest, StopDeliversWhatIsQueuedBeforeClosing) {
  testing::TempRoot root;
  StatusPipeServer server(AdmitAll);
  ASSERT_TRUE(server.Start());
  auto reader = OpenPipeWhenServed(kStatusPipeName);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(Read(*reader));  // snapshot
  server.queue().Push(std::make_unique<PipeMessage>(MSG_SEND_PROGRESS, int64_t{100}));
  server.queue().Push(std::make_unique<PipeMessage>(MSG_BACKUP_STOP, int32_t{RESULT_CANCELLED}));
  server.Stop();
  auto progress = Read(*reader);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->FrameCode(), MSG_SEND_PROGRESS);
  auto end = Read(*reader);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->FrameCode(), MSG_BACKUP_STOP);
  EXPECT_EQ(static_cast<const PipeMessage&>(*end).result, RESULT_CANCELLED);
  EXPECT_TRUE(ClosedByServer(*reader));
}

size_t CountEntries(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// A reader that joins while a file is on its way is told which, right after the snapshot, before
// anything later: a status program started in the middle of a large file names it at once.
TEST(StatusPipeServerTest, AReaderThatJoinsMidFileIsToldTheFileAfterTheSnapshot) {
  testing::TempRoot root;
  StatusPipeServer server(AdmitAll);
  ASSERT_TRUE(server.Start());
  MessageQueue& status = server.queue();
  ASSERT_TRUE(RunUnderWay(status, "scan-big.pdf"));

  auto reader = OpenPipeWhenServed(kStatusPipeName);
  ASSERT_TRUE(reader);
  auto snapshot = Read(*reader);
  ASSERT_TRUE(snapshot && snapshot->Kind() == PipeMessageKind::kState);
  EXPECT_EQ(static_cast<const StatePipeMessage&>(*snapshot).sent, 1200);
  auto file = Read(*reader);
  ASSERT_TRUE(file && file->Kind() == PipeMessageKind::kGeneric);
  EXPECT_EQ(file->FrameCode(), MSG_SEND_FILE);
  EXPECT_EQ(static_cast<const PipeMessage&>(*file).text, "scan-big.pdf");
  status.Push(std::make_unique<PipeMessage>(MSG_SEND_FILE_DONE));
  EXPECT_EQ(Read(*reader)->FrameCode(), MSG_SEND_FILE_DONE);
  server.Stop();
}

// Readers that take the snapshot and leave while the engine is idle are noticed at once: their
// clients end and are reaped, leaving no thread or descriptor behind however many came.
TEST(StatusPipeServerTest, ReadersThatLeaveWhileIdleLeaveNothingBehind) {
  testing::TempRoot root;
  StatusPipeServer server(AdmitAll);
  ASSERT_TRUE(server.Start());
  {
    // Served, not merely connected: a connect can land before the server has made all of its
    // sockets, and the count would then miss one of them.
    auto first = OpenPipeWhenServed(kStatusPipeName);
    ASSERT_TRUE(first && Read(*first));
  }
  const size_t threads = CountEntries("/proc/self/task");
  const size_t descriptors = CountEntries("/proc/self/fd");
  for (int i = 0; i < 300; ++i) {
    // The snapshot; then the reader goes. On a loaded machine the readers can outrun the reaping
    // and meet the bound for a moment: such a reader is refused and comes again.
    ASSERT_TRUE(testing::WaitUntil([] {
      auto reader = OpenPipeWhenServed(kStatusPipeName);
      return reader && Read(*reader);
    }));
  }
  EXPECT_TRUE(testing::WaitUntil([&] {
    return CountEntries("/proc/self/task") <= threads &&
           CountEntries("/proc/self/fd") <= descriptors;
  })) << CountEntries("/proc/self/task") << " threads (" << threads << " before), "
      << CountEntries("/proc/self/fd") << " descriptors (" << descriptors << " before)";
  server.Stop();
}

// Members who hold every shared place keep out neither root nor a member with nothing
// connected; one more reader of theirs is closed at once with a warning, and a place that a
// leaving reader frees is taken again.
TEST(StatusPipeServerTest, ReadersBeyondTheSharedPlacesAreRefused) {
  if (platform::ProcessUserId() != 0) GTEST_SKIP() << "members are played by switching user";
  testing::TempRoot root;
  testing::LogCapture log;
  StatusPipeServer server(AdmitAll);
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<platform::PipeConnection>> readers;
  const int members = TakeEverySharedPlace(
      StatusPipeServer::kMaxReaders, PipeSeats::kOwnPlacesBesideAStayingClient, [](uint32_t uid) {
    auto reader = OpenAs(uid, kStatusPipeName);
    return reader && Read(*reader) ? std::move(reader) : nullptr;
  }, readers);
  ASSERT_FALSE(HasFailure());
  auto refused = OpenAs(1000 + members - 1, kStatusPipeName);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(ClosedByServer(*refused));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Warning: Refused 1 readers of \\\\.\\pipe\\zarnstatus: 64 "
                                     "are connected"});
  // A user with nothing connected gets in, and beside its status program the file manager's
  // reader does too; root always.
  for (uint32_t newcomer : {1000u + members, 1000u + members, 0u}) {
    auto reader = OpenAs(newcomer, kStatusPipeName);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(Read(*reader)) << newcomer;
    readers.push_back(std::move(reader));
  }

  // A shared place of the first member (its first connections hold its own places).
  readers.erase(readers.begin() + PipeSeats::kOwnPlacesBesideAStayingClient);
  std::unique_ptr<platform::PipeConnection> next;
  EXPECT_TRUE(testing::WaitUntil([&] {
    next = OpenAs(1000 + members - 1, kStatusPipeName);
    return next && Read(*next);
  }));
  server.queue().Push(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  EXPECT_EQ(Read(*readers.front())->FrameCode(), MSG_BACKUP_START);
  server.Stop();
}

// No set of users can take every place: root always gets one, and so does every user with
// nothing connected; beyond their own, users share the bound, each within its own bound.
TEST(PipeSeatsTest, NoSetOfUsersTakesEveryPlace) {
  using Outcome = PipeSeats::Outcome;
  PipeSeats seats(/*bound=*/4, /*per_user_bound=*/3);
  for (uint32_t uid : {1000u, 1001u}) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(seats.Take(uid), Outcome::kTaken) << uid;
  }
  EXPECT_EQ(seats.Take(1000), Outcome::kUserFull);
  EXPECT_EQ(seats.Take(1002), Outcome::kTaken);  // its own
  EXPECT_EQ(seats.Take(1002), Outcome::kPipeFull);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(seats.Take(0), Outcome::kTaken);
  EXPECT_EQ(seats.Taken(), 3 + 3 + 1 + 20);
  // A shared place given back goes to whoever asks next.
  seats.Leave(1001);
  EXPECT_EQ(seats.Take(1002), Outcome::kTaken);
  EXPECT_EQ(seats.Take(1001), Outcome::kPipeFull);
  // Whichever of a user's places it gives back, it keeps its own to the last.
  for (int i = 0; i < 3; ++i) seats.Leave(1000);
  EXPECT_EQ(seats.Held(1000), 0);
  EXPECT_EQ(seats.Take(1001), Outcome::kTaken);
  EXPECT_EQ(seats.Take(1002), Outcome::kTaken);
  EXPECT_EQ(seats.Take(1001), Outcome::kUserFull);
  EXPECT_EQ(seats.Take(1003), Outcome::kTaken);
  EXPECT_EQ(seats.Take(1003), Outcome::kPipeFull);

  // With two places of its own, a user whose status program stays connected still gets a
  // second place when others hold every shared one.
  PipeSeats two_own(/*bound=*/2, /*per_user_bound=*/4, /*own_places=*/2);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(two_own.Take(1000), Outcome::kTaken) << i;
  EXPECT_EQ(two_own.Take(1001), Outcome::kTaken);
  EXPECT_EQ(two_own.Take(1001), Outcome::kTaken);
  EXPECT_EQ(two_own.Take(1001), Outcome::kPipeFull);
  two_own.Leave(1001);
  two_own.Leave(1000);  // a shared place frees
  EXPECT_EQ(two_own.Take(1001), Outcome::kTaken);
  EXPECT_EQ(two_own.Take(1001), Outcome::kTaken);
  EXPECT_EQ(two_own.Taken(), 3 + 3);
}

TEST(StatusClientQueueTest, KeepsJobNoticesAndTheNewestProgressWithinTheLimit) {
  StatusClientQueue queue;
  queue.Push(std::make_unique<StatePipeMessage>());
  queue.Push(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  for (int i = 0; i < 5000; ++i) {
    queue.Push(std::make_unique<PipeMessage>(MSG_SEND_PROGRESS, int64_t{i}));
    if (i == 2500) queue.Push(std::make_unique<PipeMessage>(MSG_BACKUP_STOP, int32_t{-9}));
  }
  EXPECT_EQ(queue.size(), StatusClientQueue::kLimit);
  EXPECT_EQ(queue.Pop()->Kind(), PipeMessageKind::kState);
  EXPECT_EQ(queue.Pop()->FrameCode(), MSG_BACKUP_START);
  EXPECT_EQ(queue.Pop()->FrameCode(), MSG_BACKUP_STOP);
  int64_t expected = 5000 - static_cast<int64_t>(StatusClientQueue::kLimit) + 3;
  while (auto message = queue.Pop()) {
    ASSERT_EQ(message->FrameCode(), MSG_SEND_PROGRESS);
    EXPECT_EQ(static_cast<const PipeMessage&>(*message).amount, expected++);
  }
  EXPECT_EQ(expected, 5000);
}

// Job control whose backup runs until it is asked to stop.
class CommandPipeTest : public ::testing::Test {
 protected:
  CommandPipeTest()
      : jobs_(status_,
              [this](MessageQueue&) {
                ++backups_started_;
                IdleUntilStopped();
                ++backups_ended_;
              },
              [](RestoreJob&, MessageQueue&) {}) {}

  testing::TempRoot root_;
  testing::LogCapture log_;
  MessageQueue status_;
  std::atomic<int> backups_started_{0};
  std::atomic<int> backups_ended_{0};
  JobControl jobs_;
};

TEST_F(CommandPipeTest, CommandsOnOneConnectionAreActedOnInOrder) {
  CommandPipeServer server(jobs_, AdmitAll);
  ASSERT_TRUE(server.Start());
  auto writer = OpenPipeWhenServed(kCommandPipeName);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(Send(*writer, std::make_unique<PipeMessage>(MSG_BACKUP_START)));
  ASSERT_TRUE(Send(*writer, std::make_unique<PipeMessage>(MSG_BACKUP_START)));
  ASSERT_TRUE(Send(*writer, std::make_unique<LoginPipeMessage>("u", "p", "m")));  // ignored
  ASSERT_TRUE(Send(*writer, std::make_unique<PipeMessage>(MSG_RESTORE_STOP)));
  ASSERT_TRUE(Send(*writer, std::make_unique<PipeMessage>(MSG_BACKUP_STOP)));
  ASSERT_TRUE(WaitUntil([&] { return backups_ended_ == 1; }));
  EXPECT_EQ(backups_started_, 1);
  EXPECT_FALSE(jobs_.BackupRunning());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Warning: Attempted to start backup while already running",
                              "Warning: Attempted to stop restore while not running"}));

  // A second writer is served while the first stays connected.
  auto second = OpenPipeWhenServed(kCommandPipeName);
  ASSERT_TRUE(second);
  ASSERT_TRUE(Send(*second, std::make_unique<PipeMessage>(MSG_BACKUP_STOP)));
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("Attempted to stop backup while not running"); }));
  server.Stop();
}

TEST_F(CommandPipeTest, RefusedPeerIsClosedWithOneLineAndNothingRuns) {
  CommandPipeServer server(jobs_, AdmitNone);
  ASSERT_TRUE(server.Start());
  auto writer = OpenPipeWhenServed(kCommandPipeName);
  ASSERT_TRUE(writer);
  Send(*writer, std::make_unique<PipeMessage>(MSG_BACKUP_START));
  EXPECT_TRUE(ClosedByServer(*writer));
  server.Stop();
  EXPECT_EQ(backups_started_, 0);
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.Lines()[0].starts_with("Warning: Refused client of \\\\.\\pipe\\zarnbackup"));
}

TEST_F(CommandPipeTest, BadFrameClosesTheConnectionWithOneLine) {
  CommandPipeServer server(jobs_, AdmitAll);
  ASSERT_TRUE(server.Start());
  auto writer = OpenPipeWhenServed(kCommandPipeName);
  ASSERT_TRUE(writer);
  const uint8_t frame[8] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f};  // body far over the cap
  ASSERT_TRUE(writer->WriteAll(frame, sizeof(frame)));
  EXPECT_TRUE(ClosedByServer(*writer));
  // The server keeps serving others.
  auto next = OpenPipeWhenServed(kCommandPipeName);
  ASSERT_TRUE(next);
  ASSERT_TRUE(Send(*next, std::make_unique<PipeMessage>(MSG_BACKUP_START)));
  EXPECT_TRUE(WaitUntil([&] { return backups_started_ == 1; }));
  server.Stop();
  jobs_.StopAll();
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Warning: Bad pipe message (code 0, length 2147483647)"}));
}

// Each writer holds a thread. Members who hold every shared place keep out neither root nor a
// member with nothing connected; one more writer of theirs is closed at once with a warning,
// and a place that a leaving writer frees is taken again.
TEST_F(CommandPipeTest, WritersBeyondTheSharedPlacesAreRefused) {
  if (platform::ProcessUserId() != 0) GTEST_SKIP() << "members are played by switching user";
  testing::TickClock clock;
  platform::ScopedClockOverride use_clock(clock);
  CommandPipeServer server(jobs_, AdmitAll);
  ASSERT_TRUE(server.Start());
  // Served: its command is acted on (a minute on, so that its warning is not held back).
  auto served = [&](platform::PipeConnection& writer) {
    const size_t before = log_.Lines().size();
    clock.Advance(CountedLogLine::kIntervalMs);
    return Send(writer, std::make_unique<PipeMessage>(MSG_RESTORE_STOP)) &&
           WaitUntil([&] { return log_.Lines().size() > before; });
  };
  std::vector<std::unique_ptr<platform::PipeConnection>> writers;
  const int members = TakeEverySharedPlace(
      CommandPipeServer::kMaxWriters, PipeSeats::kOwnPlacesBesideAStayingClient, [&](uint32_t uid) {
    auto writer = OpenAs(uid, kCommandPipeName);
    return writer && served(*writer) ? std::move(writer) : nullptr;
  }, writers);
  ASSERT_FALSE(HasFailure());
  auto refused = OpenAs(1000 + members - 1, kCommandPipeName);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(ClosedByServer(*refused));
  EXPECT_TRUE(WaitUntil([&] {
    return log_.Contains(
        "Warning: Refused 1 writers of \\\\.\\pipe\\zarnbackup: 64 are connected");
  }));
  // A user with nothing connected gets in, and beside its status program's writer a program
  // that writes for a moment does too; root always.
  for (uint32_t newcomer : {1000u + members, 1000u + members, 0u}) {
    auto writer = OpenAs(newcomer, kCommandPipeName);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(served(*writer)) << newcomer;
    writers.push_back(std::move(writer));
  }

  // A shared place of the first member: free once the server has noticed.
  writers.erase(writers.begin() + PipeSeats::kOwnPlacesBesideAStayingClient);
  EXPECT_TRUE(WaitUntil([&] {
    auto next = OpenAs(1000 + members - 1, kCommandPipeName);
    if (!next || !Send(*next, std::make_unique<PipeMessage>(MSG_BACKUP_START))) return false;
    WaitUntil([&] {
      size_t available = 0;
      return backups_started_ == 1 || !next->PeekAvailable(&available);
    });
    return backups_started_ == 1;
  }));
  server.Stop();
  jobs_.StopAll();
}

TEST(LoginPipeServerTest, RequestsAreServedOneAtATimeAndOtherMessagesIgnored) {
  testing::TempRoot root;
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  std::atomic<int> served{0};
  std::string last_user;
  LoginPipeServer server(
      [&](const LoginPipeMessage& request, uint32_t) {
        const int now = ++active;
        if (now > most_active) most_active = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        last_user = request.user_name;
        --active;
        ++served;
      },
      AdmitAll);
  ASSERT_TRUE(server.Start());
  // Each writer's connection carries as many frames as one may.
  constexpr int kWriters = LoginPipeServer::kPerUserClients;
  constexpr int kRequests = kLoginRequestFrames - 1;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      auto pipe = OpenPipeWhenServed(kLoginPipeName);
      ASSERT_TRUE(pipe);
      Send(*pipe, std::make_unique<PipeMessage>(MSG_BACKUP_START));  // ignored
      for (int i = 0; i < kRequests; ++i) {
        Send(*pipe, std::make_unique<LoginPipeMessage>("user" + std::to_string(w), "pw", "m"));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_TRUE(WaitUntil([&] { return served == kWriters * kRequests; }));
  server.Stop();
  EXPECT_EQ(most_active, 1);
  EXPECT_TRUE(last_user.starts_with("user"));
}

// A member who keeps a login connection open, silent or trickling, holds up no one else; the
// connection is dropped when its time is up, and one that sends frame after frame when it has
// sent its share.
TEST(LoginPipeServerTest, ClientsThatHoldTheirConnectionHoldUpNoOne) {
  testing::TempRoot root;
  testing::LogCapture log;
  std::atomic<int> served{0};
  LoginPipeServer server([&](const LoginPipeMessage&, uint32_t) { ++served; }, AdmitAll,
                         {500, kLoginRequestFrames});
  ASSERT_TRUE(server.Start());
  auto silent = OpenPipeWhenServed(kLoginPipeName);
  ASSERT_TRUE(silent);
  auto trickling = OpenPipeWhenServed(kLoginPipeName);
  ASSERT_TRUE(trickling);
  ASSERT_TRUE(trickling->WriteAll("\x16\0\0", 3));  // the start of a login request's frame
  auto flooding = OpenPipeWhenServed(kLoginPipeName);
  ASSERT_TRUE(flooding);
  for (int i = 0; i <= kLoginRequestFrames; ++i)
    ASSERT_TRUE(Send(*flooding, std::make_unique<PipeMessage>(MSG_BACKUP_START)));

  auto user = OpenPipeWhenServed(kLoginPipeName);
  ASSERT_TRUE(user);
  ASSERT_TRUE(Send(*user, std::make_unique<LoginPipeMessage>("user", "pw", "m")));
  user->Close();  // as the configuration program does
  EXPECT_TRUE(WaitUntil([&] { return served == 1; }));

  for (auto* held : {silent.get(), trickling.get(), flooding.get()}) EXPECT_TRUE(ClosedByServer(*held));
  const std::string who = "Warning: Dropped client of \\\\.\\pipe\\zarnlogin (user " +
                          std::to_string(geteuid()) + "): ";
  auto count = [&](const std::string& line) {
    const std::vector<std::string> lines = log.Lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_TRUE(WaitUntil([&] { return count(who + "it took too long") == 2; }));
  EXPECT_EQ(count(who + "it sent too many messages"), 1);
  server.Stop();
}

// One at a time, and in turn by user: a user who sends many requests waits behind another
// user's single one.
TEST(UserTurnsTest, TheUserServedLongestAgoGoesFirst) {
  UserTurns turns;
  ASSERT_TRUE(turns.Take(1000, {}));  // user 1000 is being served
  std::mutex lock;
  std::vector<uint32_t> order;
  std::vector<std::thread> waiters;
  for (uint32_t uid : {1000u, 1000u, 1000u, 2000u}) {
    const size_t before = turns.Waiting();
    waiters.emplace_back([&, uid] {
      ASSERT_TRUE(turns.Take(uid, {}));
      {
        std::lock_guard<std::mutex> hold(lock);
        order.push_back(uid);
      }
      turns.Release();
    });
    ASSERT_TRUE(WaitUntil([&] { return turns.Waiting() == before + 1; }));
  }
  std::atomic<bool> stop{false};
  std::thread gives_up([&] { EXPECT_FALSE(turns.Take(3000, [&] { return stop.load(); })); });
  ASSERT_TRUE(WaitUntil([&] { return turns.Waiting() == 5; }));
  stop = true;
  gives_up.join();
  turns.Release();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<uint32_t>{2000, 1000, 1000, 1000}));
}

}  // namespace
}  // namespace zarn
