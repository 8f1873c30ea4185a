/*
 * Tests the machine identifier and computer name that MachineIdentityCache returns, with an
 * in-memory registry and a fake machine identity put in place by scoped overrides. A stored
 * MachineId binary value is returned as lowercase hex. Without one, the identifier is built from
 * the identity's domain sub-authorities and adapter address, stored, and returned. A cache keeps
 * its first non-empty answer, so a fresh cache is needed to see a later stored value. A counting
 * wrapper shows that concurrent first calls build the identifier only once.
 */
#include "core/machine_id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/install_paths.h"
#include "platform/machine_identity.h"
#include "platform/registry.h"

namespace zarn {
namespace {

class MachineIdTest : public ::testing::Test {
 protected:
  std::optional<std::vector<uint8_t>> Stored() {
    return platform::ReadRegBinary(GetProductKeyPath(), "MachineId");
  }
  platform::MemoryRegistry registry_;
  platform::ScopedRegistryOverride use_registry_{registry_};
  platform::FakeMachineIdentity identity_;
  platform::ScopedMachineIdentityOverride use_identity_{identity_};
  // Declared after the overrides, so it is destroyed before they are undone.
  MachineIdentityCache cache_;
};

TEST_F(MachineIdTest, StoredValueIsLowerCaseHex) {
  platform::WriteRegBinary(GetProductKeyPath(), "MachineId", {0x0A, 0x0B, 0x0C});
  identity_.sub_authorities = {1};  // not consulted
  EXPECT_EQ(cache_.MachineId(), "0a0b0c");
  EXPECT_EQ(Stored(), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));
}

TEST_F(MachineIdTest, NewIdentifierIsDomainNumbersThenSixAddressBytes) {
  identity_.sub_authorities = {0x01020304, 0xA0B0C0D0, 0xFFFFFFFF, 0x55555555};
  identity_.adapter_address = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x99, 0x98};
  // The first three sub-authorities and the first six adapter bytes are used: 3*4 + 6 = 18 bytes,
  // or 36 hex digits. 0x55555555 and the last two address bytes are left out.
  const std::string expected = "01020304a0b0c0d0ffffffffdeadbeef0001";
  EXPECT_EQ(cache_.MachineId(), expected);
  ASSERT_TRUE(Stored().has_value());
  EXPECT_EQ(Stored()->size(), 18u);
  // Cached: a later change of the stored value does not show.
  platform::WriteRegBinary(GetProductKeyPath(), "MachineId", {1});
  EXPECT_EQ(cache_.MachineId(), expected);
  MachineIdentityCache fresh;
  EXPECT_EQ(fresh.MachineId(), "01");
}

TEST_F(MachineIdTest, NothingKnownStoresAnEmptyValueAndTriesAgain) {
  // With no sub-authorities and no address, an empty value is stored and nothing is cached, so the
  // next call builds again.
  EXPECT_EQ(cache_.MachineId(), "");
  EXPECT_EQ(Stored(), std::vector<uint8_t>{});
  identity_.adapter_address = {1, 2, 3};
  EXPECT_EQ(cache_.MachineId(), "010203");
  EXPECT_EQ(Stored(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(MachineIdTest, ComputerNameIsCutTo15CharactersAndCachedOnceKnown) {
  EXPECT_EQ(cache_.ComputerName(), "");
  identity_.computer_name = "workstation-seventeen";
  EXPECT_EQ(cache_.ComputerName(), "workstation-sev");
  identity_.computer_name = "other";
  EXPECT_EQ(cache_.ComputerName(), "workstation-sev");
  MachineIdentityCache fresh;
  identity_.computer_name = "ääääääääääääääää";  // 16 two-byte characters
  // The cut keeps 15 characters, here the first 30 of the 32 bytes, so no two-byte character is
  // split.
  EXPECT_EQ(fresh.ComputerName(), std::string("ääääääääääääääää").substr(0, 30));
}

// Counts how often the identifier is built.
class CountingIdentity : public platform::ForwardingMachineIdentity {
 public:
  using ForwardingMachineIdentity::ForwardingMachineIdentity;
  std::vector<uint32_t> AccountDomainSubAuthorities() override {
    // Only building the identifier asks for sub-authorities, so this counts builds. It is atomic
    // because eight threads may reach it.
    ++builds;
    return ForwardingMachineIdentity::AccountDomainSubAuthorities();
  }
  std::atomic<int> builds{0};
};

TEST_F(MachineIdTest, ConcurrentCallersShareOneIdentifier) {
  identity_.sub_authorities = {7, 8, 9};
  CountingIdentity counting(identity_);
  platform::ScopedMachineIdentityOverride use_counting(counting);
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = cache_.MachineId(); });
  for (std::thread& t : threads) t.join();
  // Each sub-authority is written as eight hex digits, so 7 becomes 00000007. No adapter address
  // is set here.
  for (const std::string& r : results) EXPECT_EQ(r, "000000070000000800000009");
  EXPECT_EQ(counting.builds.load(), 1);
}

}  // namespace
}  // namespace zarn
