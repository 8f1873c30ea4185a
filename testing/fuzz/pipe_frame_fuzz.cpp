// Pipe frames as a peer may send them: every frame is read with ReadPipeMessage, as the pipe
// servers and clients do. A message that was accepted must write itself back into a frame that
// reads as the same message, and its clone must write the same frame.
#include <span>
#include <string>

#include "core/byte_buffer.h"
#include "core/pipe_io.h"
#include "core/pipe_message.h"
#include "fuzz_support.h"

namespace {

std::string Frame(const zarn::PipeMessageBase& message) {
  zarn::ByteBuffer buffer;
  if (!message.Serialize(buffer)) zarn::fuzz::Fail("an accepted message cannot be framed");
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn::fuzz::QuietLog();
  zarn::fuzz::MemoryPipe pipe(std::string_view(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<zarn::PipeMessageBase> message;
  while (zarn::ReadPipeMessage(&pipe, &message, {})) {
    const std::string frame = Frame(*message);
    if (Frame(*message->Clone()) != frame) zarn::fuzz::Fail("a clone frames differently");
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    const uint32_t code = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    std::unique_ptr<zarn::PipeMessageBase> again = zarn::ParsePipeMessage(
        code, std::span<const uint8_t>(bytes + zarn::kPipeFrameHeaderSize,
                                       frame.size() - zarn::kPipeFrameHeaderSize));
    if (!again || again->Kind() != message->Kind() || Frame(*again) != frame)
      zarn::fuzz::Fail("a written frame does not read back as the same message");
    zarn::DeletePipeMessage(std::move(message));
  }
  return 0;
}
