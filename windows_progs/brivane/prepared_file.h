// A file made ready for upload: its content encoded into twelve fragment files in the engine's
// temporary folder ("<base>.0" ... "<base>.11"), with the digest and the version to record once
// the data server accepts it. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest.h"

namespace zarn {

// Fragments per prepared file: nine data pieces and three coded ones.
inline constexpr int kFragmentCount = 12;

struct PreparedFile {
  int64_t read_time = 0;   // FILETIME at which the content was read (0 for the client's files)
  std::string path;        // full Windows-form path, or "zarn.log" / "simple.map"
  std::string temp_base;   // Windows-form temporary name; empty for a deletion
  std::string digest;      // 40 lower-case hex digits
  FileVersion version;
};

using PreparedFileArray = std::vector<PreparedFile>;

// "<base>.<index>".
std::string FragmentFile(const std::string& temp_base, int index);

// True for exactly "simple.map" or "zarn.log" (case matters): the engine's own uploads.
bool IsClientDataFile(const std::string& path);

// Deletes the fragment files "<base>.*" and the base file itself. Nothing for an empty base.
void RemovePreparedFile(const PreparedFile& file);

}  // namespace zarn
