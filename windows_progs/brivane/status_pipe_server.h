// The status pipe ("\\.\pipe\zarnstatus"): any number of readers receive the engine's status
// stream. A reader first gets a snapshot of the current job (MSG_PROGRESS) and then every
// message pushed into the status queue after it connected; nothing from before.
//
// The StatusPipeServer thread owns the status queue, pops it and copies each message to every
// connected StatusPipeClient; one client always waits for the next reader. Both move whatever
// is queued at once (a busy run queues several messages per file): the server wakes each
// client once for all of it, and a client writes all it holds in one write, the same frames
// in the same order. A reader that stops
// reading costs bounded memory: its client keeps the job start and end notices and drops the
// oldest other messages beyond StatusClientQueue::kLimit. A reader that leaves is noticed at
// once, also while the engine is idle, and its client ends and is reaped. Root always gets a
// place and every user two of its own (its status program's reader and the file manager's);
// beyond that kMaxReaders places are shared
// (PipeClientLimit), and a reader beyond them is closed at once with a warning line that counts
// the refusals (at most one a minute).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "brivane/pipe_client_admission.h"
#include "core/message_queue.h"
#include "core/worker_thread.h"
#include "platform/named_pipe.h"
#include "platform/thread_wake.h"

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
  // Stops and joins the server and its clients.
  ~StatusPipeServer();
  StatusPipeServer(const StatusPipeServer&) = delete;
  StatusPipeServer& operator=(const StatusPipeServer&) = delete;

  // The engine's status queue: every thread pushes its status messages here.
  MessageQueue& queue() { return queue_; }
  // Starts the server thread. False when already started or the thread cannot be made.
  bool Start();
  // Asks the server to stop and joins it (which joins every client). What was pushed before
  // is still written to the connected readers, unless a reader's pipe is full; then the pipes
  // close.
  void Stop();

 private:
  class Client;
  void Run();
  // Marks the client connected and queues its snapshot, in step with the fan-out.
  void Attach(Client& client);
  // Moves everything in the status queue to the connected clients' queues.
  void FanOut();

  PipeClientCheck admit_;
  MessageQueue queue_;
  WorkerThread thread_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::atomic<int> connect_signals_{0};
  PipeClientLimit readers_;  // connected readers
  std::mutex fan_out_lock_;
  std::vector<std::unique_ptr<Client>> clients_;  // server thread only
};

}  // namespace zarn
