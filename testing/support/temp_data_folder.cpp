#include "support/temp_data_folder.h"

#include <filesystem>
#include <stdexcept>

#include "core/install_paths.h"
#include "platform/windows_path.h"

namespace zarn::testing {

TempDataFolder::TempDataFolder()
    : use_registry_(registry_), data_(root_.Under("var/lib/zarn/data")) {
  std::filesystem::create_directories(data_);
  std::optional<std::string> windows = platform::ToWindowsPath(data_);
  if (!windows) throw std::runtime_error("temporary folder has no Windows form: " + data_);
  platform::WriteRegString(GetProductKeyPath(), GetDataPathValueName(), *windows);
}

TempDataFolder::~TempDataFolder() = default;

}  // namespace zarn::testing
