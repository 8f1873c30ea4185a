/*
 * Sends the status program's commands to the engine over the command pipe from a worker thread.
 * Queue pushes onto a MessageQueue whose push notice wakes the thread. Run connects, then writes
 * one command at a time; a failed write is retried once on a fresh connection and then dropped.
 * Connect loops until a pipe served by root opens, trimming the queue and consulting the
 * ServiceGate as failures mount. At stop, Run first writes a command it has already taken, then
 * Flush drains the queue under its own kFlushMs deadline.
 */
#include "brivane_status/command_pipe_writer.h"

#include "core/byte_buffer.h"
#include "core/pipe_io.h"
#include "platform/clock.h"

namespace zarn {
namespace {

constexpr int kServiceCheckEvery = 6;
constexpr int kAccessDenied = platform::kServiceErrorAccessDenied;
constexpr int64_t kServiceStartWaitMs = 2000;

class RealServiceGate : public ServiceGate {
 public:
  int Query(platform::ServiceState* state) override {
    std::optional<platform::ServiceState> s = platform::QueryServiceState(kBackupServiceName);
    // When the state cannot be read, the call reports the not-registered error.
    if (!s) return platform::kServiceErrorDoesNotExist;
    *state = *s;
    return 0;
  }
  int Start() override {
    const int error = platform::StartService(kBackupServiceName, kServiceStartWaitMs);
    // Still starting: the host goes on, the pipe will come.
    return error == platform::kServiceErrorRequestTimeout ? 0 : error;
  }
};

}  // namespace

std::unique_ptr<ServiceGate> MakeServiceGate() { return std::make_unique<RealServiceGate>(); }

CommandPipeWriter::CommandPipeWriter(StatusEventSink& sink, std::unique_ptr<ServiceGate> gate)
    : sink_(sink), gate_(std::move(gate)) {
  queue_.SetPushNotice([this] { thread_.Notify(); });
}

bool CommandPipeWriter::Start() {
  return thread_.Start([this] { Run(); });
}

void CommandPipeWriter::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void CommandPipeWriter::Queue(std::unique_ptr<PipeMessage> command) { queue_.Push(std::move(command)); }

void CommandPipeWriter::CheckService() {
  platform::ServiceState state{};
  int error = gate_->Query(&state);
  if (error != 0) {
    // Access denied reports nothing to the sink; any other error is shown as a failed connection.
    if (error != kAccessDenied) sink_.OnServiceConnection({CONNECTION_FAILED, error});
    return;
  }
  // A running service with no pipe is a failure of its own. States other than running and stopped
  // report nothing.
  if (state == platform::ServiceState::kRunning) {
    sink_.OnServiceConnection({CONNECTION_FAILED, kDetailServiceRunning});
  } else if (state == platform::ServiceState::kStopped) {
    error = gate_->Start();
    if (error == 0) sink_.OnServiceConnection({CONNECTION_SERVICE_STARTED, 0});
    else if (error != kAccessDenied) sink_.OnServiceConnection({CONNECTION_FAILED, error});
  }
}

bool CommandPipeWriter::Connect() {
  while (true) {
    pipe_ = platform::OpenPipe(kCommandPipeName, nullptr, {kRetryMs, ThreadShouldStop});
    // Commands go only to the engine itself.
    if (pipe_ && platform::PeerIsRoot(*pipe_)) break;
    pipe_.reset();
    if (ThreadShouldStop()) return false;
    // Dropping the oldest command at each failure keeps the queue bounded while the engine cannot
    // be reached.
    queue_.DropOldest();
    ++failures_;
    // Failures 1, 7, 13 ... give failures % 6 == 1 and query the service. Failure 6 alone reports
    // a timeout, and the other failures stay silent.
    if (failures_ % kServiceCheckEvery == 1) CheckService();
    else if (failures_ == kServiceCheckEvery) sink_.OnServiceConnection({CONNECTION_FAILED, kDetailTimeout});
    SleepUnlessStopped(kRetryMs);
    if (ThreadShouldStop()) return false;
  }
  sink_.OnServiceConnection({CONNECTION_OPEN, 0});
  // The count resets only after a successful connection, so the next outage checks the service at
  // its very first failure.
  failures_ = 0;
  return true;
}

bool CommandPipeWriter::Write(std::unique_ptr<PipeMessageBase>& message, bool flushing) {
  if (!flushing) return WritePipeMessage(pipe_.get(), message);
  // At shut-down the stop request is already set: write with a deadline of our own.
  ByteBuffer buffer;
  if (!pipe_ || !message->Serialize(buffer)) return false;
  // The stop request is already set, so ThreadShouldStop cannot bound the write; this predicate
  // aborts WriteAll once kFlushMs have passed.
  const int64_t deadline = platform::RealClock().TickMs() + kFlushMs;
  if (!pipe_->WriteAll(buffer.data(), buffer.size(),
                       [deadline] { return platform::RealClock().TickMs() > deadline; }))
    return false;
  message.reset();
  return true;
}

void CommandPipeWriter::Flush() {
  // With nothing queued, no pipe is opened at shut-down.
  if (!queue_.Front()) return;
  if (!pipe_) {
    // The stop request is set already: the flush has its own time.
    pipe_ = platform::OpenPipe(kCommandPipeName, nullptr, {kFlushMs});
    // A pipe whose server is not root is closed, and the queued commands are then not written.
    if (pipe_ && !platform::PeerIsRoot(*pipe_)) pipe_.reset();
  }
  while (pipe_ && queue_.Front()) {
    std::unique_ptr<PipeMessageBase> command = queue_.Pop();
    // The loop stops at the first null or failed write; the commands after it are not written.
    if (!command || !Write(command, true)) break;
  }
}

void CommandPipeWriter::Run() {
  // The sink hears that a connection is pending before the first attempt is made.
  sink_.OnServiceConnection({CONNECTION_PENDING, 0});
  std::unique_ptr<PipeMessageBase> pending;
  bool retry_mark = false;
  while (!ThreadShouldStop()) {
    if (!pipe_ && !Connect()) break;
    if (pending) {
      if (Write(pending, false)) {
        retry_mark = false;
      } else {
        pipe_.reset();
        if (retry_mark) {
          pending.reset();  // written twice in vain: dropped
          retry_mark = false;
        } else {
          retry_mark = true;  // once more on a new connection
        }
        continue;
      }
    }
    while (!queue_.Front() && !ThreadShouldStop()) SleepUntilNotified(kIdlePollMs);
    if (ThreadShouldStop()) break;
    pending = queue_.Pop();
  }
  if (pending) {
    // Taken just before the stop request: it goes first.
    if (pipe_ && Write(pending, true)) pending.reset();
  }
  Flush();
  pipe_.reset();
}

}  // namespace zarn
