/*
 * Supplies the snapshot service used on this system and a scriptable fake for tests. The POSIX
 * service succeeds at thread setup but hands out no backup components. The fake keeps its folders,
 * creation time, one failing step and a record of calls, all under a single mutex. Each Components
 * object it creates answers every step by asking its owner whether that step is the one set to
 * fail, and counts its own release, completion and abort in the owner's record. The current
 * service is an atomically swapped override, else the POSIX one.
 */
#include "platform/shadow_copy.h"

#include <atomic>

namespace zarn::platform {
namespace {

class PosixService : public ShadowCopyService {
 public:
  int32_t InitializeThread() override { return 0; }
  void FinishThread() override {}
  uint32_t CreateBackupComponents(std::unique_ptr<BackupComponents>* components) override {
    // Cleared first so that *components is null on failure, even when the caller passed one in.
    components->reset();
    return kSnapshotNotAvailable;
  }
};

std::atomic<ShadowCopyService*> g_override{nullptr};

}  // namespace

ShadowCopyService& PosixShadowCopyService() {
  static PosixService* service = new PosixService;  // never destroyed: threads may ask until exit
  return *service;
}

ShadowCopyService& CurrentShadowCopyService() {
  // Acquire pairs with the override's exchange and release, so a service installed on another
  // thread is seen fully constructed.
  if (ShadowCopyService* s = g_override.load(std::memory_order_acquire)) return *s;
  return PosixShadowCopyService();
}

ScopedShadowCopyOverride::ScopedShadowCopyOverride(ShadowCopyService& service)
    : previous_(g_override.exchange(&service, std::memory_order_acq_rel)) {}
ScopedShadowCopyOverride::~ScopedShadowCopyOverride() {
  g_override.store(previous_, std::memory_order_release);
}

// Holds a reference to its owner, so it must be destroyed before the fake; its destructor counts
// the release under the owner's lock.
class FakeShadowCopyService::Components : public BackupComponents {
 public:
  explicit Components(FakeShadowCopyService& owner) : owner_(owner) {}
  ~Components() override {
    std::lock_guard<std::mutex> hold(owner_.lock_);
    ++owner_.record_.released;
  }

  uint32_t InitializeForBackup() override { return owner_.FailureAt(Step::kInitializeForBackup); }
  uint32_t GatherWriterMetadata(uint32_t* wait_result) override {
    return Async(Step::kGatherWriterMetadata, Step::kGatherWriterMetadataWait, wait_result);
  }
  uint32_t SetContext() override { return owner_.FailureAt(Step::kSetContext); }
  uint32_t StartSnapshotSet(std::string* set_id) override {
    if (uint32_t code = owner_.FailureAt(Step::kStartSnapshotSet)) return code;
    *set_id = "set-1";
    return kSnapshotOk;
  }
  uint32_t AddToSnapshotSet(const std::string& volume, std::string* snapshot_id) override {
    // FailureAt takes lock_ itself and std::mutex is not recursive, so the failure check comes
    // before the lock is held here.
    if (uint32_t code = owner_.FailureAt(Step::kAddToSnapshotSet)) return code;
    std::lock_guard<std::mutex> hold(owner_.lock_);
    owner_.record_.volumes.push_back(volume);
    volume_ = volume;
    *snapshot_id = "snapshot-" + std::to_string(owner_.record_.volumes.size());
    return kSnapshotOk;
  }
  uint32_t SetBackupState() override { return owner_.FailureAt(Step::kSetBackupState); }
  uint32_t PrepareForBackup(uint32_t* wait_result) override {
    return Async(Step::kPrepareForBackup, Step::kPrepareForBackupWait, wait_result);
  }
  uint32_t DoSnapshotSet(uint32_t* wait_result) override {
    return Async(Step::kDoSnapshotSet, Step::kDoSnapshotSetWait, wait_result);
  }
  uint32_t GetSnapshotProperties(const std::string& /*snapshot_id*/,
                                 SnapshotProperties* properties) override {
    if (uint32_t code = owner_.FailureAt(Step::kGetSnapshotProperties)) return code;
    std::lock_guard<std::mutex> hold(owner_.lock_);
    // Ignores the id and uses the last volume this object added; the first folder set for it wins,
    // and no match gives kSnapshotUnexpected.
    for (const auto& [volume, folder] : owner_.folders_) {
      if (volume == volume_) {
        properties->device_path = folder;
        properties->creation_time = owner_.creation_time_;
        return kSnapshotOk;
      }
    }
    return kSnapshotUnexpected;
  }
  uint32_t BackupComplete(uint32_t* wait_result) override {
    std::lock_guard<std::mutex> hold(owner_.lock_);
    ++owner_.record_.completed;
    *wait_result = kSnapshotOk;
    return kSnapshotOk;
  }
  void AbortBackup() override {
    std::lock_guard<std::mutex> hold(owner_.lock_);
    ++owner_.record_.aborted;
  }

 private:
  // A failing call leaves *wait_result unwritten; otherwise the wait's code goes there and the
  // call reports success. For example, FailAt(kDoSnapshotSetWait, kSnapshotUnexpected) makes
  // DoSnapshotSet return 0 with *wait_result 0x8000FFFF.
  uint32_t Async(Step call, Step wait, uint32_t* wait_result) {
    if (uint32_t code = owner_.FailureAt(call)) return code;
    *wait_result = owner_.FailureAt(wait);
    return kSnapshotOk;
  }

  FakeShadowCopyService& owner_;
  std::string volume_;
};

void FakeShadowCopyService::SetSnapshotFolder(const std::string& volume,
                                              const std::string& device_path) {
  std::lock_guard<std::mutex> hold(lock_);
  folders_.emplace_back(volume, device_path);
}

void FakeShadowCopyService::SetCreationTime(int64_t filetime) {
  std::lock_guard<std::mutex> hold(lock_);
  creation_time_ = filetime;
}

void FakeShadowCopyService::FailAt(Step step, uint32_t code) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only one step fails at a time; a later call replaces the earlier one.
  fail_step_ = step;
  fail_code_ = code;
}

FakeShadowCopyService::Record FakeShadowCopyService::GetRecord() const {
  std::lock_guard<std::mutex> hold(lock_);
  return record_;
}

uint32_t FakeShadowCopyService::FailureAt(Step step) const {
  std::lock_guard<std::mutex> hold(lock_);
  return step == fail_step_ ? fail_code_ : kSnapshotOk;
}

int32_t FakeShadowCopyService::InitializeThread() {
  // A failure code such as 0x80004001 becomes a negative int32_t, and the thread is not counted.
  if (uint32_t code = FailureAt(Step::kInitializeThread)) return static_cast<int32_t>(code);
  std::lock_guard<std::mutex> hold(lock_);
  ++record_.threads_initialized;
  return 0;
}

void FakeShadowCopyService::FinishThread() {
  std::lock_guard<std::mutex> hold(lock_);
  ++record_.threads_finished;
}

uint32_t FakeShadowCopyService::CreateBackupComponents(
    std::unique_ptr<BackupComponents>* components) {
  components->reset();
  if (uint32_t code = FailureAt(Step::kCreateBackupComponents)) return code;
  *components = std::make_unique<Components>(*this);
  return kSnapshotOk;
}

}  // namespace zarn::platform
