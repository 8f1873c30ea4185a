// Fakes of the watcher device and the engine services a filter-log pass uses: one fixed
// volume, "\Device\HarddiskVolume1" mounted at "C:\", and a record of every call.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/filter_control.h"
#include "core/filter_log_environment.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::testing {

inline constexpr char kVolume[] = "\\Device\\HarddiskVolume1";

// Raw log bytes: each line followed by U+000A (the last one too unless unterminated).
inline std::string RawLog(const std::vector<std::string>& lines, bool terminated = true) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (terminated || i + 1 < lines.size()) text += '\n';
  }
  std::vector<uint8_t> bytes = platform::EncodeUtf16Le(text);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string PosixOf(const std::string& windows_path) {
  return platform::ToPosixPath(windows_path).value();
}

class FakeFilterLogEnvironment : public FilterLogEnvironment {
 public:
  bool IsKnownVolumeDevice(const std::string& device) override { return device == kVolume; }
  VolumeFile SplitVolumePath(const std::string& path) override {
    if (path.size() < 3 || path.compare(0, 3, "C:\\") != 0) return {};
    return {kVolume, path.substr(2)};
  }
  std::string JoinVolumePath(const VolumeFile& v) override {
    return v.device == kVolume ? "C:" + v.path : std::string();
  }
  VolumeFile NormalizeVolumePath(const VolumeFile& v) override {
    auto it = long_names.find(v.path);
    return it == long_names.end() ? v : VolumeFile{v.device, it->second};
  }
  void EnumerateMountPoints() override { ++mount_point_refreshes; }
  bool IsBlackListed(const std::string& path) override { return black_listed.count(path) > 0; }
  void RebuildBlackList() override { ++black_list_rebuilds; }
  void AddToScanCache(const std::vector<std::string>& paths) override {
    for (const auto& p : paths) {
      scan_cache.insert(p);
      added_to_scan_cache.insert(p);
    }
  }
  // Each path with every path below it, as the engine's scan cache does.
  void RemoveFromScanCache(const std::vector<std::string>& paths) override {
    for (const auto& p : paths) {
      scan_cache.erase(p);
      scan_cache.erase(scan_cache.lower_bound(p + '\\'), scan_cache.lower_bound(p + ']'));
      removed_from_scan_cache.insert(p);
    }
  }
  bool ResetFileStates() override {
    ++file_state_resets;
    return !state_writes_fail;
  }
  std::optional<std::vector<std::string>> ListTrackedFiles() override {
    if (state_reads_fail) return std::nullopt;
    return tracked;
  }
  bool HasTrackedFiles() override { return !tracked.empty(); }
  bool MarkForWholeSend(const std::vector<std::string>& paths) override {
    if (state_writes_fail) return false;
    marked.insert(marked.end(), paths.begin(), paths.end());
    return true;
  }
  void RequestScans() override { ++scan_requests; }
  void RequestRebase() override { ++rebase_requests; }
  void RewriteFilterList() override { ++list_rewrites; }
  std::unique_ptr<FilterLogManifest> LoadStoredManifest() override {
    ++manifest_loads;
    return nullptr;
  }

  std::map<std::string, std::string> long_names;  // short path on the volume -> long
  std::set<std::string> black_listed;
  std::set<std::string> scan_cache;
  std::set<std::string> added_to_scan_cache;
  std::set<std::string> removed_from_scan_cache;
  std::vector<std::string> tracked;
  std::vector<std::string> marked;
  bool state_reads_fail = false;   // as with the state database held past its busy time-out
  bool state_writes_fail = false;
  int mount_point_refreshes = 0;
  int black_list_rebuilds = 0;
  int file_state_resets = 0;
  int scan_requests = 0;
  int rebase_requests = 0;
  int list_rewrites = 0;
  int manifest_loads = 0;
};

class FakeManifest : public FilterLogManifest {
 public:
  std::optional<ManifestFileFacts> FindFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, ManifestFileFacts> files;
};

// A watcher that logs into whatever file it was last switched to (creating it, empty).
class FakeFilterControl : public FilterControl {
 public:
  uint32_t GetFilterStatus() override {
    ++status_calls;
    return status;
  }
  bool SwitchFilterLogFile(const std::string& new_log, std::string& previous) override {
    switches.push_back(new_log);
    if (refuse_every_log || refused.count(new_log)) return false;
    previous = answer_empty ? std::string() : current;
    current = new_log;
    std::filesystem::path posix = PosixOf(new_log);
    if (!std::filesystem::exists(posix)) WriteFileOrDie(posix.string(), "");
    return true;
  }
  // Appends raw lines to the log being written.
  void Log(const std::vector<std::string>& lines) {
    std::string posix = PosixOf(current);
    std::string before = std::filesystem::exists(posix) ? ReadFileOrDie(posix) : std::string();
    WriteFileOrDie(posix, before + RawLog(lines));
  }

  uint32_t status = 0;
  std::set<std::string> refused;
  bool refuse_every_log = false;
  bool answer_empty = false;
  std::string current;
  std::vector<std::string> switches;
  std::atomic<int> status_calls{0};
};

}  // namespace zarn::testing
