// The status pipe ("\\.\pipe\zarnstatus"): any number of readers receive the engine's status
// stream. A reader first gets a snapshot of the current job (MSG_PROGRESS) with the notices still
// open (the file on its way, the step under way: MessageQueue::MakeSnapshot), then every message
// pushed into the status queue after it connected; nothing else from before.
//
// The StatusPipeServer thread owns the status queue, pops it and copies each message to every
// connected reader's queue; each reader is written on a thread of its own (PipeClientPool, whose
// thread takes the readers as fast as they connect). Both move whatever is queued at once (a
// busy run queues several messages per file): the server wakes each reader's thread once for
// all of it, and that thread writes all it holds in one write, the same frames in the same
// order. A reader that stops reading costs bounded memory: its queue keeps the job start and
// end notices and drops the oldest other messages beyond StatusClientQueue::kLimit. A reader
// that leaves is noticed at once, also while the engine is idle, and its thread ends. Root
// always gets a place and every user two of its own (its status program's reader and the file
// manager's); beyond that kMaxReaders places are shared (PipeClientLimit), and a reader beyond
// them is closed at once with a warning line that counts the refusals (at most one a minute).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/message_queue.h"
#include "core/pipe_client_admission.h"
#include "core/pipe_client_pool.h"
#include "core/worker_thread.h"
#include "platform/named_pipe.h"

namespace zarn {

// The queue of one status reader. Thread-safe.
class StatusClientQueue {
 public:
  static constexpr size_t kLimit = 1000;

  // Appends; when more than kLimit are queued, frees the oldest message that is not a job start
  // or end notice (or, when all are, the oldest).
  void Push(std::unique_ptr<PipeMessageBase> message);
  // The oldest message, or null when empty.
  std::unique_ptr<PipeMessageBase> Pop();
  // Every queued message, oldest first.
  std::vector<std::unique_ptr<PipeMessageBase>> PopAll();
  size_t size() const;

  // Job start and end notices: kept while a reader lags.
  static bool IsJobNotice(const PipeMessageBase& message);

 private:
  mutable std::mutex lock_;
  std::deque<std::unique_ptr<PipeMessageBase>> list_;
};

class StatusPipeServer {
 public:
  // Places shared beyond each user's own: the status programs of the users and the restore
  // windows.
  static constexpr int kMaxReaders = 64;

  explicit StatusPipeServer(PipeClientCheck admit);
  // Stops and joins the server and its readers' threads.
  ~StatusPipeServer();
  StatusPipeServer(const StatusPipeServer&) = delete;
  StatusPipeServer& operator=(const StatusPipeServer&) = delete;

  // The engine's status queue: every thread pushes its status messages here.
  MessageQueue& queue() { return queue_; }
  // Starts the server thread and the pipe. False when already started or a thread cannot be
  // made.
  bool Start();
  // Asks the server to stop and joins it and every reader's thread. What was pushed before is
  // still written to the connected readers, unless a reader's pipe is full; then the pipes
  // close.
  void Stop();

 private:
  struct Reader;
  void Run();
  // Writes the status stream to one reader until it goes or the server stops (its own thread).
  void Serve(platform::PipeConnection& connection);
  // Moves everything in the status queue to the connected readers' queues.
  void FanOut();

  MessageQueue queue_;
  WorkerThread thread_;
  std::mutex fan_out_lock_;
  std::vector<Reader*> readers_;  // connected, under fan_out_lock_
  PipeClientPool pool_;           // last: its threads use the above
};

}  // namespace zarn
