// A temporary installation for key tests: its own system root, registry with ConfigPath, and an
// installation key file with fixed, known keys.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/install_keys.h"
#include "core/install_paths.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::testing {

// The default fill 'K' gives the keys that WriteFixedKeyFiles stores, and another fill gives
// different keys of the same shape.
inline InstallKeys FixedInstallKeys(char fill = 'K') {
  InstallKeys keys;
  // Sixteen fixed characters followed by 40 copies of fill make a 56-character key.
  keys.param_key = "0123456789abcdef" + std::string(40, fill);
  keys.param_iv = "31415926";
  return keys;
}

inline std::vector<uint8_t> FixedDataKey(char fill = 'K') {
  std::vector<uint8_t> key;
  // Byte i is i*7 + fill, cut to 8 bits. With 'K' (75), the last byte is 55*7 + 75 = 460, which is
  // stored as 204.
  for (int i = 0; i < 56; ++i) key.push_back(static_cast<uint8_t>(i * 7 + fill));
  return key;
}

// Both key files of an installation, with fixed keys.
inline void WriteFixedKeyFiles() {
  // Both key files go in the system folder, not in ConfigFolder, which holds only what the
  // registry points to.
  WriteFileOrDie(platform::WindowsFolder() + "/zarnkeys.dat", FormatInstallKeys(FixedInstallKeys()));
  WriteFileOrDie(platform::WindowsFolder() + "/zarndatakey.dat", FormatDataKey(FixedDataKey()));
}

class KeyFileFixture {
 public:
  KeyFileFixture() {
    std::filesystem::create_directories(ConfigFolder());
    // ConfigPath is stored in Windows form, so code that reads the product key resolves the same
    // folder that was just created.
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(),
                             *platform::ToWindowsPath(ConfigFolder()));
  }
  std::string ConfigFolder() const { return platform::DefaultConfigFolder(); }
  std::string KeyFilePath() const { return platform::WindowsFolder() + "/zarnkeys.dat"; }
  std::string DataKeyFilePath() const { return platform::WindowsFolder() + "/zarndatakey.dat"; }
  void WriteInstallKeys(const InstallKeys& keys) const {
    WriteFileOrDie(KeyFilePath(), FormatInstallKeys(keys));
  }
  void WriteDataKey(const std::vector<uint8_t>& key) const {
    WriteFileOrDie(DataKeyFilePath(), FormatDataKey(key));
  }

 private:
  TempRoot root_;
  platform::MemoryRegistry registry_;
  // Members are built in declaration order before the constructor body runs, so this override is
  // active when the constructor writes ConfigPath. It is also undone before registry_ is
  // destroyed.
  platform::ScopedRegistryOverride use_{registry_};
};

}  // namespace zarn::testing
