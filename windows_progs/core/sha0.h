// SHA-0: SHA as first published, whose message schedule lacks SHA-1's one-bit rotation. The
// crypto library no longer offers it, and the digests of stored files are made with it, so it
// lives here. One object digests one message; objects are independent, so any thread may use
// its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarn {

class Sha0 {
 public:
  static constexpr size_t kDigestSize = 20;
  static constexpr size_t kBlockSize = 64;
  using Digest = std::array<uint8_t, kDigestSize>;

  Sha0() { Reset(); }
  // Starts a new message.
  void Reset();
  void Update(const void* data, size_t size);
  // Pads the message and returns its digest. The object then needs Reset before further use.
  Digest Finish();

  static Digest Of(const void* data, size_t size);

 private:
  uint32_t state_[5];
  uint64_t length_;  // bytes so far
  uint8_t buffer_[kBlockSize];
  size_t buffered_;
};

}  // namespace zarn
