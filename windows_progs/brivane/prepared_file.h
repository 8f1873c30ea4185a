// A PreparedFile: one file made ready for upload, enciphered and cut into the twelve fragment
// files "<temporary base>.0" to "<temporary base>.11" in the engine's private temporary folder
// (a small one's fragments stay in memory: creating, reading and deleting thirteen files cost
// more than preparing it), with the version to record once the data server accepts it. Also the housekeeping of those
// temporary files. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivane/read_rights.h"
#include "core/manifest.h"

namespace zarn {

inline constexpr int kFragmentCount = 12;

// The twelve fragments of a small prepared file, held in memory instead of fragment files.
using FragmentBytes = std::array<std::string, kFragmentCount>;

struct PreparedFile {
  // FILETIME when the content was read (the snapshot's creation time for snapshot reads, 0 for
  // the client's own files); the sender clears change records up to it.
  int64_t read_time = 0;
  std::string path;       // full path, or "zarn.log" / "simple.map"
  std::string temp_base;  // Windows-form temporary name; empty for a deletion or when in memory
  std::shared_ptr<const FragmentBytes> fragments;  // set: the fragments are here, not in files
  std::string digest;     // SHA-0 of the encoded content, 40 lower-case hex digits
  FileVersion version;
  // Who could read the file as it was read (recorded with the version); none for the client's
  // own files and deletions.
  std::optional<ReadRights> read_rights;
};

// One batch, oldest first.
using PreparedFileArray = std::vector<PreparedFile>;

// True for exactly "simple.map" and "zarn.log" (case matters).
bool IsClientDataFile(std::string_view path);

// "<base>.<index>".
std::string FragmentFileName(const std::string& base, int index);

// The engine's private temporary folder (Windows form). Created owner-only (0700) when missing,
// narrowed to 0700 when found wider; nullopt (logged) when it cannot be made or is no folder.
std::optional<std::string> PreparedFileFolder();

// Reserves a new temporary name "zarn*.tmp" in that folder by creating the file (0600).
// 0 or an errno value.
int CreatePreparedFileBase(std::string* base);

// Deletes the twelve fragment files "<base>.0" to "<base>.11", then the base itself. Nothing for
// an empty base.
void RemovePreparedFile(const PreparedFile& file);
// The same by temporary name.
void RemoveFragmentFiles(const std::string& base);

// Deletes every "zarn*.*" file at the top of the private temporary folder: the backup's own.
// Folders inside it, such as the restore's (restore_temp_files.h), are left alone, so a backup
// ending beside a restore never takes the restore's file. Error "Unable to open temp directory
// to clean out prepared files" when the folder cannot be listed.
void CleanPreparedFiles();

}  // namespace zarn
