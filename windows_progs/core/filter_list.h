// The watched-folder list "zarn.flt" that tells the filter which folders to record.
//
// One line per folder, "<device>:<path on volume>" followed by U+000A, all UTF-16LE without a
// byte-order mark; for example "\Device\HarddiskVolume1:\home\alice". Folders not on a mapped
// fixed volume are left out. The order of lines has no meaning.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zarn {

// The list's bytes for a set of full folder paths (the volume map must be current).
std::vector<uint8_t> EncodeFilterList(const std::set<std::string>& folders);

// Writes the list file (GetFilterListPath 0) for a set of full folder paths and asks the filter
// to load it. The file is written beside the list as "zarn.flt.tmp" (mode 0640) and renamed over
// it, so readers see the old list or the whole new one. False when the temporary file cannot be
// written (the old list stays) or when the filter does not take the list.
bool WriteFilterList(const std::set<std::string>& folders);

}  // namespace zarn
