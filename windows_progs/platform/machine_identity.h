// What identifies this computer: the stand-ins for the account-domain identifier, the hardware
// address of the first network adapter, and the computer name.
//
// MachineIdentity is the interface; the process uses CurrentMachineIdentity(), the POSIX one
// unless a test installed another. Every call reads afresh (no caching here) and may be made from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform {

class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;
  // Up to three 32-bit numbers that stand for the sub-authorities 1 to 3 of the computer's
  // account domain: on Linux the first 12 bytes of the machine id, each group of four read most
  // significant byte first. Empty when no machine id can be read.
  virtual std::vector<uint32_t> AccountDomainSubAuthorities() = 0;
  // The hardware address of the first network adapter the system lists (lowest interface index),
  // loopback and address-less adapters left out; all of its bytes. Empty when there is none.
  virtual std::vector<uint8_t> FirstAdapterAddress() = 0;
  // The host name, uncut; nullopt when the system does not give one.
  virtual std::optional<std::string> ComputerName() = 0;
};

// Reads <root>etc/machine-id (else <root>var/lib/dbus/machine-id), <root>sys/class/net, and the
// host name from the kernel. root is "/" for the real system; tests pass a prepared folder.
class PosixMachineIdentity : public MachineIdentity {
 public:
  explicit PosixMachineIdentity(std::string root = "/");
  std::vector<uint32_t> AccountDomainSubAuthorities() override;
  std::vector<uint8_t> FirstAdapterAddress() override;
  std::optional<std::string> ComputerName() override;

 private:
  std::string root_;  // ends with "/"
};

// Fixed answers for tests. Not thread-safe to change while in use.
class FakeMachineIdentity : public MachineIdentity {
 public:
  std::vector<uint32_t> sub_authorities;
  std::vector<uint8_t> adapter_address;
  std::optional<std::string> computer_name;
  std::vector<uint32_t> AccountDomainSubAuthorities() override { return sub_authorities; }
  std::vector<uint8_t> FirstAdapterAddress() override { return adapter_address; }
  std::optional<std::string> ComputerName() override { return computer_name; }
};

// Passes every call on; derive from it to override one call in a test.
class ForwardingMachineIdentity : public MachineIdentity {
 public:
  explicit ForwardingMachineIdentity(MachineIdentity& target) : target_(target) {}
  std::vector<uint32_t> AccountDomainSubAuthorities() override {
    return target_.AccountDomainSubAuthorities();
  }
  std::vector<uint8_t> FirstAdapterAddress() override { return target_.FirstAdapterAddress(); }
  std::optional<std::string> ComputerName() override { return target_.ComputerName(); }

 private:
  MachineIdentity& target_;
};

MachineIdentity& CurrentMachineIdentity();

// Installs an identity source for the lifetime of this object (tests only).
class ScopedMachineIdentityOverride {
 public:
  explicit ScopedMachineIdentityOverride(MachineIdentity& identity);
  ~ScopedMachineIdentityOverride();
  ScopedMachineIdentityOverride(const ScopedMachineIdentityOverride&) = delete;
  ScopedMachineIdentityOverride& operator=(const ScopedMachineIdentityOverride&) = delete;

 private:
  MachineIdentity* previous_;
};

}  // namespace zarn::platform
