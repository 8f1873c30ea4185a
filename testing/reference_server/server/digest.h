// Digests the server computes on its own side of the exchange: the SHA-0 names of stored
// contents and the SHA-1 of the manifest hash chain and of credentials. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::refserver {

// SHA-0 (FIPS 180, without the rotation SHA-1 later added) as 40 lower-case hex digits.
class Sha0 {
 public:
  Sha0();
  void Update(const void* data, size_t size);
  std::string FinishHex();

 private:
  uint32_t h_[5];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

std::string Sha0Hex(std::string_view bytes);
// The same digest without the processor's SHA extensions (which Sha0 uses where present);
// lets tests compare both.
std::string PortableSha0Hex(std::string_view bytes);
// SHA-1 through OpenSSL, 40 lower-case hex digits.
std::string Sha1Hex(std::string_view bytes);
// Incremental SHA-1 for the manifest hash chain.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(std::string_view bytes);
  std::string FinishHex();

 private:
  void* ctx_;
};

std::string ToHex(const uint8_t* bytes, size_t size);

}  // namespace zarn::refserver
