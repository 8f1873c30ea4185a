/*
 * Frames pipe messages as a header, whose first two little-endian 32-bit words are the code and
 * the body length, followed by the body. Writers serialize with PipeMessageBase::Serialize and
 * write with ThreadShouldStop, so a stop request ends a blocked write. The reader polls until
 * bytes arrive, reads the header, bounds the length, reads the body and hands it to
 * ParsePipeMessage. SendCommandMessage opens the command pipe for a single message and closes it
 * afterwards.
 */
#include "core/pipe_io.h"

#include "core/counted_log.h"
#include "core/log.h"
#include "platform/clock.h"

namespace zarn {
namespace {

constexpr int64_t kPeekIntervalMs = 10;

uint32_t LittleEndian32(const uint8_t* bytes) {
  // Bytes 01 02 00 00 give 0x201, that is 513.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool Stopped(const platform::PipeStopTest& stop) { return stop && stop(); }

// kind tells a body too long to read from one the factory refused.
void RefuseFrame(platform::PipeConnection* pipe, std::string_view kind, uint32_t code,
                 uint32_t length) {
  // kind is the counting key, so the two refusals are counted apart.
  LogCounted(LOG_WARNING, kind, "Bad pipe message (code %u, length %u)", code, length);
  pipe->Close();
}

}  // namespace

bool WritePipeMessage(platform::PipeConnection* pipe, std::unique_ptr<PipeMessageBase>& message) {
  ByteBuffer buffer;
  if (!message || !pipe || !pipe->IsOpen()) return false;
  if (!message->Serialize(buffer)) return false;
  if (!pipe->WriteAll(buffer.data(), buffer.size(), ThreadShouldStop)) return false;
  // The message is freed only after every byte is written. Any earlier false leaves it with the
  // caller.
  DeletePipeMessage(std::move(message));
  return true;
}

bool WritePipeMessages(platform::PipeConnection* pipe,
                       std::vector<std::unique_ptr<PipeMessageBase>>& messages) {
  if (!pipe || !pipe->IsOpen()) return false;
  ByteBuffer frame;
  std::vector<uint8_t> bytes;
  for (const std::unique_ptr<PipeMessageBase>& message : messages) {
    // Any failure here returns before a byte is written, so the list stays whole.
    if (!message || !message->Serialize(frame)) return false;
    bytes.insert(bytes.end(), frame.data(), frame.data() + frame.size());
  }
  // An empty list writes nothing and still succeeds.
  if (!bytes.empty() && !pipe->WriteAll(bytes.data(), bytes.size(), ThreadShouldStop)) {
    return false;
  }
  for (std::unique_ptr<PipeMessageBase>& message : messages) DeletePipeMessage(std::move(message));
  messages.clear();
  return true;
}

bool ReadPipeMessage(platform::PipeConnection* pipe, std::unique_ptr<PipeMessageBase>* out,
                     const platform::PipeStopTest& stop) {
  if (!out) return false;
  out->reset();
  if (!pipe || !pipe->IsOpen()) return false;

  while (true) {
    size_t available = 0;
    // A failed peek means the peer has gone or the pipe failed.
    if (!pipe->PeekAvailable(&available)) return false;
    if (available > 0) break;
    platform::CurrentClock().SleepMs(kPeekIntervalMs);
    if (Stopped(stop)) return false;
  }
  if (Stopped(stop)) return false;

  uint8_t header[kPipeFrameHeaderSize];
  if (!pipe->ReadExact(header, sizeof(header), stop)) return false;
  if (Stopped(stop)) return false;
  const uint32_t code = LittleEndian32(header);
  const uint32_t length = LittleEndian32(header + 4);
  // Checked before allocating, so a header cannot make the reader reserve more than
  // kMaxPipeMessageBody.
  if (length > kMaxPipeMessageBody) {
    RefuseFrame(pipe, "frame too long", code, length);
    return false;
  }

  ByteBuffer body;
  body.SetSize(length);
  // A body cut short returns false without a log line.
  if (!pipe->ReadExact(body.data(), length, stop)) return false;
  std::unique_ptr<PipeMessageBase> message =
      ParsePipeMessage(code, std::span<const uint8_t>(body.data(), length));
  if (!message) {
    RefuseFrame(pipe, "frame of no message", code, length);
    return false;
  }
  *out = std::move(message);
  return true;
}

bool SendCommandMessage(std::unique_ptr<PipeMessageBase> message) {
  int error = 0;
  std::unique_ptr<platform::PipeConnection> pipe = platform::OpenPipe(
      kCommandPipeName, &error, {platform::kPipeConnectWaitMs, ThreadShouldStop});
  if (!pipe) {
    LogError("Unable to open command pipe: %d", error);
    DeletePipeMessage(std::move(message));
    return false;
  }
  bool written = WritePipeMessage(pipe.get(), message);
  // On success WritePipeMessage has already freed the message, so only a failed write is freed
  // here.
  if (!written) DeletePipeMessage(std::move(message));
  pipe->Close();
  return written;
}

}  // namespace zarn
