/*
 * Exercises PreparedFileQueue, a bounded hand-off between a producer that Puts prepared files and
 * a consumer that takes them in batches. Put's second argument marks the last file, and TakeBatch
 * returns files in Put order, capped by a file count and a byte total. An empty batch means the
 * queue is finished and drained, or the wait was given up. The tests check the batch limits and
 * that a Put blocked by count or bytes waits for the consumer. They also check that blocked Put
 * and TakeBatch calls return on a worker stop request, and that Abandon releases a waiting
 * producer on its own.
 */
#include "brivane/prepared_file_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/worker_thread.h"

namespace zarn {
namespace {

// Gives each file a distinct path numbered by index, so tests can check order. The stored size is
// passed where GetStoredSize reads it back, so tests can drive the byte limit.
PreparedFile FileOfSize(int64_t stored, int index = 0) {
  PreparedFile f;
  f.path = "C:\\f" + std::to_string(index);
  f.version = FileVersion(0, 0, 0, stored, -1, "", stored, 0);
  return f;
}

// 30 MiB is over the per-batch byte limit, yet the file still comes out as a batch of its own
// rather than waiting forever for room.
TEST(PreparedFileQueueTest, FinishedQueueGivesALargeFileAlone) {
  PreparedFileQueue queue;
  ASSERT_TRUE(queue.Put(FileOfSize(30 * 1024 * 1024), true));
  PreparedFileArray batch = queue.TakeBatch();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].version.GetStoredSize(), 30 * 1024 * 1024);
  EXPECT_TRUE(queue.TakeBatch().empty());  // finished and drained: the end
}

TEST(PreparedFileQueueTest, BatchesKeepTheirLimits) {
  struct Case {
    int files;
    int64_t size;
    std::vector<size_t> batches;
  };
  const int64_t mib = 1024 * 1024;
  // Traced: 60 files of 10 bytes give 50 then 10, so the count cap is 50. Five 6 MiB files give 3
  // (18 MiB), because a fourth would make 24 MiB, then 2. Three 20 MiB files give one each, since
  // a second would pass 20 MiB.
  for (const Case& c : {Case{60, 10, {50, 10}},
                        Case{5, 6 * mib, {3, 2}},        // 20 MiB per batch at most
                        Case{3, 20 * mib, {1, 1, 1}}}) {  // exactly the byte limit
    PreparedFileQueue queue;
    for (int i = 0; i < c.files; ++i) ASSERT_TRUE(queue.Put(FileOfSize(c.size, i), i + 1 == c.files));
    std::vector<size_t> sizes;
    int next = 0;
    for (PreparedFileArray b = queue.TakeBatch(); !b.empty(); b = queue.TakeBatch()) {
      sizes.push_back(b.size());
      // next runs across all batches, so the paths must follow Put order with none skipped or
      // repeated at batch edges.
      for (const PreparedFile& f : b) EXPECT_EQ(f.path, "C:\\f" + std::to_string(next++));
    }
    EXPECT_EQ(sizes, c.batches) << c.files << " files of " << c.size;
    // Once drained, both running totals are back at zero, so nothing stays counted for files
    // already handed out.
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(queue.GetBytes(), 0);
  }
}

// Runs fn on a worker, asks it to stop after a moment and reports whether it came back.
template <typename Fn>
bool ReturnsOnStop(Fn fn) {
  std::atomic<bool> done{false};
  WorkerThread worker;
  worker.Start([&] {
    fn();
    done = true;
  });
  // The sleep gives fn time to reach its blocking wait. early records whether it returned without
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const bool early = done;
  worker.RequestStop();
  worker.Join();
  // True only if fn was still blocked before the stop request and had returned by the time Join
  // finished, so the stop request is what released it.
  return !early && done;
}

TEST(PreparedFileQueueTest, WaitsGiveWayToAStopRequest) {
  PreparedFileQueue full;
  // Filling to kMaxQueuedFiles makes the next Put wait for room.
  for (int i = 0; i < PreparedFileQueue::kMaxQueuedFiles; ++i) ASSERT_TRUE(full.Put(FileOfSize(1), false));
  bool put = true;
  EXPECT_TRUE(ReturnsOnStop([&] { put = full.Put(FileOfSize(1), false); }));
  EXPECT_FALSE(put);
  // The refused file was not added: the count stays at the cap.
  EXPECT_EQ(full.GetCount(), PreparedFileQueue::kMaxQueuedFiles);

  PreparedFileQueue empty;
  // Starting at 1 means a 0 afterwards shows TakeBatch really returned, and returned empty.
  size_t taken = 1;
  EXPECT_TRUE(ReturnsOnStop([&] { taken = empty.TakeBatch().size(); }));
  EXPECT_EQ(taken, 0u);
}

TEST(PreparedFileQueueTest, FullByBytesWaitsForTheConsumer) {
  PreparedFileQueue queue;
  // One file of exactly kMaxQueuedBytes fills the queue by bytes even though it holds a single
  // file.
  ASSERT_TRUE(queue.Put(FileOfSize(PreparedFileQueue::kMaxQueuedBytes), false));
  std::atomic<bool> put{false};
  WorkerThread producer;
  producer.Start([&] { put = queue.Put(FileOfSize(1, 1), true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // After 150 ms the producer is still blocked on bytes.
  EXPECT_FALSE(put);
  // Taking the large file frees the bytes, so the blocked Put can finish and Join returns.
  EXPECT_EQ(queue.TakeBatch().size(), 1u);
  producer.Join();
  EXPECT_TRUE(put);
  // The file the producer added last is then handed out on its own.
  EXPECT_EQ(queue.TakeBatch().size(), 1u);
}

TEST(PreparedFileQueueTest, AbandonedQueueRefusesAtOnce) {
  PreparedFileQueue queue;
  for (int i = 0; i < PreparedFileQueue::kMaxQueuedFiles; ++i) ASSERT_TRUE(queue.Put(FileOfSize(1), false));
  std::atomic<bool> returned{false};
  bool put = true;
  WorkerThread producer;
  producer.Start([&] {
    put = queue.Put(FileOfSize(1), false);
    returned = true;
  });
  // Abandon must wake the producer blocked on the full queue and make its Put fail.
  queue.Abandon();
  producer.Join();  // no stop request: abandoning alone ends the wait
  EXPECT_TRUE(returned);
  EXPECT_FALSE(put);
  // An abandoned queue gives nothing more, not even the files it still holds.
  EXPECT_TRUE(queue.TakeBatch().empty());
}

}  // namespace
}  // namespace zarn
