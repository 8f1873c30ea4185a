/*
 * Checks that the privilege functions taking a name agree with the platform calls for backup and
 * restore, that disabling succeeds, and that enabling a third name is refused.
 */
#include "core/privileges.h"

#include <gtest/gtest.h>

#include "platform/privileges.h"

namespace zarn {
namespace {

TEST(PrivilegesTest, NamesMapToCapabilities) {
  EXPECT_EQ(HasPrivilege("SeBackupPrivilege"), platform::HasPrivilege(platform::Privilege::kBackup));
  EXPECT_EQ(HasPrivilege("SeRestorePrivilege"), platform::HasPrivilege(platform::Privilege::kRestore));
  EXPECT_EQ(EnablePrivilege("SeBackupPrivilege", true),
            platform::EnablePrivilege(platform::Privilege::kBackup, true));
  EXPECT_TRUE(EnablePrivilege("SeBackupPrivilege", false));
  EXPECT_FALSE(EnablePrivilege("SeDebugPrivilege", true));
}

}  // namespace
}  // namespace zarn
