/*
 * Writes a content straight into fragment files and describes them as a PreparedFile. An empty
 * base file and one numbered fragment file per index are filled block by block by the dispersal
 * coder, then the Sha0 digest in hex and the size and times go into the FileVersion.
 */
#include "engine_support/prepared_file_maker.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/erasure_coder.h"
#include "core/sha0.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::testing {

PreparedFile MakePreparedFile(const std::string& path, const std::string& content,
                              uint32_t modified) {
  // The shared atomic counter keeps base names distinct across calls and threads within one
  // process.
  static std::atomic<int> serial{0};
  const std::string folder = platform::PrivateTempFolder();
  std::filesystem::create_directories(folder);
  const std::string base = folder + "/zarn" + std::to_string(++serial) + ".tmp";
  WriteFileOrDie(base, "");
  std::ofstream out[kFragmentCount];
  for (int i = 0; i < kFragmentCount; ++i) {
    out[i].open(base + "." + std::to_string(i), std::ios::binary);
  }
  DispersalSetupPtr setup = dispersal_setup_new(9, 3, 4608);
  DispersalPieces pieces;
  // Content is coded in blocks of 4608 bytes, the last one shorter: 10000 bytes give 4608, 4608
  // and 784, and each block appends one piece to every fragment. Empty content leaves the
  // fragments empty.
  for (size_t at = 0; at < content.size(); at += 4608) {
    const size_t length = std::min<size_t>(4608, content.size() - at);
    dispersal_encode(*setup, reinterpret_cast<const uint8_t*>(content.data()) + at, length,
                     pieces);
    for (int i = 0; i < kFragmentCount; ++i) {
      out[i].write(reinterpret_cast<const char*>(pieces.piece(i)),
                   static_cast<std::streamsize>(pieces.piece_length()));
    }
  }
  for (std::ofstream& fragment : out) {
    fragment.close();
    // Checking each stream after close catches failures to open, write or flush.
    if (!fragment) {
      std::fprintf(stderr, "cannot write the fragments of %s\n", base.c_str());
      std::abort();
    }
  }
  const Sha0::Digest digest = Sha0::Of(content.data(), content.size());
  char hex[41];
  for (size_t i = 0; i < digest.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  PreparedFile file;
  file.read_time = 1;
  file.path = path;
  file.temp_base = *platform::ToWindowsPath(base);
  file.digest = hex;
  const auto size = static_cast<int64_t>(content.size());
  file.version = FileVersion(0, modified, modified - 100, size, -1, hex, size, 0x20);
  return file;
}

bool FragmentsExist(const PreparedFile& file) {
  return std::filesystem::exists(*platform::ToPosixPath(FragmentFileName(file.temp_base, 0)));
}

}  // namespace zarn::testing
