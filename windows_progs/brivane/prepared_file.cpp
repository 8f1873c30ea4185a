#include "brivane/prepared_file.h"

#include "platform/file_system.h"

namespace zarn {

std::string FragmentFile(const std::string& temp_base, int index) {
  return temp_base + "." + std::to_string(index);
}

bool IsClientDataFile(const std::string& path) {
  return path == "simple.map" || path == "zarn.log";
}

void RemovePreparedFile(const PreparedFile& file) {
  if (file.temp_base.empty()) return;
  platform::FileSystem& fs = platform::CurrentFileSystem();
  // The fragments are the only "<base>.*" files the engine makes.
  for (int i = 0; i < kFragmentCount; ++i) fs.Delete(FragmentFile(file.temp_base, i));
  fs.Delete(file.temp_base);
}

}  // namespace zarn
