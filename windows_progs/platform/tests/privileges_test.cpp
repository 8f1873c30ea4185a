/*
 * Tests how the effective capability mask is parsed from status-style text, and how the privilege
 * calls follow the process's real capabilities, including in a forked child that gives up root.
 */
#include "platform/privileges.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zarn::platform {
namespace {

TEST(PrivilegesTest, ParsesTheEffectiveSet) {
  // Only the CapEff line counts: the CapPrm value is ignored, and the hex digits 000001ffffffffff
  // give 0x1ffffffffff.
  EXPECT_EQ(ParseEffectiveCapabilities("Name:\tx\nCapPrm:\t0000000000000001\nCapEff:\t000001ffffffffff\n"),
            0x1ffffffffffull);
  EXPECT_EQ(ParseEffectiveCapabilities("CapEff:\t0000000000000004"), 4u);
  EXPECT_FALSE(ParseEffectiveCapabilities("Name:\tx\n"));
  // The key must start its line exactly, so a prefixed name yields no value, and so do digits that
  // are not hex.
  EXPECT_FALSE(ParseEffectiveCapabilities("XCapEff:\t4\n"));
  EXPECT_FALSE(ParseEffectiveCapabilities("CapEff:\tzz\n"));
}

TEST(PrivilegesTest, FollowsTheProcessCapabilities) {
  // Turning a privilege off always succeeds; turning it on succeeds only for root or when the
  // privilege is already held.
  EXPECT_TRUE(EnablePrivilege(Privilege::kBackup, false));
  EXPECT_EQ(EnablePrivilege(Privilege::kBackup, true), IsRoot() || HasPrivilege(Privilege::kBackup));
  if (!IsRoot()) GTEST_SKIP() << "the rest needs root";
  EXPECT_TRUE(EnablePrivilege(Privilege::kRestore, true));
  // A process that gave up root loses the capabilities with it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 9 marks a failed drop of ids, so it is not confused with a failed check (exit 1).
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(9);
    _exit(!IsRoot() && !HasPrivilege(Privilege::kBackup) && !EnablePrivilege(Privilege::kBackup, true) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zarn::platform
