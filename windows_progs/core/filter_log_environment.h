// What a filter-log pass needs from the rest of the engine besides the ChangeDatabase and the
// watcher device: the volume map, the black list, the scan cache, the file states, the scan
// requests, the watched-folder list and the stored manifest. The engine passes its real services; tests pass fakes.
// Paths are Windows-form full paths; files as the watcher names them are VolumeFiles.
// Calls come from the thread running the pass, under the filter-log lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/change_database.h"

namespace zarn {

// What the last manifest knows of a file's latest version.
struct ManifestFileFacts {
  uint32_t mtime = 0;  // modification time, low 32 bits of the Unix seconds
  int64_t size = 0;    // stored (enciphered) size
};

class FilterLogManifest {
 public:
  virtual ~FilterLogManifest() = default;
  // The file's latest version, or nullopt when the manifest does not have the path.
  virtual std::optional<ManifestFileFacts> FindFile(const std::string& path) const = 0;
};

class FilterLogEnvironment {
 public:
  virtual ~FilterLogEnvironment() = default;

  // Volume map.
  virtual bool IsKnownVolumeDevice(const std::string& device) = 0;
  virtual VolumeFile SplitVolumePath(const std::string& path) = 0;
  // The full path, or empty when the device is not mapped.
  virtual std::string JoinVolumePath(const VolumeFile& v) = 0;
  // v with its path on the volume in long form.
  virtual VolumeFile NormalizeVolumePath(const VolumeFile& v) = 0;
  virtual void EnumerateMountPoints() = 0;

  // Black list.
  virtual bool IsBlackListed(const std::string& path) = 0;
  virtual void RebuildBlackList() = 0;

  // Scan cache, both the "set" and the "fs" lists: add the created paths that are files; remove
  // each path with every path below it (a folder renamed away or deleted takes its files).
  virtual void AddToScanCache(const std::vector<std::string>& paths) = 0;
  virtual void RemoveFromScanCache(const std::vector<std::string>& paths) = 0;

  // File states: every state to 0; the paths in state 1 (nullopt when they cannot be read);
  // whether there are any (without listing them: a backed-up tree may hold hundreds of
  // thousands); the given paths to state 0. False: the states could not be written (the
  // failure is logged).
  virtual bool ResetFileStates() = 0;
  virtual std::optional<std::vector<std::string>> ListTrackedFiles() = 0;
  virtual bool HasTrackedFiles() = 0;
  virtual bool MarkForWholeSend(const std::vector<std::string>& paths) = 0;

  // Asks the next backup run for both scans (options set_scan and fs_scan).
  virtual void RequestScans() = 0;
  // Asks the next backup run to reset every file state and empty the ChangeDatabase before it
  // computes changes (option rebase): for when the pass could not reset or mark them itself.
  virtual void RequestRebase() = 0;

  // Writes the watched-folder list again from the configuration and has the watcher load it
  // (the watcher could not read the list it had).
  virtual void RewriteFilterList() = 0;

  // The stored manifest, or null when there is none.
  virtual std::unique_ptr<FilterLogManifest> LoadStoredManifest() = 0;
};

}  // namespace zarn
