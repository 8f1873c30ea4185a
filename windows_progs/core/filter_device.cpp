/*
 * Talks to the change-recording filter over its socket: each call builds a length-prefixed
 * little-endian request, opens the device, checks that its server runs as root, writes the request
 * and reads an 8-byte header and the output, all under one 30-second deadline. The public wrappers
 * hold the recursive process-wide device lock for the whole exchange, so exchanges from one
 * process never interleave. They then turn the raw answer into a path, a status word or a plain
 * success flag.
 */
#include "core/filter_device.h"

#include <cstring>
#include <mutex>

#include "core/worker_thread.h"
#include "platform/clock.h"
#include "platform/named_pipe.h"
#include "platform/system_root.h"
#include "platform/utf16.h"

namespace zarn {
namespace {

constexpr char kNtPrefix[] = "\\??\\";
// A whole exchange is short; a filter that stops answering must not hold the engine.
constexpr int64_t kReplyTimeoutMs = 30000;

// Allocated once and never freed, so it stays usable while static objects are destroyed. Being
// recursive, a thread already holding it through LockFilterDevice can call the wrappers, which
// take it again.
std::recursive_mutex& DeviceLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

// Appends the low byte first, as the wire format is little-endian.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t GetU32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Holds the device lock for the holder's scope, so every return path releases it.
class DeviceLockHolder {
 public:
  DeviceLockHolder() { LockFilterDevice(true); }
  ~DeviceLockHolder() { LockFilterDevice(false); }
  DeviceLockHolder(const DeviceLockHolder&) = delete;
  DeviceLockHolder& operator=(const DeviceLockHolder&) = delete;
};

std::vector<uint8_t> NtPathBytes(const std::string& path) {
  return platform::EncodeUtf16Le(ToNtPath(path));
}

}  // namespace

std::string ToNtPath(const std::string& path) {
  if (path.rfind(kNtPrefix, 0) == 0) return path;
  return kNtPrefix + path;
}

std::string StripNtPrefix(const std::string& path) {
  // sizeof counts the terminating NUL, so 4 characters are dropped.
  if (path.rfind(kNtPrefix, 0) == 0) return path.substr(sizeof(kNtPrefix) - 1);
  return path;
}

std::vector<uint8_t> EncodeFilterRequest(const FilterRequest& request) {
  std::vector<uint8_t> out;
  // 12 bytes hold the three u32 header fields.
  out.reserve(12 + request.input.size());
  PutU32(out, request.code);
  PutU32(out, request.output_capacity);
  PutU32(out, static_cast<uint32_t>(request.input.size()));
  out.insert(out.end(), request.input.begin(), request.input.end());
  return out;
}

std::vector<uint8_t> EncodeFilterReply(const FilterReply& reply) {
  std::vector<uint8_t> out;
  out.reserve(8 + reply.output.size());
  PutU32(out, reply.error);
  PutU32(out, static_cast<uint32_t>(reply.output.size()));
  out.insert(out.end(), reply.output.begin(), reply.output.end());
  return out;
}

FilterCallResult CallFilterDevice(const FilterRequest& request, std::vector<uint8_t>* output,
                                  uint32_t* error) {
  // Starts as a broken exchange, so every early return reports kFilterErrorGenFailure.
  if (error) *error = kFilterErrorGenFailure;
  output->clear();
  // Root (the engine) comes in by the device's root door; a member waits its turn.
  std::unique_ptr<platform::PipeConnection> device = platform::OpenSocketAt(
      platform::FilterDevicePath(), nullptr, {platform::kPipeConnectWaitMs, ThreadShouldStop});
  // An answer from a server not running as root is treated like no device at all.
  if (!device || !platform::PeerIsRoot(*device)) return FilterCallResult::kNoDevice;

  // One deadline covers the write and both reads, so a filter that answers slowly piece by piece
  // still ends the call after 30 seconds.
  const int64_t deadline = platform::CurrentClock().TickMs() + kReplyTimeoutMs;
  platform::PipeStopTest stop = [deadline] {
    return platform::CurrentClock().TickMs() > deadline;
  };
  std::vector<uint8_t> bytes = EncodeFilterRequest(request);
  if (!device->WriteAll(bytes.data(), bytes.size(), stop)) return FilterCallResult::kFailed;
  uint8_t header[8];
  if (!device->ReadExact(header, sizeof(header), stop)) return FilterCallResult::kFailed;
  const uint32_t answer_error = GetU32(header);
  const uint32_t length = GetU32(header + 4);
  // A length over the offered capacity breaks the protocol and is rejected before any buffer is
  // sized from it.
  if (length > request.output_capacity) return FilterCallResult::kFailed;
  output->resize(length);
  if (length > 0 && !device->ReadExact(output->data(), length, stop)) {
    output->clear();
    return FilterCallResult::kFailed;
  }
  if (answer_error != kFilterErrorNone) {
    if (error) *error = answer_error;
    return FilterCallResult::kFailed;
  }
  if (error) *error = kFilterErrorNone;
  return FilterCallResult::kOk;
}

void LockFilterDevice(bool take) {
  if (take) {
    DeviceLock().lock();
  } else {
    DeviceLock().unlock();
  }
}

bool SwitchFilterLogFile(const std::string& new_log_path, std::string* previous_path) {
  previous_path->clear();
  DeviceLockHolder hold;
  std::vector<uint8_t> output;
  FilterRequest request{FILTER_IOCTL_SET_LOG, kFilterSetLogOutput, NtPathBytes(new_log_path)};
  if (CallFilterDevice(request, &output) != FilterCallResult::kOk) return false;
  // The output may be NUL-terminated and padded; decoding stops at the first zero UTF-16 unit, and
  // an odd trailing byte is ignored. For 10 bytes with a zero unit at index 3, only 6 bytes are
  // decoded.
  size_t units = output.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    if (output[2 * i] == 0 && output[2 * i + 1] == 0) {
      units = i;
      break;
    }
  }
  *previous_path = StripNtPrefix(platform::DecodeUtf16Le(output.data(), units * 2));
  return true;
}

int GetFilterStatus() {
  DeviceLockHolder hold;
  std::vector<uint8_t> output;
  FilterRequest request{FILTER_IOCTL_STATUS, kFilterStatusOutput, {}};
  switch (CallFilterDevice(request, &output)) {
    case FilterCallResult::kNoDevice:
      return -2;
    case FilterCallResult::kFailed:
      return -3;
    case FilterCallResult::kOk:
      break;
  }
  // A status answer must be exactly one u32; any other size counts as a failed call.
  if (output.size() != 4) return -3;
  return static_cast<int>(GetU32(output.data()));
}

bool ReloadFilterList(const std::string& list_path) {
  DeviceLockHolder hold;
  std::vector<uint8_t> output;
  FilterRequest request{FILTER_IOCTL_LOAD_LIST, kFilterLoadListOutput, NtPathBytes(list_path)};
  return CallFilterDevice(request, &output) == FilterCallResult::kOk;
}

}  // namespace zarn
