// The identity of this computer towards the servers: the machine identifier (the binary value
// "MachineId" in the settings key, created on first use and then never changed) and the computer
// name. Both are cached for the life of the process once known. Any thread.
#pragma once

#include <mutex>
#include <string>

namespace zarn {

// The machine identifier as lower-case hexadecimal, two digits per byte. When the stored value is
// missing or empty a new one is built from platform::CurrentMachineIdentity(): each of the (up to
// three) account-domain numbers as four bytes, most significant first, then at most 6 bytes of
// the first adapter's hardware address (18 bytes, 36 digits, typically). The new value is stored
// (an empty one too: it counts as missing, so the next call tries again).
std::string GetMachineId();

// The computer name: the host name cut to its first 15 characters, the longest computer name the
// servers were built for. Empty when the system gives none (tried again on the next call).
std::string GetComputerNameCached();

// The caches behind the two calls above; a test makes its own to start empty.
class MachineIdentityCache {
 public:
  std::string MachineId();
  std::string ComputerName();

 private:
  std::mutex lock_;
  std::string machine_id_;
  std::string computer_name_;
};

}  // namespace zarn
