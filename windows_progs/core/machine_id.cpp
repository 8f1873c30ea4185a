/*
 * Builds and caches the machine identifier and the computer name behind GetMachineId and
 * GetComputerNameCached. Each value is worked out under the cache's mutex by the first call that
 * finds it empty, and later calls return it from the cache. The identifier is first read from the
 * registry. When it is missing there, it is built from the platform's machine identity and written
 * back.
 */
#include "core/machine_id.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "core/install_paths.h"
#include "core/log.h"
#include "platform/machine_identity.h"
#include "platform/registry.h"

namespace zarn {
namespace {

constexpr size_t kMaxSubAuthorities = 3;
constexpr size_t kMaxAddressBytes = 6;
constexpr size_t kMaxComputerName = 15;

const char kMachineIdValue[] = "MachineId";

// Example: bytes {0x0a, 0xff} give "0aff"; digits holds the two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// Cut on a character boundary, so a multi-byte character is never split.
std::string FirstCharacters(const std::string& utf8, size_t count) {
  // Only lead bytes are counted. For "Müller" with count 2, pos stops at 3, after both bytes of
  // "ü", giving "Mü".
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < utf8.size(); ++n) {
    ++pos;
    while (pos < utf8.size() && (static_cast<uint8_t>(utf8[pos]) & 0xC0) == 0x80) ++pos;
  }
  return utf8.substr(0, pos);
}

MachineIdentityCache& ProcessCache() {
  static MachineIdentityCache* cache = new MachineIdentityCache;  // used until the last thread ends
  return *cache;
}

}  // namespace

std::string MachineIdentityCache::MachineId() {
  // The whole lookup and build runs under the lock, so concurrent first calls produce and store
  // one value.
  std::lock_guard<std::mutex> guard(lock_);
  if (!machine_id_.empty()) return machine_id_;

  const std::string key = GetProductKeyPath();
  {
    ScopedLogSuppressor quiet;
    if (std::optional<std::vector<uint8_t>> stored = platform::ReadRegBinary(key, kMachineIdValue)) {
      machine_id_ = Hex(*stored);
      if (!machine_id_.empty()) return machine_id_;
    }
  }

  platform::MachineIdentity& identity = platform::CurrentMachineIdentity();
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> numbers = identity.AccountDomainSubAuthorities();
  for (size_t i = 0; i < numbers.size() && i < kMaxSubAuthorities; ++i) {
    // Most significant byte first: 0x01020304 adds 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<uint8_t>(numbers[i] >> shift));
  }
  std::vector<uint8_t> address = identity.FirstAdapterAddress();
  for (size_t i = 0; i < address.size() && i < kMaxAddressBytes; ++i) bytes.push_back(address[i]);

  {
    ScopedLogSuppressor quiet;
    platform::WriteRegBinary(key, kMachineIdValue, bytes);
  }
  machine_id_ = Hex(bytes);
  return machine_id_;
}

std::string MachineIdentityCache::ComputerName() {
  std::lock_guard<std::mutex> guard(lock_);
  // An empty name is not cached, so each call retries until the system gives one.
  if (computer_name_.empty()) {
    std::optional<std::string> name = platform::CurrentMachineIdentity().ComputerName();
    if (name) computer_name_ = FirstCharacters(*name, kMaxComputerName);
  }
  return computer_name_;
}

std::string GetMachineId() { return ProcessCache().MachineId(); }
std::string GetComputerNameCached() { return ProcessCache().ComputerName(); }

}  // namespace zarn
