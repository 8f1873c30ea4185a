// The engine's side of change tracking: the filter-log updater's view of the watcher device and
// of the engine services it needs (volume map, black list, scan cache, file states, scan
// requests, stored manifest), each call passed to the process-wide service.
//
// Any thread; each service orders concurrent calls itself (see its header).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/filter_control.h"
#include "core/filter_log_environment.h"

namespace zarn {

class Manifest;

// The watcher device "\\.\ZarnFilter" (core/filter_device.h). GetFilterStatus gives the
// device's word, 0xfffffffe when the device cannot be opened and 0xfffffffd when the call fails.
class DeviceFilterControl : public FilterControl {
 public:
  uint32_t GetFilterStatus() override;
  bool SwitchFilterLogFile(const std::string& new_log, std::string& previous) override;
};

// A parsed manifest as the updater asks of it: the newest version's modification time and size
// (-1 for a deletion, so a deleted file never matches one on disk).
class ParsedFilterLogManifest : public FilterLogManifest {
 public:
  explicit ParsedFilterLogManifest(std::unique_ptr<Manifest> manifest);
  ~ParsedFilterLogManifest() override;
  std::optional<ManifestFileFacts> FindFile(const std::string& path) const override;

 private:
  std::unique_ptr<Manifest> manifest_;
};

class EngineFilterLogEnvironment : public FilterLogEnvironment {
 public:
  bool IsKnownVolumeDevice(const std::string& device) override;
  VolumeFile SplitVolumePath(const std::string& path) override;
  std::string JoinVolumePath(const VolumeFile& v) override;
  VolumeFile NormalizeVolumePath(const VolumeFile& v) override;
  void EnumerateMountPoints() override;

  bool IsBlackListed(const std::string& path) override;
  void RebuildBlackList() override;

  // Both the "set" and the "fs" lists (AddLoggedPathsToScanCache and
  // RemoveLoggedPathsFromScanCache; a failure is logged by the scan cache).
  void AddToScanCache(const std::vector<std::string>& paths) override;
  void RemoveFromScanCache(const std::vector<std::string>& paths) override;

  bool ResetFileStates() override;
  std::optional<std::vector<std::string>> ListTrackedFiles() override;
  bool HasTrackedFiles() override;
  bool MarkForWholeSend(const std::vector<std::string>& paths) override;

  // Sets "options.set_scan" and "options.fs_scan".
  void RequestScans() override;
  // Sets "options.rebase".
  void RequestRebase() override;

  // From the saved configuration (UpdateFilterFolderList); nothing before the first one.
  void RewriteFilterList() override;

  // Null when no manifest is stored or it does not parse.
  std::unique_ptr<FilterLogManifest> LoadStoredManifest() override;
};

// The engine's filter-log worker: runs a FilterLogUpdater over the device and the engine's
// services until the calling thread is asked to stop, then stops it.
void RunFilterLogUpdater();

}  // namespace zarn
