/*
 * Sends one restore request to the engine over the restore pipe and waits for the engine's
 * verdict. AskForRestore connects, checks that root serves the pipe, and hands the connection to
 * AskForRestoreOn. That function writes a header frame with the file count, machine, alias and
 * key, then the files in as few frames as they fit, and then reads one result frame.
 * SendRestoreRequest reduces the answer to taken or not.
 */
#include "core/restore_request_client.h"

#include <memory>

#include "core/log.h"
#include "core/pipe_io.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"
#include "platform/clock.h"
#include "platform/named_pipe.h"

namespace zarn {
namespace {

bool Send(platform::PipeConnection& pipe, std::unique_ptr<PipeMessageBase> message) {
  return WritePipeMessage(&pipe, message);
}

RestoreRequestAnswer Fail(const char* reason) {
  LogError("Error requesting restore: %s", reason);
  return RestoreRequestAnswer::kNoAnswer;
}

}  // namespace

RestoreRequestAnswer AskForRestore(const RestoreRequest& request, int64_t* restore_id) {
  *restore_id = 0;
  int error = platform::kPipeErrorNone;
  std::unique_ptr<platform::PipeConnection> pipe =
      platform::OpenPipe(kRestorePipeName, &error, {kRestoreConnectWaitMs, ThreadShouldStop});
  if (!pipe) {
    LogError("Unable to open restore pipe: %d", error);
    return RestoreRequestAnswer::kNoAnswer;
  }
  // Only the engine (root) may learn what is asked and be believed in its answer.
  if (!platform::PeerIsRoot(*pipe)) return Fail("the restore pipe is not served by root");
  return AskForRestoreOn(*pipe, request, restore_id);
}

RestoreRequestAnswer AskForRestoreOn(platform::PipeConnection& engine,
                                     const RestoreRequest& request, int64_t* restore_id) {
  *restore_id = 0;
  if (!Send(engine, std::make_unique<RestoreRequestPipeMessage>(
                       static_cast<uint32_t>(request.items.size()), request.machine_id,
                       request.machine_alias, request.encryption_key))) {
    return Fail("the engine did not take the request");
  }
  // As many files to a frame as fit.
  RestoreItemArray part;
  uint64_t size = RestoreItemsPipeMessage::kEmptySize;
  // The loop runs one pass past the last item so that the final part gets sent. Example: with
  // empty size E and items of sizes a and b, where E+a+b exceeds the limit, pass 1 sends [a] and
  // the final pass sends [b]. An empty request sends only the header.
  for (size_t i = 0; i <= request.items.size(); ++i) {
    const bool last = i == request.items.size();
    const uint64_t item_size = last ? 0 : RestoreItemsPipeMessage::ItemSize(request.items[i]);
    // An item that would not fit even alone in an empty frame can never be sent.
    if (!last && RestoreItemsPipeMessage::kEmptySize + item_size > kMaxPipeMessageBody) {
      return Fail("a file's paths are too long");
    }
    if (!part.empty() && (last || size + item_size > kMaxPipeMessageBody)) {
      if (!Send(engine, std::make_unique<RestoreItemsPipeMessage>(std::move(part)))) {
        return Fail("the engine did not take the request");
      }
      part.clear();
      size = RestoreItemsPipeMessage::kEmptySize;
    }
    if (!last) {
      part.push_back(request.items[i]);
      size += item_size;
    }
  }

  platform::Clock& clock = platform::CurrentClock();
  // One deadline covers the whole read and is checked together with the thread's stop request.
  const int64_t deadline = clock.TickMs() + kRestoreAnswerWaitMs;
  std::unique_ptr<PipeMessageBase> answer;
  auto given_up = [&] { return ThreadShouldStop() || clock.TickMs() >= deadline; };
  // The frame code and kind are both checked before the static_cast below, which relies on them.
  if (!ReadPipeMessage(&engine, &answer, given_up) ||
      answer->FrameCode() != MSG_RESTORE_REQUEST_RESULT ||
      answer->Kind() != PipeMessageKind::kGeneric) {
    return Fail("no answer from the engine");
  }
  const auto& result = static_cast<const PipeMessage&>(*answer);
  if (result.result != RESULT_OK) {
    LogError("Error requesting restore: the engine refused it (%d)", result.result);
    return result.result == RESULT_RESTORE_UNRECORDED ? RestoreRequestAnswer::kUnrecorded
                                                      : RestoreRequestAnswer::kRefused;
  }
  *restore_id = result.amount;
  return RestoreRequestAnswer::kTaken;
}

bool SendRestoreRequest(const RestoreRequest& request, int64_t* restore_id) {
  return AskForRestore(request, restore_id) == RestoreRequestAnswer::kTaken;
}

}  // namespace zarn
