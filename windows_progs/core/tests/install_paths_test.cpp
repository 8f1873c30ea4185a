/*
 * Checks how install file paths come from the DataPath and ConfigPath values in an in-memory
 * registry, and that an index outside a table gives an empty string.
 */
#include "core/install_paths.h"

#include <gtest/gtest.h>

#include "platform/registry.h"

namespace zarn {
namespace {

TEST(InstallPathsTest, FileNamesFollowTheStoredFolders) {
  platform::MemoryRegistry registry;
  platform::ScopedRegistryOverride use(registry);
  // Missing key: bare names, relative to the drive root.
  EXPECT_EQ(GetDataFilePath(0), "\\zarnstate.dat");
  // Index 7 is past the data file names, so even without a registry key it yields "".
  EXPECT_EQ(GetDataFilePath(7), "");
  platform::WriteRegString(GetProductKeyPath(), "DataPath", "C:\\");
  platform::WriteRegString(GetProductKeyPath(), "ConfigPath", "C:\\etc\\zarn");
  EXPECT_EQ(GetDataFilePath(1), "C:\\\\zarn.log");  // a drive root doubles the backslash
  EXPECT_EQ(GetDataFilePath(6), "C:\\\\zarnmap.dat");
  EXPECT_EQ(GetDataFilePath(8), "");
  EXPECT_EQ(GetConfigFilePath(1), "C:\\etc\\zarn\\zarnkey.dat");
  EXPECT_EQ(GetConfigFilePath(2), "");
  EXPECT_EQ(GetParamsPath(), "HKLM\\Software\\Zarn\\params");
  std::string flt = GetFilterListPath(0);
  // Only the last nine characters are compared: the separator and the file name.
  EXPECT_EQ(flt.substr(flt.size() - 9), "\\zarn.flt");
  EXPECT_NE(GetFilterListPath(1).back(), '\\');
}

}  // namespace
}  // namespace zarn
