/*
 * Queues command codes in one process-wide Sender and writes them in order on one worker;
 * SendEngineCommandInBackground starts that worker only when none is draining. Each code holds a
 * module lock from queueing until its message is written.
 */
#include "brivane_shell/command_sender.h"

#include <deque>
#include <memory>
#include <mutex>

#include "brivane_shell/module_lock.h"
#include "core/pipe_io.h"
#include "core/pipe_message.h"
#include "core/worker_thread.h"

namespace zarn {

namespace {

struct Sender {
  std::mutex lock;
  std::deque<uint32_t> codes;  // guarded by lock
  bool draining = false;       // guarded by lock: the worker still takes codes
  WorkerThread worker;         // started under lock
};

Sender& TheSender() {
  static Sender sender;
  return sender;
}

void Drain(Sender& s) {
  for (;;) {
    uint32_t code;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      if (s.codes.empty()) {
        // Cleared under the lock the sender pushes under, so a code queued after this point starts
        // a new worker instead of waiting unread.
        s.draining = false;
        return;
      }
      code = s.codes.front();
      s.codes.pop_front();
    }
    SendCommandMessage(std::make_unique<PipeMessage>(code));
    UnlockModule();
  }
}

}  // namespace

void SendEngineCommandInBackground(uint32_t code) {
  Sender& s = TheSender();
  LockModule();
  std::lock_guard<std::mutex> hold(s.lock);
  s.codes.push_back(code);
  if (!s.draining) {
    s.draining = true;
    s.worker.Join();
    s.worker.Start([&s] { Drain(s); });
  }
}

void StopCommandSender() {
  Sender& s = TheSender();
  s.worker.Join();
}

}  // namespace zarn
