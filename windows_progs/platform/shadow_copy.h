// Volume snapshots: a frozen, read-only view of a volume, through which the engine reads files
// that another program holds open. This system has no snapshot service for ordinary file
// systems, so the POSIX service reports every snapshot as not available; FakeShadowCopyService
// drives the snapshot paths in tests.
//
// A snapshot is made in steps, each giving a result code (0 success, otherwise an HRESULT-style
// failure code): create the backup components, then on them initialise, gather the writers'
// metadata, set the context, start a set, add the volume, set the backup state, prepare, take
// the set and read the snapshot's properties. Asynchronous steps give two codes: the call's and
// its wait's. The caller logs the failing step; the components abort or complete the backup and
// are released on destruction.
//
// A snapshot's files are read through the file system at the snapshot's device path (a
// Windows-form folder) followed by the path on the volume.
//
// ShadowCopyService calls may be made from any thread; a BackupComponents object belongs to the
// thread that created it. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::platform {

inline constexpr uint32_t kSnapshotOk = 0;
// Also the code of a SetContext that the service does not implement (accepted by callers).
inline constexpr uint32_t kSnapshotNotImplemented = 0x80004001;
// The POSIX service's answer to every request for backup components.
inline constexpr uint32_t kSnapshotNotAvailable = kSnapshotNotImplemented;
inline constexpr uint32_t kSnapshotUnexpected = 0x8000FFFF;

struct SnapshotProperties {
  std::string device_path;    // Windows-form folder where the frozen volume appears, no trailing "\"
  int64_t creation_time = 0;  // FILETIME (100 ns units since 1601)
};

class BackupComponents {
 public:
  virtual ~BackupComponents() = default;  // releases the components
  BackupComponents() = default;
  BackupComponents(const BackupComponents&) = delete;
  BackupComponents& operator=(const BackupComponents&) = delete;

  virtual uint32_t InitializeForBackup() = 0;
  // Asynchronous: *wait_result receives the wait's code when the call itself succeeded.
  virtual uint32_t GatherWriterMetadata(uint32_t* wait_result) = 0;
  virtual uint32_t SetContext() = 0;
  virtual uint32_t StartSnapshotSet(std::string* set_id) = 0;
  // volume: the mount point ("C:\mnt\data\").
  virtual uint32_t AddToSnapshotSet(const std::string& volume, std::string* snapshot_id) = 0;
  // No component selection, no bootable system state, a full backup, no partial files.
  virtual uint32_t SetBackupState() = 0;
  virtual uint32_t PrepareForBackup(uint32_t* wait_result) = 0;
  virtual uint32_t DoSnapshotSet(uint32_t* wait_result) = 0;
  virtual uint32_t GetSnapshotProperties(const std::string& snapshot_id,
                                         SnapshotProperties* properties) = 0;
  // Ends a backup that has been prepared: normally, or by aborting it.
  virtual uint32_t BackupComplete(uint32_t* wait_result) = 0;
  virtual void AbortBackup() = 0;
};

class ShadowCopyService {
 public:
  virtual ~ShadowCopyService() = default;
  // Prepares the calling thread for snapshot calls; 0 on success. Pair with FinishThread.
  virtual int32_t InitializeThread() = 0;
  virtual void FinishThread() = 0;
  // New backup components; on failure *components stays null.
  virtual uint32_t CreateBackupComponents(std::unique_ptr<BackupComponents>* components) = 0;
};

// Initialises threads and refuses components with kSnapshotNotAvailable.
ShadowCopyService& PosixShadowCopyService();
ShadowCopyService& CurrentShadowCopyService();

// Installs a service for the lifetime of this object (tests only).
class ScopedShadowCopyOverride {
 public:
  explicit ScopedShadowCopyOverride(ShadowCopyService& service);
  ~ScopedShadowCopyOverride();
  ScopedShadowCopyOverride(const ScopedShadowCopyOverride&) = delete;
  ScopedShadowCopyOverride& operator=(const ScopedShadowCopyOverride&) = delete;

 private:
  ShadowCopyService* previous_;
};

// Snapshots for tests: every volume's snapshot is the folder set for it (a copy the test made),
// with the configured creation time. One step may be made to fail. Thread-safe.
class FakeShadowCopyService : public ShadowCopyService {
 public:
  enum class Step {
    kNone,
    kInitializeThread,
    kCreateBackupComponents,
    kInitializeForBackup,
    kGatherWriterMetadata,
    kGatherWriterMetadataWait,
    kSetContext,
    kStartSnapshotSet,
    kAddToSnapshotSet,
    kSetBackupState,
    kPrepareForBackup,
    kPrepareForBackupWait,
    kDoSnapshotSet,
    kDoSnapshotSetWait,
    kGetSnapshotProperties,
  };

  // The snapshot of volume (mount point) appears at device_path (Windows-form folder).
  void SetSnapshotFolder(const std::string& volume, const std::string& device_path);
  void SetCreationTime(int64_t filetime);
  // The step fails with code (kNone: nothing fails).
  void FailAt(Step step, uint32_t code);

  // What happened so far.
  struct Record {
    std::vector<std::string> volumes;  // AddToSnapshotSet calls
    int aborted = 0;
    int completed = 0;
    int released = 0;
    int threads_initialized = 0;
    int threads_finished = 0;
  };
  Record GetRecord() const;

  int32_t InitializeThread() override;
  void FinishThread() override;
  uint32_t CreateBackupComponents(std::unique_ptr<BackupComponents>* components) override;

 private:
  class Components;
  friend class Components;
  uint32_t FailureAt(Step step) const;

  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> folders_;
  int64_t creation_time_ = 0;
  Step fail_step_ = Step::kNone;
  uint32_t fail_code_ = 0;
  Record record_;
};

}  // namespace zarn::platform
