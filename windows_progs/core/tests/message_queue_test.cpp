/*
 * Checks MessageQueue, which hands messages out in push order and folds the code and amount of
 * each generic message it pops into a running job state that MakeStateMessage reports. Fold pushes
 * and pops one step at a time, so the table test can compare the five resulting counters with an
 * expected State. The other tests cover the open notices that MakeSnapshot appends after the
 * state, message kinds that pass through unchanged and unfolded, Front and null pushes, Pop's wait
 * and its end on a stop request under a fake clock, and DropOldest's cap of 1000.
 */
#include "core/message_queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {
namespace {

struct Step {
  uint32_t code;
  int64_t amount;
};

struct State {
  uint32_t phase;
  int64_t prepare_total, prepared, send_total, sent;
  // The defaulted comparison lets EXPECT_EQ compare whole states, and operator<< below prints both
  // sides when they differ.
  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& out, const State& s) {
  return out << "{phase " << s.phase << ", prepare " << s.prepared << "/" << s.prepare_total
             << ", send " << s.sent << "/" << s.send_total << "}";
}

// Copies the five counters out of the state message the queue builds, so the queue itself is never
// changed by looking.
State Snapshot(const MessageQueue& queue) {
  std::unique_ptr<StatePipeMessage> s = queue.MakeStateMessage();
  return {s->phase, s->prepare_total, s->prepared, s->send_total, s->sent};
}

// Pushes then pops each step, so every message is folded.
State Fold(const std::vector<Step>& steps) {
  MessageQueue queue;
  for (const Step& step : steps) {
    queue.Push(std::make_unique<PipeMessage>(step.code, step.amount));
    std::unique_ptr<PipeMessageBase> popped = queue.Pop();
    // Confirms by code that the message popped is the one just pushed, since the queue holds at
    // most one message at a time here.
    EXPECT_EQ(popped->FrameCode(), step.code);
  }
  return Snapshot(queue);
}

TEST(MessageQueueTest, FoldingTable) {
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* label;
    std::vector<Step> steps;
    State expected;
  };
  // A job in progress to start from: phase 10, totals 1000, prepared 300, sent 200.
  const std::vector<Step> busy = {{10, 1000}, {16, 300}, {17, 200}};
  // Copies busy before appending, so every case starts from the same job and busy is never
  // changed.
  auto after_busy = [&](std::vector<Step> more) {
    std::vector<Step> all = busy;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Each case gives the expected state as phase, prepare total, prepared, send total, sent.
  // Example for the negative send total add: 1000 - 900 would be 100, below sent 200, so the total
  // stops at 200. For the overflow case, kBig + 2 wraps to -kBig, which is below kBig, so the
  // prepare total stays at kBig.
  const std::vector<Case> cases = {
      {"nothing folded", {}, {1, 0, 0, 0, 0}},
      {"the busy job", busy, {10, 1000, 300, 1000, 200}},
      {"prepared past the total raises it", {{10, 1000}, {16, 1500}}, {10, 1500, 1500, 1000, 0}},
      {"sent past the total raises it", {{10, 100}, {17, 150}}, {10, 100, 0, 150, 150}},
      {"negative send progress lowers sent only", {{10, 1000}, {17, 200}, {17, -500}},
       {10, 1000, 0, 1000, -300}},
      {"send total add", after_busy({{19, 50}}), {10, 1000, 300, 1050, 200}},
      {"negative send total add stops at sent", after_busy({{19, -900}}),
       {10, 1000, 300, 200, 200}},
      {"prepare total add", after_busy({{18, 5}}), {10, 1005, 300, 1000, 200}},
      {"negative prepare total add stops at prepared", after_busy({{18, -2000}}),
       {10, 300, 300, 1000, 200}},
      {"restore total keeps phase and prepare total", {{51, 0}, {53, 4096}},
       {51, 0, 0, 4096, 0}},
      {"restore total resets the progress", after_busy({{53, 7}}), {10, 1000, 0, 7, 0}},
      {"restore progress counts in the send counters", {{51, 0}, {53, 4096}, {56, 1000}, {57, 10}},
       {51, 0, 0, 4106, 1000}},
      {"restore progress past the total raises it", {{51, 0}, {53, 100}, {56, 150}},
       {51, 0, 0, 150, 150}},
      {"restore stop ends in phase 1", after_busy({{52, 0}}), {1, 0, 0, 0, 0}},
      {"backup stop ends in phase 1", after_busy({{1, 0}}), {1, 0, 0, 0, 0}},
      {"amount of a phase notice is ignored", after_busy({{6, 12345}}), {6, 0, 0, 0, 0}},
      {"overflowing amounts wrap instead of trapping", {{10, kBig}, {16, kBig}, {16, 2}},
       {10, kBig, -kBig, kBig, 0}},
  };
  // The label is printed with any mismatch, because the cases share one loop.
  for (const Case& c : cases) EXPECT_EQ(Fold(c.steps), c.expected) << c.label;

  // Each of these codes starts a new phase and clears all four counters, whatever the busy job had
  // reached.
  for (uint32_t phase : {0u, 2u, 3u, 4u, 5u, 8u, 9u, 51u})
    EXPECT_EQ(Fold(after_busy({{phase, 0}})), (State{phase, 0, 0, 0, 0})) << "phase " << phase;
  // These codes, even with an amount of 999, leave the busy job exactly as it was.
  for (uint32_t inert : {7u, 11u, 12u, 13u, 14u, 15u, 24u, 25u, 32u, 33u, 34u, 35u, 36u, 39u, 40u,
                         54u, 55u})
    EXPECT_EQ(Fold(after_busy({{inert, 999}})), (State{10, 1000, 300, 1000, 200}))
        << "code " << inert;
}

// A reader that joins gets, after the snapshot, the notices still open: the file on its way and
// the step under way, each closed by its end notice or by a new phase.
TEST(MessageQueueTest, SnapshotCarriesTheNoticesStillOpen) {
  struct Case {
    const char* label;
    std::vector<PipeMessage> folded;
    std::vector<std::pair<uint32_t, std::string>> after_snapshot;  // code, text
  };
  auto file = [](uint32_t code, const char* name) { return PipeMessage(code, std::string(name)); };
  const PipeMessage total(MSG_BACKUP_TOTAL, int64_t{1000});
  const std::vector<Case> cases = {
      {"idle", {}, {}},
      {"a file being sent", {total, file(MSG_SEND_FILE, "big.pdf"), PipeMessage(MSG_SEND_PROGRESS, int64_t{5})},
       {{MSG_SEND_FILE, "big.pdf"}}},
      {"the next file replaces the last", {total, file(MSG_SEND_FILE, "a"), PipeMessage(MSG_SEND_FILE_DONE),
                                           file(MSG_SEND_FILE, "b")},
       {{MSG_SEND_FILE, "b"}}},
      {"a file sent", {total, file(MSG_SEND_FILE, "a"), PipeMessage(MSG_SEND_FILE_DONE)}, {}},
      {"preparing and sending at once", {total, file(MSG_PREPARE_FILE, "p"), file(MSG_SEND_FILE, "s")},
       {{MSG_PREPARE_FILE, "p"}, {MSG_SEND_FILE, "s"}}},
      {"all prepared, waiting for acknowledgements",
       {total, PipeMessage(MSG_PREPARE_DONE), PipeMessage(MSG_ACK_WAIT_START)},
       {{MSG_PREPARE_DONE, ""}, {MSG_ACK_WAIT_START, ""}}},
      {"steps that ended", {total, PipeMessage(MSG_CHANGES_SENT), PipeMessage(MSG_FILE_LIST_RECEIVED),
                            PipeMessage(MSG_DELETIONS_START), PipeMessage(MSG_DELETIONS_DONE),
                            PipeMessage(MSG_COMMIT_START), PipeMessage(MSG_COMMIT_DONE)},
       {}},
      {"a step under way", {total, PipeMessage(MSG_COMMIT_START)}, {{MSG_COMMIT_START, ""}}},
      {"a new phase closes the run's", {total, file(MSG_SEND_FILE, "a"), PipeMessage(MSG_BACKUP_STOP, int32_t{0})},
       {}},
      {"a file being restored", {PipeMessage(MSG_RESTORE_START), file(MSG_RESTORE_FILE, "r.txt")},
       {{MSG_RESTORE_FILE, "r.txt"}}},
      {"a restore's end closes it", {PipeMessage(MSG_RESTORE_START), file(MSG_RESTORE_FILE, "r"),
                                     PipeMessage(MSG_RESTORE_STOP, int32_t{0})},
       {}},
      {"a backup's phase leaves the restore's file", {file(MSG_RESTORE_FILE, "r"), PipeMessage(MSG_PHASE_SCANNING)},
       {{MSG_RESTORE_FILE, "r"}}},
  };
  for (const Case& c : cases) {
    MessageQueue queue;
    for (const PipeMessage& m : c.folded) queue.Push(std::make_unique<PipeMessage>(m));
    // Folds every pushed message first, so the snapshot reflects all of them.
    queue.PopAll();
    // The snapshot is one state message followed, in order, by the generic notices that are still
    // open.
    std::vector<std::unique_ptr<PipeMessageBase>> snapshot = queue.MakeSnapshot();
    ASSERT_FALSE(snapshot.empty()) << c.label;
    EXPECT_EQ(snapshot[0]->Kind(), PipeMessageKind::kState) << c.label;
    std::vector<std::pair<uint32_t, std::string>> after;
    for (size_t i = 1; i < snapshot.size(); ++i) {
      ASSERT_EQ(snapshot[i]->Kind(), PipeMessageKind::kGeneric) << c.label;
      // The cast relies on the kGeneric check on the line above.
      after.emplace_back(snapshot[i]->FrameCode(), static_cast<const PipeMessage&>(*snapshot[i]).text);
    }
    EXPECT_EQ(after, c.after_snapshot) << c.label;
  }
}

TEST(MessageQueueTest, OtherKindsPassUnchangedWithoutFolding) {
  MessageQueue queue;
  // A folded state message would have changed the counters; the idle snapshot at the end shows
  // that it was not folded.
  queue.Push(std::make_unique<StatePipeMessage>(10, 1, 2, 3, 4));
  queue.Push(std::make_unique<LoginResultPipeMessage>(0, 1, 2, 0));
  std::unique_ptr<PipeMessageBase> state = queue.Pop();
  ASSERT_EQ(state->Kind(), PipeMessageKind::kState);
  EXPECT_EQ(static_cast<StatePipeMessage&>(*state).sent, 4);
  EXPECT_EQ(queue.Pop()->Kind(), PipeMessageKind::kLoginResult);
  EXPECT_EQ(Snapshot(queue), (State{1, 0, 0, 0, 0}));
}

TEST(MessageQueueTest, FirstInFirstOutAndFrontLeavesTheMessage) {
  MessageQueue queue;
  EXPECT_EQ(queue.Front(), nullptr);
  // A null push puts nothing in front, as the later check that "a" comes first confirms.
  queue.Push(nullptr);
  EXPECT_EQ(queue.Front(), nullptr);
  queue.Push(std::make_unique<PipeMessage>(MSG_SEND_FILE, "a"));
  queue.Push(std::make_unique<PipeMessage>(MSG_SEND_FILE, "b"));
  // Front only looks at the head message; the Pop calls that follow still return "a" and then "b".
  ASSERT_NE(queue.Front(), nullptr);
  EXPECT_EQ(static_cast<const PipeMessage*>(queue.Front())->text, "a");
  EXPECT_EQ(static_cast<PipeMessage&>(*queue.Pop()).text, "a");
  EXPECT_EQ(static_cast<PipeMessage&>(*queue.Pop()).text, "b");
  EXPECT_EQ(queue.Front(), nullptr);
}

TEST(MessageQueueTest, PopWaitsInHundredMillisecondStepsAndEndsOnStop) {
  platform::FakeClock clock;
  // Every sleep in Pop goes to the fake clock for as long as this override lives, so the test does
  // not wait in real time.
  platform::ScopedClockOverride use(clock);
  MessageQueue queue;

  // A worker waiting on an empty queue gets the message pushed later.
  std::atomic<uint32_t> got{999};
  {
    WorkerThread worker;
    ASSERT_TRUE(worker.Start([&] {
      std::unique_ptr<PipeMessageBase> m = queue.Pop();
      // 1000 marks a null result, so it cannot be confused with a real code.
      got = m ? m->FrameCode() : 1000;
    }));
    queue.Push(std::make_unique<PipeMessage>(MSG_COMMIT_START));
    // Joining before the check ensures the worker's write to got has finished.
    worker.Join();
  }
  EXPECT_EQ(got, MSG_COMMIT_START);
  // A remainder of zero shows that the waits were taken in whole 100 ms steps.
  EXPECT_EQ(clock.TotalSleptMs() % 100, 0);

  // A stop request ends the wait instead of leaving the worker unjoinable.
  WorkerThread stopped;
  ASSERT_TRUE(stopped.Start([&] { got = queue.Pop() ? 1 : 0; }));
  // The stop request has to make Pop return null; otherwise Join would block for ever on the empty
  // queue.
  stopped.RequestStop();
  stopped.Join();
  EXPECT_EQ(got, 0u);
}

TEST(MessageQueueTest, DropOldestKeepsTheNewestThousand) {
  MessageQueue queue;
  // The int32 result carries the push index, so the survivors can be identified.
  for (int i = 0; i < 1005; ++i)
    queue.Push(std::make_unique<PipeMessage>(MSG_BACKUP_STOP, int32_t{i}));
  queue.DropOldest();
  // Pushes 0 through 4 were dropped, so 1005 - 5 leaves the newest 1000, starting at 5.
  EXPECT_EQ(static_cast<const PipeMessage*>(queue.Front())->result, 5);
  int count = 0;
  while (queue.Front()) {
    queue.Pop();
    ++count;
  }
  EXPECT_EQ(count, 1000);
  queue.DropOldest();  // fewer than the cap: nothing happens
}

}  // namespace
}  // namespace zarn
