#include "brivane/status_pipe_server.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/pipe_io.h"
#include "platform/clock.h"

namespace zarn {

namespace {
// The server thread and the clients sleep until given something to do (a message, a reader,
// a reader leaving); this is only how often they look round regardless.
constexpr int64_t kStatusIdleWaitMs = 1000;
// A client without a wake-up of its own looks at its queue this often.
constexpr int64_t kStatusPollMs = 10;
}  // namespace

bool StatusClientQueue::IsJobNotice(const PipeMessageBase& message) {
  if (message.Kind() != PipeMessageKind::kGeneric) return true;  // snapshots, update offers
  switch (message.FrameCode()) {
    case MSG_BACKUP_START:
    case MSG_BACKUP_STOP:
    case MSG_RESTORE_START:
    case MSG_RESTORE_STOP:
      return true;
    default:
      return false;
  }
}

void StatusClientQueue::Push(std::unique_ptr<PipeMessageBase> message) {
  if (!message) return;
  std::unique_ptr<PipeMessageBase> dropped;
  std::lock_guard<std::mutex> guard(lock_);
  list_.push_back(std::move(message));
  if (list_.size() <= kLimit) return;
  auto victim = std::find_if(list_.begin(), list_.end(),
                             [](const auto& queued) { return !IsJobNotice(*queued); });
  if (victim == list_.end()) victim = list_.begin();
  dropped = std::move(*victim);
  list_.erase(victim);
}

std::unique_ptr<PipeMessageBase> StatusClientQueue::Pop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (list_.empty()) return nullptr;
  std::unique_ptr<PipeMessageBase> message = std::move(list_.front());
  list_.pop_front();
  return message;
}

std::vector<std::unique_ptr<PipeMessageBase>> StatusClientQueue::PopAll() {
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  std::lock_guard<std::mutex> guard(lock_);
  messages.reserve(list_.size());
  for (auto& message : list_) messages.push_back(std::move(message));
  list_.clear();
  return messages;
}

size_t StatusClientQueue::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return list_.size();
}

// One connected reader: what is queued for it, and the wake-up that tells its thread.
struct StatusPipeServer::Reader {
  StatusClientQueue queue;
  platform::WakeEvent wake;
};

namespace {

// A reader only listens: whatever it sends is dropped. False when it has closed the pipe.
bool DropWhatTheReaderSent(platform::PipeConnection& reader) {
  size_t available = 0;
  if (!reader.PeekAvailable(&available)) return false;
  char sink[4096];
  return available == 0 || reader.ReadExact(sink, std::min(available, sizeof sink));
}

}  // namespace

StatusPipeServer::StatusPipeServer(PipeClientCheck admit)
    : pool_({kStatusPipeName, "readers", kMaxReaders, PipeSeats::kPerUserBound, {},
             "Unable to create status pipe: ", PipeSeats::kOwnPlacesBesideAStayingClient,
             "Unable to connect status pipe: "},
            std::move(admit),
            [this](platform::PipeConnection& reader, const platform::PeerCredentials&) {
              Serve(reader);
            }) {
  queue_.SetPushNotice([this] { thread_.Notify(); });
}

StatusPipeServer::~StatusPipeServer() { Stop(); }

bool StatusPipeServer::Start() {
  if (!thread_.Start([this] { Run(); })) return false;
  if (pool_.Start()) return true;
  Stop();
  return false;
}

void StatusPipeServer::Stop() {
  // The jobs have ended before the server is stopped: their last notices go to the readers'
  // queues first, and each reader's thread writes what it holds before it ends.
  thread_.RequestStop();
  thread_.Join();
  pool_.Stop();
}

void StatusPipeServer::Serve(platform::PipeConnection& connection) {
  Reader reader;
  {
    std::lock_guard<std::mutex> guard(fan_out_lock_);
    readers_.push_back(&reader);
    for (auto& message : queue_.MakeSnapshot()) reader.queue.Push(std::move(message));
  }
  // Without a wake-up of its own the thread looks at its queue every few milliseconds.
  const int64_t idle_wait_ms = reader.wake.Valid() ? kStatusIdleWaitMs : kStatusPollMs;
  while (true) {
    // Once stopping, what is queued still goes out (the last job's end notice among it); a
    // write that would wait on a reader who does not read ends at once then.
    const bool stopping = ThreadShouldStop();
    // All that is queued goes in one write: a busy run queues several messages per file.
    std::vector<std::unique_ptr<PipeMessageBase>> messages = reader.queue.PopAll();
    if (messages.empty()) {
      if (stopping) break;
      if (connection.WaitForPeer(idle_wait_ms, &reader.wake) && !DropWhatTheReaderSent(connection))
        break;
      reader.wake.Clear();
      continue;
    }
    if (!WritePipeMessages(&connection, messages)) break;  // the reader has gone
  }
  std::lock_guard<std::mutex> guard(fan_out_lock_);
  std::erase(readers_, &reader);
}

void StatusPipeServer::FanOut() {
  while (queue_.Front() != nullptr) {
    std::lock_guard<std::mutex> guard(fan_out_lock_);
    // Folds the job state; each reader is woken once for all of them.
    std::vector<std::unique_ptr<PipeMessageBase>> messages = queue_.PopAll();
    for (Reader* reader : readers_) {
      for (const auto& message : messages) reader->queue.Push(message->Clone());
      reader->wake.Set();
    }
    for (auto& message : messages) DeletePipeMessage(std::move(message));
  }
}

void StatusPipeServer::Run() {
  while (!ThreadShouldStop()) {
    FanOut();
    SleepUntilNotified(kStatusIdleWaitMs);
  }
  FanOut();
}

}  // namespace zarn
