/*
 * Turns a set of folders into the filter's list bytes and replaces the list file by writing a
 * temporary file and renaming it, then asks the filter to reload it.
 */
#include "core/filter_list.h"

#include <memory>

#include "core/filter_device.h"
#include "core/install_paths.h"
#include "core/volume_map.h"
#include "platform/file_system.h"
#include "platform/utf16.h"

namespace zarn {

std::vector<uint8_t> EncodeFilterList(const std::set<std::string>& folders) {
  std::vector<uint8_t> bytes;
  for (const std::string& folder : folders) {
    VolumePath v = SplitVolumePath(folder);
    // Folders whose volume is not mapped produce an empty device or path and are skipped.
    if (v.device.empty() || v.path.empty()) continue;
    std::vector<uint8_t> line = platform::EncodeUtf16Le(v.device + ":" + v.path + "\n");
    bytes.insert(bytes.end(), line.begin(), line.end());
  }
  return bytes;
}

bool WriteFilterList(const std::set<std::string>& folders) {
  // Refreshes the volume map so SplitVolumePath sees the current mounts.
  EnumerateMountPoints();
  const std::string list_path = GetFilterListPath(0);
  const std::string temp_path = list_path + ".tmp";
  std::vector<uint8_t> bytes = EncodeFilterList(folders);

  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::OpenOptions options;
  options.access = platform::FileAccess::kWrite;
  options.disposition = platform::FileDisposition::kCreateAlways;
  options.no_follow = true;
  options.create_mode = 0640;
  std::unique_ptr<platform::File> file;
  int rc = fs.Open(temp_path, options, &file);
  if (rc != 0) return false;
  rc = file->Write(bytes.data(), bytes.size());
  // Data is synced before the rename, and a failed close also counts as a failure, so a list only
  // replaces the old one once it is fully stored.
  if (rc == 0) rc = file->Sync();
  int close_rc = file->Close();
  if (rc == 0) rc = close_rc;
  if (rc == 0) rc = fs.Rename(temp_path, list_path, true);
  if (rc != 0) {
    // A half-written list must never replace the one the filter has.
    fs.Delete(temp_path);
    return false;
  }
  // The reload runs only after the new list is in place.
  return ReloadFilterList(list_path);
}

}  // namespace zarn
