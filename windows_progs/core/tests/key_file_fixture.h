// A temporary installation for key tests: its own system root, registry with ConfigPath, and an
// installation key file with fixed, known keys.
#pragma once

#include <filesystem>
#include <string>

#include "core/install_keys.h"
#include "core/install_paths.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::testing {

inline InstallKeys FixedInstallKeys(char fill = 'K') {
  InstallKeys keys;
  keys.param_key = "0123456789abcdef" + std::string(40, fill);
  keys.param_iv = "31415926";
  for (int i = 0; i < 56; ++i) keys.data_key.push_back(static_cast<uint8_t>(i * 7 + fill));
  return keys;
}

class KeyFileFixture {
 public:
  KeyFileFixture() {
    std::filesystem::create_directories(ConfigFolder());
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(),
                             *platform::ToWindowsPath(ConfigFolder()));
  }
  std::string ConfigFolder() const { return platform::DefaultConfigFolder(); }
  std::string KeyFilePath() const { return platform::WindowsFolder() + "/zarnkeys.dat"; }
  void WriteInstallKeys(const InstallKeys& keys) const {
    WriteFileOrDie(KeyFilePath(), FormatInstallKeys(keys));
  }

 private:
  TempRoot root_;
  platform::MemoryRegistry registry_;
  platform::ScopedRegistryOverride use_{registry_};
};

}  // namespace zarn::testing
