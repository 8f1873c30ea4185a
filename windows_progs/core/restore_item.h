// One file to restore: where it stands in the manifest, where it goes and the metadata to give
// it. Built from a restore request, handed to the restore, and recorded back as done.
// Copied by value. Times are 64-bit Unix seconds; the restore time is milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

class RestoreItem {
 public:
  RestoreItem(std::string manifest_path, std::string target_path, int64_t file_size,
              bool overwrite, int64_t creation_time, int64_t timestamp, uint32_t attributes)
      : file_size_(file_size),
        manifest_path_(std::move(manifest_path)),
        target_path_(std::move(target_path)),
        overwrite_(overwrite),
        creation_time_(creation_time),
        timestamp_(timestamp),
        modification_time_(timestamp),
        attributes_(attributes) {}

  // Set once the file has been written to its target; false when built.
  bool IsRestored() const { return restored_; }
  // Milliseconds from the arrival of the file's header to its placing; 0 when built.
  int64_t GetRestoreTime() const { return restore_time_; }
  void SetRestored(int64_t restore_time_ms) {
    restored_ = true;
    restore_time_ = restore_time_ms;
  }

  // The file failed for good (the server holds no such version, or it could not be written,
  // its folder made or the file placed): the result code that says why, never asked for again.
  // 0 while it has not failed. Never stored.
  bool HasFailed() const { return failure_ != 0; }
  int32_t GetFailure() const { return failure_; }
  void SetFailed(int32_t result) { failure_ = result; }
  // Nothing more to ask the server for: restored, or failed for good.
  bool IsSettled() const { return restored_ || failure_ != 0; }
  // Not restored by an earlier run of its request that never ended: the file may have been
  // placed without being recorded. Never stored.
  bool IsResumed() const { return resumed_; }
  void SetResumed() { resumed_ = true; }

  // Bytes the server is expected to send; replaced by the size the server announces.
  int64_t GetFileSize() const { return file_size_; }
  void SetFileSize(int64_t size) { file_size_ = size; }

  const std::string& GetManifestPath() const { return manifest_path_; }
  // Where the file is written; the restore may change it.
  const std::string& GetTargetPath() const { return target_path_; }
  void SetTargetPath(std::string path) { target_path_ = std::move(path); }

  // An existing target may be replaced.
  bool GetOverwrite() const { return overwrite_; }
  // 0 leaves the creation time as the restore made it.
  int64_t GetCreationTime() const { return creation_time_; }
  // Selects the version to restore: the version's backup time as the request gave it. Every
  // attempt asks for this same version.
  int64_t GetTimestamp() const { return timestamp_; }
  // The restored file's last-write time: the time stamp until the server announces the file's
  // own time with its content.
  int64_t GetModificationTime() const { return modification_time_; }
  void SetModificationTime(int64_t seconds) { modification_time_ = seconds; }
  // Windows attributes to give the restored file.
  uint32_t GetAttributes() const { return attributes_; }

 private:
  bool restored_ = false;
  int32_t failure_ = 0;
  bool resumed_ = false;
  int64_t restore_time_ = 0;
  int64_t file_size_;
  std::string manifest_path_;
  std::string target_path_;
  bool overwrite_;
  int64_t creation_time_;
  int64_t timestamp_;
  int64_t modification_time_;
  uint32_t attributes_;
};

using RestoreItemArray = std::vector<RestoreItem>;

}  // namespace zarn
