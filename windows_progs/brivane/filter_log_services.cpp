#include "brivane/filter_log_services.h"

#include <utility>

#include "core/black_list.h"
#include "core/file_state_db.h"
#include "core/filter_device.h"
#include "core/filter_log_updater.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "core/scans.h"
#include "core/stored_manifest.h"
#include "core/volume_map.h"
#include "core/worker_thread.h"

namespace zarn {

uint32_t DeviceFilterControl::GetFilterStatus() {
  return static_cast<uint32_t>(zarn::GetFilterStatus());
}

bool DeviceFilterControl::SwitchFilterLogFile(const std::string& new_log, std::string& previous) {
  return zarn::SwitchFilterLogFile(new_log, &previous);
}

ParsedFilterLogManifest::ParsedFilterLogManifest(std::unique_ptr<Manifest> manifest)
    : manifest_(std::move(manifest)) {}

ParsedFilterLogManifest::~ParsedFilterLogManifest() = default;

std::optional<ManifestFileFacts> ParsedFilterLogManifest::FindFile(const std::string& path) const {
  const ManifestFile* file = manifest_ ? manifest_->FindFile(path) : nullptr;
  if (!file) return std::nullopt;
  const FileVersion& newest = file->GetNewest();
  return ManifestFileFacts{newest.GetModifiedTime(), newest.GetSize()};
}

bool EngineFilterLogEnvironment::IsKnownVolumeDevice(const std::string& device) {
  return zarn::IsKnownVolumeDevice(device);
}

VolumeFile EngineFilterLogEnvironment::SplitVolumePath(const std::string& path) {
  return zarn::SplitVolumePath(path);
}

std::string EngineFilterLogEnvironment::JoinVolumePath(const VolumeFile& v) {
  return zarn::JoinVolumePath(v);
}

VolumeFile EngineFilterLogEnvironment::NormalizeVolumePath(const VolumeFile& v) {
  return zarn::NormalizeVolumePath(v);
}

void EngineFilterLogEnvironment::EnumerateMountPoints() { zarn::EnumerateMountPoints(); }

bool EngineFilterLogEnvironment::IsBlackListed(const std::string& path) {
  return zarn::IsBlackListed(path);
}

void EngineFilterLogEnvironment::RebuildBlackList() { AcquireBlackList(true); }

void EngineFilterLogEnvironment::AddToScanCache(const std::vector<std::string>& paths) {
  AddLoggedPathsToScanCache(paths);
}

void EngineFilterLogEnvironment::RemoveFromScanCache(const std::vector<std::string>& paths) {
  RemoveLoggedPathsFromScanCache(paths);
}

bool EngineFilterLogEnvironment::ResetFileStates() { return FileStateDb().ResetFileStates(); }

std::optional<std::vector<std::string>> EngineFilterLogEnvironment::ListTrackedFiles() {
  std::optional<PathSet> tracked = FileStateDb().ListByState(FILE_STATE_TRACKED);
  if (!tracked) return std::nullopt;
  // Moved out node by node: a copy of every path beside the set was a large run's peak.
  std::vector<std::string> paths;
  paths.reserve(tracked->size());
  while (!tracked->empty()) paths.push_back(std::move(tracked->extract(tracked->begin()).value()));
  return paths;
}

bool EngineFilterLogEnvironment::HasTrackedFiles() {
  return FileStateDb().CountByState(FILE_STATE_TRACKED) > 0;
}

bool EngineFilterLogEnvironment::MarkForWholeSend(const std::vector<std::string>& paths) {
  return FileStateDb().SetStates(paths, FILE_STATE_FULL);
}

void EngineFilterLogEnvironment::RequestScans() {
  SetSetScanPending(true);
  SetFsScanPending(true);
}

void EngineFilterLogEnvironment::RequestRebase() { SetRebase(true); }

void EngineFilterLogEnvironment::RewriteFilterList() {
  // Before the first configuration there is no list to write.
  if (!IsConfigured()) return;
  UpdateFilterFolderListFromSaved();
}

std::unique_ptr<FilterLogManifest> EngineFilterLogEnvironment::LoadStoredManifest() {
  // Parsed as it is decompressed: the whole text of a large manifest beside its parse was the
  // idle engine's peak when a blind watcher is recovered after a large run.
  std::unique_ptr<Manifest> manifest = LoadStoredManifestIfAny();
  if (!manifest) return nullptr;
  return std::make_unique<ParsedFilterLogManifest>(std::move(manifest));
}

namespace {
// A stop request wakes the sleep at once; this is only how often the idle thread looks round.
constexpr int64_t kIdleWaitMs = 5000;
}  // namespace

void RunFilterLogUpdater() {
  DeviceFilterControl control;
  EngineFilterLogEnvironment environment;
  FilterLogUpdater updater(control, environment);
  updater.Start();
  while (!ThreadShouldStop()) SleepUnlessStopped(kIdleWaitMs);
  updater.Stop();
}

}  // namespace zarn
