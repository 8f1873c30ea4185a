/*
 * Runs the status-pipe reader and the command-pipe writer threads against real local pipe
 * listeners, with a fake service gate and mostly a fake clock, so the writer's 5 s retries pass at
 * once. Sink turns each hand-over into a short string and lets the test block until a count has
 * arrived; FakeGate counts queries and starts and runs an optional hook inside each, which tests
 * use to create the listener at the moment the service would appear. The tests cover the
 * connection statuses the writer reports, its queue limit and flush on stop, the second try of a
 * failed write, the reader's filtering and reconnect, and the refusal of a pipe served by a user
 * other than root.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "brivane_status/command_pipe_writer.h"
#include "brivane_status/status_pipe_reader.h"
#include "core/pipe_io.h"
#include "platform/clock.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

// Collects what the threads hand over.
class Sink : public StatusEventSink {
 public:
  // Each event becomes "kind value", and tests compare the whole ordered list of these strings.
  void OnPipeMessage(const PipeMessage& m) override { Add("msg " + std::to_string(m.code)); }
  void OnStateMessage(const StatePipeMessage& s) override { Add("state " + std::to_string(s.phase)); }
  void OnUpdateMessage(const UpdatePipeMessage& u) override { Add("update " + u.command_line); }
  void OnServiceConnection(const ServiceConnectionEvent& e) override {
    // The hook runs before the open event is recorded, so a test can accept or drop the connection
    // before the writer has written anything.
    if (e.status == CONNECTION_OPEN && on_open) on_open();
    Add("conn " + std::to_string(e.status) + " " + std::to_string(e.detail));
  }
  // Runs on the writer's thread each time it has connected, before it writes.
  std::function<void()> on_open;
  // Returns a copy taken under the lock, since the pipe threads may still be adding.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  // Waits (real time) until n events arrived.
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    // Returns false after 20 s of real time without reaching n, so an ASSERT fails instead of
    // hanging; the fake clock does not shorten this wait.
    return changed_.wait_for(g, 20s, [&] { return events_.size() >= n; });
  }

 private:
  // Notifies on every add so that each waiter rechecks its own count.
  void Add(std::string e) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class FakeGate : public ServiceGate {
 public:
  // Counts and runs the hook before filling in the state, so a hook can create the listener that
  // the next connect attempt will find.
  int Query(platform::ServiceState* state) override {
    ++queries;
    if (on_query) on_query();
    *state = service_state;
    // A non-zero query_error is returned with the state still written.
    return query_error;
  }
  int Start() override {
    ++starts;
    if (on_start) on_start();
    return start_error;
  }
  // Atomic because the writer thread bumps them while the test thread reads them.
  std::atomic<int> queries{0}, starts{0};
  platform::ServiceState service_state = platform::ServiceState::kStopped;
  int query_error = 0;
  int start_error = 0;
  std::function<void()> on_query, on_start;
};

class CommandPipeWriterTest : public ::testing::Test {
 protected:
  // The writer's 5 s retries cost nothing under a fake clock.
  testing::TempRoot root_;
  platform::FakeClock clock_;
  // Declared after clock_, so the override is made once the clock exists and undone before the
  // clock is destroyed.
  platform::ScopedClockOverride use_clock_{clock_};
  Sink sink_;
};

// The codes of the next n commands, or of those that came within 20 s.
std::vector<uint32_t> ReadCodes(platform::PipeConnection& c, size_t n) {
  std::vector<uint32_t> codes;
  std::unique_ptr<PipeMessageBase> m;
  // The deadline uses steady_clock directly, so it is real time even while the fake clock is
  // installed.
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto late = [&] { return std::chrono::steady_clock::now() > until; };
  while (codes.size() < n && ReadPipeMessage(&c, &m, late)) codes.push_back(m->FrameCode());
  return codes;
}

TEST_F(CommandPipeWriterTest, StartsAStoppedServiceAndWritesOnceConnected) {
  auto gate = std::make_unique<FakeGate>();
  std::unique_ptr<platform::PipeListener> engine;
  // The listener appears only when the gate is asked to start the service, so the writer's first
  // attempt finds no pipe.
  gate->on_start = [&] { engine = platform::PipeListener::Create(kCommandPipeName); };
  FakeGate* g = gate.get();
  CommandPipeWriter writer(sink_, std::move(gate));
  writer.Queue(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(3));
  // Pending, then status 3 around the single start of the stopped service, then open once the
  // listener made in on_start is reachable.
  EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"conn 0 0", "conn 3 0", "conn 1 0"}));
  EXPECT_EQ(g->starts.load(), 1);
  // The writer has already connected; Accept hands that connection to the test so it can read the
  // command queued before Start.
  std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 10000);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadCodes(*c, 1), std::vector<uint32_t>{MSG_BACKUP_START});
  writer.Stop();
}

TEST_F(CommandPipeWriterTest, RunningServiceWithoutPipeAndTheSixthFailure) {
  auto gate = std::make_unique<FakeGate>();
  // The service runs but no listener is ever created, so every attempt fails and the gate must
  // never be asked to start it.
  gate->service_state = platform::ServiceState::kRunning;
  FakeGate* g = gate.get();
  CommandPipeWriter writer(sink_, std::move(gate));
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(5));
  writer.Stop();
  const std::vector<std::string> e = sink_.Events();
  // Checks on the 1st, 7th and 13th failure; 1460 once, on the 6th.
  EXPECT_EQ(std::vector<std::string>(e.begin(), e.begin() + 5),
            (std::vector<std::string>{"conn 0 0", "conn 2 1056", "conn 2 1460", "conn 2 1056",
                                      "conn 2 1056"}));
  // Traced: the 1st failure checks the service (1056), the 6th reports 1460, the 7th and 13th
  // check again (1056); failures between are not reported, and the three checks are the queries
  // counted here.
  EXPECT_GE(g->queries.load(), 3);
  EXPECT_EQ(g->starts.load(), 0);
}

TEST_F(CommandPipeWriterTest, NoRightToTheServiceReportsOnlyTheTimeOut) {
  auto gate = std::make_unique<FakeGate>();
  // Querying the service fails, so the checks on the 1st, 7th and 13th failure add no event and
  // only the 6th failure's 1460 reaches the sink.
  gate->query_error = platform::kServiceErrorAccessDenied;
  FakeGate* g = gate.get();
  CommandPipeWriter writer(sink_, std::move(gate));
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(2));
  while (g->queries.load() < 3) std::this_thread::sleep_for(1ms);  // through the 13th failure
  writer.Stop();
  EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"conn 0 0", "conn 2 1460"}));
}

TEST_F(CommandPipeWriterTest, AtMostAThousandCommandsWaitAndTheNewestAreKept) {
  auto gate = std::make_unique<FakeGate>();
  gate->service_state = platform::ServiceState::kRunning;
  std::unique_ptr<platform::PipeListener> engine;
  // The listener is created on the first query, after the first connect attempt has failed, which
  // is why a failed status comes before open.
  gate->on_query = [&] {
    if (!engine) engine = platform::PipeListener::Create(kCommandPipeName);
  };
  CommandPipeWriter writer(sink_, std::move(gate));
  // 200 stop commands then 1000 start commands are queued before Start; keeping the newest 1000
  // leaves only start commands.
  for (int i = 0; i < 1200; ++i)
    writer.Queue(std::make_unique<PipeMessage>(i < 200 ? MSG_BACKUP_STOP : MSG_BACKUP_START));
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(3));  // pending, failed (running), open
  std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 10000);
  ASSERT_TRUE(c);
  // All 1000 must arrive on one connection; fewer would mean commands were lost inside the limit.
  const std::vector<uint32_t> codes = ReadCodes(*c, 1000);
  ASSERT_EQ(codes.size(), 1000u);
  for (uint32_t code : codes) EXPECT_EQ(code, MSG_BACKUP_START);  // the 200 oldest were dropped
  writer.Stop();
}

TEST_F(CommandPipeWriterTest, TheStopCommandQueuedAtCloseIsWritten) {
  // The listener exists before Start, so the writer connects at once with no failure event.
  std::unique_ptr<platform::PipeListener> engine = platform::PipeListener::Create(kCommandPipeName);
  CommandPipeWriter writer(sink_, std::make_unique<FakeGate>());
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(2));  // pending, open
  std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 10000);
  ASSERT_TRUE(c);
  writer.Queue(std::make_unique<PipeMessage>(MSG_BACKUP_STOP));
  writer.Stop();  // at once: the command must still go out
  // Read after Stop has returned, which shows that Stop wrote the queue before joining.
  EXPECT_EQ(ReadCodes(*c, 1), std::vector<uint32_t>{MSG_BACKUP_STOP});
}

TEST_F(CommandPipeWriterTest, StopEndsTheConnectWaitAtOnce) {
  // Puts the real clock back for this test only, so a retry sleep would really take 5 s and the
  // time check means something.
  platform::ScopedClockOverride real(platform::RealClock());
  auto gate = std::make_unique<FakeGate>();
  gate->query_error = platform::kServiceErrorAccessDenied;
  CommandPipeWriter writer(sink_, std::move(gate));
  ASSERT_TRUE(writer.Start());
  // The pending event shows the thread runs; with access denied it then sleeps between attempts.
  ASSERT_TRUE(sink_.WaitForCount(1));
  const auto start = std::chrono::steady_clock::now();
  writer.Stop();
  // Not the 5 s retry: stopping wakes the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(CommandPipeWriterTest, AFailedWriteIsMadeOnceMoreOnANewConnectionThenDropped) {
  std::unique_ptr<platform::PipeListener> engine = platform::PipeListener::Create(kCommandPipeName);
  ASSERT_TRUE(engine);
  // Each time the writer connects, the engine takes the connection and keeps it, or drops it
  // before the writer can write.
  std::mutex lock;
  // One entry per connect, in order: keep, keep, drop, keep; the final check that all four were
  // used means the writer connects exactly four times.
  std::deque<bool> keep = {true, true, false, true};
  std::vector<std::unique_ptr<platform::PipeConnection>> kept;
  sink_.on_open = [&] {
    std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 10000);
    std::lock_guard<std::mutex> hold(lock);
    // Fails if the writer connects more often than the list allows.
    ASSERT_TRUE(c && !keep.empty());
    const bool keep_it = keep.front();
    keep.pop_front();
    if (keep_it) kept.push_back(std::move(c));
    else c->Close();
  };
  // Polls up to 2000 times 5 ms, about 10 s, for the nth kept connection and returns null if it
  // never comes.
  auto connection = [&](size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (kept.size() >= n) return kept[n - 1].get();
      }
      std::this_thread::sleep_for(5ms);
    }
    return static_cast<platform::PipeConnection*>(nullptr);
  };
  CommandPipeWriter writer(sink_, std::make_unique<FakeGate>());
  ASSERT_TRUE(writer.Start());
  platform::PipeConnection* first = connection(1);
  ASSERT_TRUE(first);

  // The engine went away while the writer was idle: the command goes out on the next connection.
  first->Close();
  writer.Queue(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  platform::PipeConnection* second = connection(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadCodes(*second, 1), std::vector<uint32_t>{MSG_BACKUP_START});

  // Failing on that one too, it is dropped: the next command is the next to arrive.
  second->Close();
  writer.Queue(std::make_unique<PipeMessage>(MSG_RESTORE_STOP));
  // The fourth connect is the third kept one, hence connection(3).
  platform::PipeConnection* fourth = connection(3);
  ASSERT_TRUE(fourth);
  writer.Queue(std::make_unique<PipeMessage>(MSG_BACKUP_STOP));
  EXPECT_EQ(ReadCodes(*fourth, 1), std::vector<uint32_t>{MSG_BACKUP_STOP});
  writer.Stop();
  EXPECT_TRUE(keep.empty());
}

// A pipe served by a user other than root: what it says is not taken (an update message would
// start a program) and no command is written to it.
TEST(PipeThreadsPeerCheck, AServerThatIsNotRootIsNeitherReadNorWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve the pipes as another user";
  testing::TempRoot root;
  // Where root's pipes are, in a folder opened to everyone (as no install leaves it): only then
  // can another user serve a socket at root's names.
  const std::string status_socket = *platform::PipeSocketPathFor(kStatusPipeName, 0);
  const std::string command_socket = *platform::PipeSocketPathFor(kCommandPipeName, 0);
  const std::string folder = status_socket.substr(0, status_socket.rfind('/'));
  std::filesystem::create_directories(folder);
  // Walks from the socket folder up to the temporary root, giving each level 0755 so the
  // unprivileged server can reach the folder.
  for (std::string f = folder; f.size() >= root.path().size(); f = f.substr(0, f.rfind('/')))
    ASSERT_EQ(chmod(f.c_str(), 0755), 0) << f;
  // 0777 only on the last folder, so the server can create its sockets in it.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);

  // The server is forked before any thread runs here and drops to "nobody" at once. It answers
  // one reader with messages, then takes the writer's connections for a while, counting every
  // byte written to it.
  int ready[2], report[2];
  // ready tells the parent that the child listens; report carries {connections, bytes} back, since
  // the child's assertions cannot reach the parent.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    close(ready[0]);
    close(report[0]);
    // Groups first and uid last, since after setuid the process can no longer change its groups;
    // each early exit, 9 down to 5, has its own code.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(9);
    using platform::SocketFolder;
    auto status = platform::PipeListener::CreateAt(status_socket, nullptr, SocketFolder::kShared);
    auto commands = platform::PipeListener::CreateAt(command_socket, nullptr, SocketFolder::kShared);
    if (!status || !commands) _exit(8);
    // Signals only after both listeners exist, so the parent's threads never race the socket
    // creation.
    if (write(ready[1], "r", 1) != 1) _exit(7);
    std::unique_ptr<platform::PipeConnection> reader = status->Accept({}, 20000);
    if (!reader) _exit(6);
    std::vector<std::unique_ptr<PipeMessageBase>> out;
    // One message of each kind the reader hands over; none of them may show up in the parent's
    // sink.
    out.push_back(std::make_unique<StatePipeMessage>(0, 0, 0, 0, 0));
    out.push_back(std::make_unique<PipeMessage>(MSG_BACKUP_START));
    out.push_back(std::make_unique<UpdatePipeMessage>(1, true, "C:\\x.exe /SILENT"));
    for (auto& m : out) WritePipeMessage(reader.get(), m);
    int32_t bytes = 0, connections = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    // For 2 s accepts each writer connection and drains what it sends in chunks of at most 256
    // bytes, until it goes quiet for 200 ms or closes.
    while (std::chrono::steady_clock::now() < until) {
      std::unique_ptr<platform::PipeConnection> writer = commands->Accept({}, 200);
      if (!writer) continue;
      ++connections;
      char buffer[256];
      while (writer->WaitForPeer(200)) {
        size_t available = 0;
        if (!writer->PeekAvailable(&available) || available == 0) break;
        const size_t n = std::min(available, sizeof buffer);
        if (!writer->ReadExact(buffer, n)) break;
        bytes += static_cast<int32_t>(n);
      }
    }
    const int32_t result[2] = {connections, bytes};
    // Exit status 0 only once the report is written; an exit of 6 earlier means the reader never
    // connected.
    _exit(write(report[1], result, sizeof result) == sizeof result ? 0 : 5);
  }
  close(ready[1]);
  close(report[1]);
  char byte = 0;
  // Blocks until the child listens, or fails if it exited first.
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the server could not listen";

  platform::FakeClock clock;  // the 5 s retries cost nothing
  platform::ScopedClockOverride use_clock(clock);
  Sink sink;
  StatusPipeReader reader(sink);
  CommandPipeWriter writer(sink, std::make_unique<FakeGate>());
  // Queued before Start so a command is ready the moment the writer connects.
  writer.Queue(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  ASSERT_TRUE(reader.Start());
  ASSERT_TRUE(writer.Start());
  int32_t result[2] = {-1, -1};
  // Blocks until the child's 2 s accept window has ended.
  ASSERT_EQ(read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
  int status = 0;
  ASSERT_EQ(waitpid(server, &status, 0), server);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the reader never connected";
  reader.Stop();
  writer.Stop();
  EXPECT_GT(result[0], 0) << "the writer never connected";
  // The writer did connect, but must write nothing to a server it refuses.
  EXPECT_EQ(result[1], 0) << "a command was written to the impostor";
  for (const std::string& e : sink.Events()) {
    // Only connection events may appear; a state, msg or update string means the reader took the
    // impostor's data.
    EXPECT_EQ(e.rfind("conn ", 0), 0u) << e << ": taken from the impostor";
    EXPECT_NE(e, "conn 1 0") << "the writer took the impostor's pipe as open";
  }
}

TEST(StatusPipeReaderTest, HandsOverGenericStateAndUpdateMessagesAndReconnects) {
  testing::TempRoot root;
  Sink sink;
  std::unique_ptr<platform::PipeListener> engine = platform::PipeListener::Create(kStatusPipeName);
  StatusPipeReader reader(sink);
  ASSERT_TRUE(reader.Start());
  for (int round = 0; round < 2; ++round) {
    // Each round the reader connects anew; Accept waits up to 20 s for it.
    std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 20000);
    ASSERT_TRUE(c);
    std::vector<std::unique_ptr<PipeMessageBase>> out;
    out.push_back(std::make_unique<StatePipeMessage>(1, 0, 0, 0, 0));
    out.push_back(std::make_unique<PipeMessage>(MSG_BACKUP_START));
    out.push_back(std::make_unique<LoginResultPipeMessage>(0, 1, 2, 3));  // not for this reader
    out.push_back(std::make_unique<UpdatePipeMessage>(1, false, "C:\\x.exe /SILENT"));
    for (auto& m : out) ASSERT_TRUE(WritePipeMessage(c.get(), m));
    // Three hand-overs per round, because the login result is not passed on.
    ASSERT_TRUE(sink.WaitForCount(3 * (round + 1)));
    c->Close();  // the engine restarts: the reader connects again
  }
  reader.Stop();
  EXPECT_EQ(sink.Events(),
            (std::vector<std::string>{"state 1", "msg 0", "update C:\\x.exe /SILENT", "state 1",
                                      "msg 0", "update C:\\x.exe /SILENT"}));
}

}  // namespace
}  // namespace zarn
