// A temporary installation for tests of the shared data files: a TempRoot, an in-memory
// registry in force for the process, and DataPath set to the root's data folder (created).
// GetDataFilePath and the databases built on it then resolve inside the temporary root.
#pragma once

#include <string>

#include "platform/registry.h"
#include "support/temp_root.h"

namespace zarn::testing {

class TempDataFolder {
 public:
  TempDataFolder();
  ~TempDataFolder();
  TempDataFolder(const TempDataFolder&) = delete;
  TempDataFolder& operator=(const TempDataFolder&) = delete;

  // POSIX path of the data folder, and of a file in it.
  const std::string& path() const { return data_; }
  std::string File(const std::string& name) const { return data_ + "/" + name; }
  const TempRoot& root() const { return root_; }

 private:
  TempRoot root_;
  platform::MemoryRegistry registry_;
  platform::ScopedRegistryOverride use_registry_;
  std::string data_;
};

}  // namespace zarn::testing
