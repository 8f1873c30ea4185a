// The manifest the extension answers from: one parsed copy of the manifest the engine stores,
// shared by every context menu and dialog of the process, and the ManifestRefresher thread that
// loads it and loads it again whenever the engine stamps a new store. Menus never wait for the
// database: they read the copy in memory (or find none yet).
//
// Each user holds its own reference (a ManifestRef); a copy replaced by the refresher lives until
// its last user lets go, so an open dialog keeps the versions it started with. Taking a reference
// and replacing the copy happen under one lock. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/manifest.h"
#include "core/worker_thread.h"

namespace zarn {

// A parsed manifest with an index of the folders that hold backed-up files.
class CachedManifest {
 public:
  explicit CachedManifest(std::unique_ptr<Manifest> manifest);
  CachedManifest(const CachedManifest&) = delete;
  CachedManifest& operator=(const CachedManifest&) = delete;

  const Manifest& manifest() const { return *manifest_; }
  // The path's entry (exact path), or null.
  const ManifestFile* GetFile(std::string_view path) const { return manifest_->FindFile(path); }
  // The path has an entry, even one whose newest version is a deletion.
  bool HasFile(std::string_view path) const { return manifest_->HasFile(path, -1); }
  // Some entry lies below the folder, by whole path components: "C:\Data" (with or without a
  // final "\") holds "C:\Data\x.txt" but not "C:\Database\x.txt".
  bool HasFolder(std::string_view folder) const;

 private:
  std::unique_ptr<Manifest> manifest_;
  std::unordered_set<std::string_view> folders_;  // views into the manifest's paths
};

using ManifestRef = std::shared_ptr<const CachedManifest>;

// The stored manifest, parsed and indexed; null when it does not parse.
ManifestRef LoadCachedManifest();

class ManifestCache {
 public:
  struct Sources {
    // The stored manifest (default: LoadCachedManifest).
    std::function<ManifestRef()> load;
    // The engine's stamp of its last store, "options.manifestmtime" (read with logging off).
    std::function<std::optional<std::string>()> read_stamp;
  };
  // Polls the stamp once a second: a new store is in memory within a second plus the load time.
  static constexpr int64_t kPollMs = 1000;

  ManifestCache();
  explicit ManifestCache(Sources sources);
  ~ManifestCache();
  ManifestCache(const ManifestCache&) = delete;
  ManifestCache& operator=(const ManifestCache&) = delete;

  // The copy in memory with a reference for the caller, or null while none is loaded. Starts the
  // refresher when it is not running (the first call, and the first after a stopped refresher
  // has ended). Never waits for a load.
  ManifestRef Get();
  // Asks the refresher to stop; never waits.
  void RequestStop();
  // True once the refresher has ended (or was never started).
  bool Stopped() const;
  // Stops and joins the refresher and lets go of the copy (the module's detach).
  void Stop();

  // How many times a manifest was loaded (tests).
  int loads() const { return loads_.load(); }

 private:
  void Refresh();
  void Load();

  Sources sources_;
  mutable std::mutex lock_;
  ManifestRef cached_;         // guarded by lock_
  // Orders starting and joining the refresher; never taken by the refresher itself, so a join
  // under it cannot wait on a load that waits for lock_.
  std::mutex start_lock_;
  WorkerThread refresher_;     // started and joined under start_lock_
  std::atomic<int> loads_{0};
};

// The process's cache (the extension's module-wide state).
ManifestCache& ProcessManifestCache();
// ProcessManifestCache().Get().
ManifestRef GetCachedManifest();

}  // namespace zarn
