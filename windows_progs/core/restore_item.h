// One file of a restore: which manifest entry, where it goes and what to give it once written.
// Copied by value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

class RestoreItem {
 public:
  RestoreItem(std::string manifest_path, std::string target_path, int64_t file_size,
              bool overwrite, uint32_t creation_time, uint32_t timestamp, uint32_t attributes)
      : file_size_(file_size),
        manifest_path_(std::move(manifest_path)),
        target_path_(std::move(target_path)),
        overwrite_(overwrite),
        creation_time_(creation_time),
        timestamp_(timestamp),
        attributes_(attributes) {}

  // Set once the file has been written to its target.
  bool IsRestored() const { return restored_; }
  void SetRestored(bool restored) { restored_ = restored; }
  // Milliseconds from the arrival of the file's header to its placing.
  int64_t GetRestoreTime() const { return restore_time_; }
  void SetRestoreTime(int64_t ms) { restore_time_ = ms; }
  // Bytes the server is expected to send for the file.
  int64_t GetFileSize() const { return file_size_; }
  void SetFileSize(int64_t size) { file_size_ = size; }
  const std::string& GetManifestPath() const { return manifest_path_; }
  const std::string& GetTargetPath() const { return target_path_; }
  void SetTargetPath(std::string path) { target_path_ = std::move(path); }
  bool GetOverwrite() const { return overwrite_; }
  // Unix seconds; 0 leaves the creation time as the restore made it.
  uint32_t GetCreationTime() const { return creation_time_; }
  // Unix seconds: first the time that selects the version, then the server's time for the file
  // (the restored file's last-write time).
  uint32_t GetTimestamp() const { return timestamp_; }
  void SetTimestamp(uint32_t seconds) { timestamp_ = seconds; }
  // Windows attributes; masked with 0x2127 when applied.
  uint32_t GetAttributes() const { return attributes_; }

 private:
  bool restored_ = false;
  int64_t restore_time_ = 0;
  int64_t file_size_;
  std::string manifest_path_;
  std::string target_path_;
  bool overwrite_;
  uint32_t creation_time_;
  uint32_t timestamp_;
  uint32_t attributes_;
};

using RestoreItemArray = std::vector<RestoreItem>;

}  // namespace zarn
