#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  void OnPipeMessage(const PipeMessage& m) override { Add("msg " + std::to_string(m.code)); }
  void OnStateMessage(const StatePipeMessage& s) override { Add("state " + std::to_string(s.phase)); }
  void OnUpdateMessage(const UpdatePipeMessage& u) override { Add("update " + u.command_line); }
  void OnServiceConnection(const ServiceConnectionEvent& e) override {
    Add("conn " + std::to_string(e.status) + " " + std::to_string(e.detail));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  // Waits (real time) until n events arrived.
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, 20s, [&] { return events_.size() >= n; });
  }

 private:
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
  int Query(platform::ServiceState* state) override {
    ++queries;
    if (on_query) on_query();
    *state = service_state;
    return query_error;
  }
  int Start() override {
    ++starts;
    if (on_start) on_start();
    return start_error;
  }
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
  platform::ScopedClockOverride use_clock_{clock_};
  Sink sink_;
};

std::vector<uint32_t> ReadCodes(platform::PipeConnection& c, size_t n) {
  std::vector<uint32_t> codes;
  std::unique_ptr<PipeMessageBase> m;
  while (codes.size() < n && ReadPipeMessage(&c, &m, {})) codes.push_back(m->FrameCode());
  return codes;
}

TEST_F(CommandPipeWriterTest, StartsAStoppedServiceAndWritesOnceConnected) {
  auto gate = std::make_unique<FakeGate>();
  std::unique_ptr<platform::PipeListener> engine;
  gate->on_start = [&] { engine = platform::PipeListener::Create(kCommandPipeName); };
  FakeGate* g = gate.get();
  CommandPipeWriter writer(sink_, std::move(gate));
  writer.Queue(std::make_unique<PipeMessage>(MSG_BACKUP_START));
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(3));
  EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"conn 0 0", "conn 3 0", "conn 1 0"}));
  EXPECT_EQ(g->starts.load(), 1);
  std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 10000);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadCodes(*c, 1), std::vector<uint32_t>{MSG_BACKUP_START});
  writer.Stop();
}

TEST_F(CommandPipeWriterTest, RunningServiceWithoutPipeAndTheSixthFailure) {
  auto gate = std::make_unique<FakeGate>();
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
  EXPECT_GE(g->queries.load(), 3);
  EXPECT_EQ(g->starts.load(), 0);
}

TEST_F(CommandPipeWriterTest, NoRightToTheServiceReportsOnlyTheTimeOut) {
  auto gate = std::make_unique<FakeGate>();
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
  gate->on_query = [&] {
    if (!engine) engine = platform::PipeListener::Create(kCommandPipeName);
  };
  CommandPipeWriter writer(sink_, std::move(gate));
  for (int i = 0; i < 1200; ++i)
    writer.Queue(std::make_unique<PipeMessage>(i < 200 ? MSG_BACKUP_STOP : MSG_BACKUP_START));
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(3));  // pending, failed (running), open
  std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 10000);
  ASSERT_TRUE(c);
  const std::vector<uint32_t> codes = ReadCodes(*c, 1000);
  ASSERT_EQ(codes.size(), 1000u);
  for (uint32_t code : codes) EXPECT_EQ(code, MSG_BACKUP_START);  // the 200 oldest were dropped
  writer.Stop();
}

TEST_F(CommandPipeWriterTest, TheStopCommandQueuedAtCloseIsWritten) {
  std::unique_ptr<platform::PipeListener> engine = platform::PipeListener::Create(kCommandPipeName);
  CommandPipeWriter writer(sink_, std::make_unique<FakeGate>());
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(2));  // pending, open
  std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 10000);
  ASSERT_TRUE(c);
  writer.Queue(std::make_unique<PipeMessage>(MSG_BACKUP_STOP));
  writer.Stop();  // at once: the command must still go out
  EXPECT_EQ(ReadCodes(*c, 1), std::vector<uint32_t>{MSG_BACKUP_STOP});
}

TEST_F(CommandPipeWriterTest, StopEndsTheConnectWaitAtOnce) {
  platform::ScopedClockOverride real(platform::RealClock());
  auto gate = std::make_unique<FakeGate>();
  gate->query_error = platform::kServiceErrorAccessDenied;
  CommandPipeWriter writer(sink_, std::move(gate));
  ASSERT_TRUE(writer.Start());
  ASSERT_TRUE(sink_.WaitForCount(1));
  const auto start = std::chrono::steady_clock::now();
  writer.Stop();
  // Not the 5 s retry: stopping wakes the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(StatusPipeReaderTest, HandsOverGenericStateAndUpdateMessagesAndReconnects) {
  testing::TempRoot root;
  Sink sink;
  std::unique_ptr<platform::PipeListener> engine = platform::PipeListener::Create(kStatusPipeName);
  StatusPipeReader reader(sink);
  ASSERT_TRUE(reader.Start());
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<platform::PipeConnection> c = engine->Accept({}, 20000);
    ASSERT_TRUE(c);
    std::vector<std::unique_ptr<PipeMessageBase>> out;
    out.push_back(std::make_unique<StatePipeMessage>(1, 0, 0, 0, 0));
    out.push_back(std::make_unique<PipeMessage>(MSG_BACKUP_START));
    out.push_back(std::make_unique<LoginResultPipeMessage>(0, 1, 2, 3));  // not for this reader
    out.push_back(std::make_unique<UpdatePipeMessage>(1, false, "C:\\x.exe /SILENT"));
    for (auto& m : out) ASSERT_TRUE(WritePipeMessage(c.get(), m));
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
