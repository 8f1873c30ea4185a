#include "brivane_shell/manifest_cache.h"

#include "core/date_text.h"
#include "core/log.h"
#include "core/param_names.h"
#include "core/param_store.h"
#include "core/stored_manifest.h"
#include "platform/clock.h"

namespace zarn {

CachedManifest::CachedManifest(std::unique_ptr<Manifest> manifest)
    : manifest_(std::move(manifest)) {
  manifest_->ForEachFile([this](const ManifestFile& file) {
    std::string_view path = file.GetPath();
    // Each folder above the path, nearest first; a folder already known has its parents too.
    for (size_t slash = path.rfind('\\'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('\\', slash - 1)) {
      if (!folders_.insert(path.substr(0, slash)).second) break;
    }
  });
}

bool CachedManifest::HasFolder(std::string_view folder) const {
  while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
  return !folder.empty() && folders_.count(folder) != 0;
}

ManifestRef LoadCachedManifest() {
  std::unique_ptr<Manifest> manifest = LoadStoredManifest();
  if (!manifest) return nullptr;
  return std::make_shared<const CachedManifest>(std::move(manifest));
}

namespace {

std::optional<std::string> ReadStoredStamp() {
  ScopedLogSuppressor quiet;
  return ReadParamString(param::kManifestMTime);
}

}  // namespace

ManifestCache::ManifestCache() : ManifestCache(Sources{}) {}

ManifestCache::ManifestCache(Sources sources) : sources_(std::move(sources)) {
  if (!sources_.load) sources_.load = LoadCachedManifest;
  if (!sources_.read_stamp) sources_.read_stamp = ReadStoredStamp;
}

ManifestCache::~ManifestCache() { Stop(); }

ManifestRef ManifestCache::Get() {
  {
    std::lock_guard<std::mutex> starting(start_lock_);
    // A refresher told to stop (the module was asked whether it could go) is replaced once it
    // has ended. One still finishing its load is not waited for: a menu never waits, and that
    // load needs lock_ to hand its copy over.
    if (!refresher_.IsRunning()) {
      refresher_.Join();
      refresher_.Start([this] { Refresh(); });
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  return cached_;
}

void ManifestCache::RequestStop() { refresher_.RequestStop(); }

bool ManifestCache::Stopped() const { return !refresher_.IsRunning(); }

void ManifestCache::Stop() {
  std::lock_guard<std::mutex> starting(start_lock_);
  refresher_.RequestStop();
  refresher_.Join();  // without lock_, which the refresher's load takes
  std::lock_guard<std::mutex> hold(lock_);
  cached_.reset();
}

void ManifestCache::Load() {
  ManifestRef loaded = sources_.load();
  loads_.fetch_add(1);
  if (!loaded) return;  // a stored manifest that does not parse: keep what we have
  ManifestRef previous;
  {
    std::lock_guard<std::mutex> hold(lock_);
    previous = std::move(cached_);
    cached_ = std::move(loaded);
  }
  // The old copy goes (when nobody else holds it) outside the lock. Its memory stays with the
  // process on purpose: the next load reuses it, where fresh pages would cost it seconds.
}

void ManifestCache::Refresh() {
  platform::Clock& clock = platform::CurrentClock();
  // The engine stamps each store with its local time to the second. A new text means a new store
  // (whichever way the clock moved). A store later within the same second as one we loaded keeps
  // the text, so a load made in the stamp's own second is made once more after it.
  auto load_now = [&](std::optional<std::string>* seen, bool* recheck) {
    *seen = sources_.read_stamp();
    const std::string second = FormatLocalDateTime(clock.NowUnix());
    Load();
    *recheck = seen->has_value() && **seen == second;
  };
  std::optional<std::string> seen;
  bool recheck = false;
  load_now(&seen, &recheck);
  while (!ThreadShouldStop()) {
    SleepUnlessStopped(kPollMs);
    if (ThreadShouldStop()) break;
    std::optional<std::string> stamp = sources_.read_stamp();
    if (!stamp) continue;
    if (stamp != seen || recheck) load_now(&seen, &recheck);
  }
}

ManifestCache& ProcessManifestCache() {
  static ManifestCache cache;
  return cache;
}

ManifestRef GetCachedManifest() { return ProcessManifestCache().Get(); }

}  // namespace zarn
