// What every fuzz target shares: a quiet log, a temporary system root kept for the process, an
// in-memory pipe connection, and a reader of the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_pipe.h"

namespace zarn::fuzz {

// Drops every log record (they are still formatted) so that the fuzzer's output stays readable.
void QuietLog();

// Creates a temporary system root once per process (ZARN_ROOT points at it) and returns its
// POSIX path. It is removed when the process exits normally.
const std::string& ProcessRoot();

// Serves the given bytes to a reader, then reads as a closed peer. Writes are kept.
class MemoryPipe final : public platform::PipeConnection {
 public:
  explicit MemoryPipe(std::string_view bytes) : bytes_(bytes) {}
  bool WriteAll(const void* data, size_t size, const platform::PipeStopTest& = {},
                int* = nullptr) override {
    written_.append(static_cast<const char*>(data), size);
    return open_;
  }
  bool ReadExact(void* data, size_t size, const platform::PipeStopTest& = {},
                 int* error = nullptr) override {
    if (!open_ || bytes_.size() - at_ < size) {
      if (error) *error = platform::kPipeErrorBrokenPipe;
      at_ = bytes_.size();
      return false;
    }
    if (size > 0) std::memcpy(data, bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool PeekAvailable(size_t* available, int* error = nullptr) override {
    *available = bytes_.size() - at_;
    if (open_ && *available > 0) return true;
    if (error) *error = platform::kPipeErrorBrokenPipe;
    return false;
  }
  // Everything the peer will send is here already.
  bool WaitForPeer(int64_t, const platform::WakeEvent* = nullptr) override { return true; }
  std::optional<platform::PeerCredentials> GetPeerCredentials() override {
    return platform::PeerCredentials{};
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }

  const std::string& written() const { return written_; }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
  bool open_ = true;
  std::string written_;
};

// Takes typed values from the front of the fuzzer's input; past its end everything is 0 or
// empty.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t value = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  uint32_t U32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return value;
  }
  // Up to size bytes.
  std::string_view Bytes(size_t size) {
    std::string_view out = rest_.substr(0, size);
    rest_.remove_prefix(out.size());
    return out;
  }
  std::string_view Rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Stops the process with a message: a property the target checks does not hold.
[[noreturn]] void Fail(const char* what);

}  // namespace zarn::fuzz
