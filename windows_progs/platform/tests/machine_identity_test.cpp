/*
 * Tests PosixMachineIdentity against files written under a temporary root. It covers the account
 * domain numbers taken from a machine id and the address chosen as the first network adapter's,
 * and ends with a check that the real system answers.
 */
#include "platform/machine_identity.h"

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace zarn::platform {
namespace {

using zarn::testing::TempRoot;
using zarn::testing::WriteFileOrDie;

class PosixMachineIdentityTest : public ::testing::Test {
 protected:
  // Writes the four files of one adapter under sys/class/net/<name>, each ending in a newline.
  void Adapter(const std::string& name, const std::string& index, const std::string& type,
               const std::string& flags, const std::string& address) {
    std::string dir = root_.Under("sys/class/net/" + name + "/");
    WriteFileOrDie(dir + "ifindex", index + "\n");
    WriteFileOrDie(dir + "type", type + "\n");
    WriteFileOrDie(dir + "flags", flags + "\n");
    WriteFileOrDie(dir + "address", address + "\n");
  }
  TempRoot root_;
  // Declared after root_, so the temporary root exists before the identity is built on its path.
  PosixMachineIdentity identity_{root_.path()};
};

TEST_F(PosixMachineIdentityTest, DomainNumbersComeFromTheMachineId) {
  EXPECT_TRUE(identity_.AccountDomainSubAuthorities().empty());
  WriteFileOrDie(root_.Under("var/lib/dbus/machine-id"), "00000001000000020000000300000004\n");
  // The 32 hex digits split into four 8-digit words, and only the first three are kept, so
  // 00000004 never shows.
  EXPECT_EQ(identity_.AccountDomainSubAuthorities(), (std::vector<uint32_t>{1, 2, 3}));
  WriteFileOrDie(root_.Under("etc/machine-id"), "0a1b2c3dDEADBEEFffffffff00000000\n");
  // Once etc/machine-id exists it is read instead of the dbus copy, and mixed-case digits parse
  // alike.
  EXPECT_EQ(identity_.AccountDomainSubAuthorities(),
            (std::vector<uint32_t>{0x0a1b2c3d, 0xdeadbeef, 0xffffffff}));
  WriteFileOrDie(root_.Under("etc/machine-id"), "not a machine id\n");  // falls back
  EXPECT_EQ(identity_.AccountDomainSubAuthorities(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(PosixMachineIdentityTest, FirstAdapterIsTheLowestIndexWithAnAddress) {
  EXPECT_TRUE(identity_.FirstAdapterAddress().empty());
  Adapter("lo", "1", "772", "0x9", "00:00:00:00:00:00");
  Adapter("tun0", "2", "65534", "0x1091", "");
  Adapter("wlan0", "4", "1", "0x1003", "aa:bb:cc:dd:ee:ff");
  Adapter("eth0", "3", "1", "0x1003", "02:42:ac:11:00:02");
  Adapter("bad0", "0", "1", "0x1003", "02:42:zz:11:00:02");
  // eth0 wins over wlan0 by its lower index, 3 against 4, although it was written after it, so the
  // order of writing does not decide.
  EXPECT_EQ(identity_.FirstAdapterAddress(),
            (std::vector<uint8_t>{0x02, 0x42, 0xac, 0x11, 0x00, 0x02}));
}

TEST(MachineIdentityTest, RealSystemAnswersWithoutFailing) {
  PosixMachineIdentity real;
  std::optional<std::string> name = real.ComputerName();
  if (name) {
    EXPECT_FALSE(name->empty());
  }
  // Whatever the machine holds, at most three numbers come back.
  EXPECT_LE(real.AccountDomainSubAuthorities().size(), 3u);
}

}  // namespace
}  // namespace zarn::platform
