// The filter's background work (see filter_daemon.h): after a start, and for the folders a new
// list adds, the comparison of the digest records with the files, then the digesting of every
// watched file without a record.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>

#include "core/log.h"
#include "platform/folder_listing.h"
#include "platform/thread_priority.h"
#include "platform/windows_path.h"
#include "zarnfilter/file_facts.h"
#include "zarnfilter/folder_records.h"
#include "zarnfilter/filter_daemon.h"
#include "zarnfilter/posix_paths.h"

namespace zarn::filter {
namespace {

constexpr size_t kMaxQueuedFiles = 65536;
// Prepared baselines waiting for their commit, at most (4 KiB of memory each, or a file in the
// digest folder for a large file).
constexpr size_t kMaxPrepared = 1024;
// After a pause (the thread was not scheduled), reading catches up at most this much.
constexpr int64_t kMaxPaceCreditUs = 1000000;
constexpr char kRawLogName[] = "filter_raw.log";

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

VolumePath FilterDaemon::VolumeOf(const std::string& posix) const {
  std::optional<std::string> windows = platform::ToWindowsPath(posix);
  return windows ? SplitVolumePath(*windows) : VolumePath{};
}

void FilterDaemon::QueueCatchUp(const std::set<std::string>& roots, bool after_stop) {
  if (roots.empty()) return;
  std::lock_guard<std::mutex> work(work_mutex_);
  catch_ups_.push_back({roots, after_stop});
  work_changed_.notify_all();
}

void FilterDaemon::QueueBaseline(const std::string& posix) {
  if (!options_.background_digests) return;
  std::lock_guard<std::mutex> work(work_mutex_);
  if (digest_files_.size() < kMaxQueuedFiles) digest_files_.insert(posix);
  work_changed_.notify_all();
}

bool FilterDaemon::BackgroundIdle() const {
  std::lock_guard<std::mutex> work(work_mutex_);
  return catch_ups_.empty() && digest_roots_.empty() && digest_files_.empty() &&
         prepared_.empty() && taken_over_folder_.empty() && !digest_busy_;
}

bool FilterDaemon::HasDigestWork() const {
  std::lock_guard<std::mutex> work(work_mutex_);
  return !digest_files_.empty() || !digest_roots_.empty();
}

bool FilterDaemon::ShouldYield() const {
  if (stop_) return true;
  std::lock_guard<std::mutex> work(work_mutex_);
  return !catch_ups_.empty();
}

void FilterDaemon::DigestLoop() {
  bool background = false;
  auto run_in_background = [&background](bool on) {
    if (on != background) platform::SetCurrentThreadBackground(on);
    background = on;
  };
  while (!stop_) {
    std::optional<CatchUp> job;
    std::string file;
    std::string root;
    std::string old_folder;
    {
      std::unique_lock<std::mutex> work(work_mutex_);
      digest_busy_ = false;
      work_changed_.wait(work, [this] {
        return stop_ || !catch_ups_.empty() || !digest_files_.empty() || !digest_roots_.empty() ||
               !taken_over_folder_.empty();
      });
      if (stop_) return;
      digest_busy_ = true;
      if (!catch_ups_.empty()) {
        job = std::move(catch_ups_.front());
        catch_ups_.pop_front();
      } else if (!digest_files_.empty()) {
        file = *digest_files_.begin();
        digest_files_.erase(digest_files_.begin());
      } else if (!digest_roots_.empty()) {
        root = *digest_roots_.begin();
      } else {
        old_folder = taken_over_folder_;
      }
    }
    if (job) {
      // Changes made while nothing watched are looked for at the normal priority.
      run_in_background(false);
      RunCatchUp(*job);
      std::lock_guard<std::mutex> work(work_mutex_);
      if (job->after_stop) start_catch_up_pending_ = false;
      if (options_.background_digests && !stop_)
        digest_roots_.insert(job->roots.begin(), job->roots.end());
      work_changed_.notify_all();
    } else if (!file.empty()) {
      run_in_background(true);
      DigestFile(file);
    } else if (!root.empty()) {
      run_in_background(true);
      if (DigestRoot(root)) {
        std::lock_guard<std::mutex> work(work_mutex_);
        digest_roots_.erase(root);
      }
    } else {
      // Last, when nothing else waits: it only frees disk space.
      run_in_background(true);
      if (RemoveTakenOverFolder(old_folder, [this] { return ShouldYield() || HasDigestWork(); })) {
        std::lock_guard<std::mutex> work(work_mutex_);
        taken_over_folder_.clear();
      }
    }
  }
}

void FilterDaemon::RunCatchUp(const CatchUp& job) {
  int64_t uncertain = 0;
  // New entries first: a file the record comparison then finds replaced is logged only once.
  if (job.after_stop) FindNewEntries(job, &uncertain);
  if (!stop_) CatchUpRecords(job, &uncertain);
  // Cut short by a stop, nothing is concluded: the records stand as they were for the files not
  // looked at yet, and the next start looks again.
  if (stop_ || uncertain == 0) return;
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  LogWarning("Filter cannot tell whether %" PRId64
             " files changed while it was not watching them; marking the log",
             uncertain);
  LogControl("STARTUP");
}

void FilterDaemon::FindNewEntries(const CatchUp& job, int64_t* uncertain) {
  std::optional<int64_t> stopped;
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    stopped = stop_time_ns_;
  }
  auto born_after_stop = [this, &stopped](const std::string& posix) {
    const std::optional<int64_t> born = stopped ? BirthTime(posix, &walked_) : std::nullopt;
    return born && *born > *stopped;
  };
  auto log_created = [this](const std::string& posix) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const VolumePath v = VolumeOf(posix);
    if (!v.device.empty()) LogLine(v, "CREATE");
  };
  for (const std::string& root : job.roots) {
    struct statx st {};
    if (walked_.StatEntry(root, STATX_TYPE, &st) == 0 && S_ISDIR(st.stx_mode) &&
        born_after_stop(root))
      log_created(root);
    const bool whole = WalkTree(root, [&](const std::string& posix, bool, bool regular) {
      if (stop_) return false;
      if (regular) {
        {
          std::lock_guard<std::recursive_mutex> hold(mutex_);
          if (digests_.Recorded(posix)) return true;
        }
        if (!born_after_stop(posix)) {
          // Digested never, or under another name: a change before the stop went unseen.
          ++*uncertain;
          return true;
        }
      } else if (!born_after_stop(posix)) {
        return true;
      }
      log_created(posix);
      return true;
    });
    if (!whole) return;
  }
}

void FilterDaemon::CatchUpRecords(const CatchUp& job, int64_t* uncertain) {
  digests_.ListRecords([&](const std::string& name) {
    if (stop_) return false;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    std::optional<BlockDigestStore::Entry> entry = digests_.ReadRecord(name);
    if (!entry) {
      digests_.DropRecord(name);
      return true;
    }
    const std::string& posix = entry->posix_path;
    if (!IsBelowAny(posix, job.roots) || Excluded(posix)) return true;
    int error = 0;
    const std::optional<FileFacts> now = ReadFileFacts(posix, &error, &walked_);
    const VolumePath v = VolumeOf(posix);
    if (!now) {
      if (error == ENOENT || error == ENOTDIR || error == EINVAL) {
        if (!v.device.empty()) LogLine(v, "DELETE");
        digests_.Forget(posix);
      } else {
        ++*uncertain;  // there, but not to be looked at
      }
    } else if (now->device != entry->record.facts.device ||
               now->inode != entry->record.facts.inode) {
      // Replaced by another file: whole, like a file renamed over it.
      if (!v.device.empty()) LogLine(v, "CREATE");
      digests_.Forget(posix);
    } else if (*now != entry->record.facts) {
      ProcessFile(posix, v);
    }
    return true;
  });
}

bool FilterDaemon::DigestRoot(const std::string& root) {
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (!roots_.count(root)) return true;  // no longer listed
  }
  return WalkTree(root, [this](const std::string& posix, bool, bool regular) {
    if (regular) DigestFile(posix);
    return !ShouldYield();
  });
}

void FilterDaemon::DigestFile(const std::string& posix) {
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A file with changes still to digest gets its record from that digest.
    if (!IsBelowAny(posix, roots_) || Excluded(posix) || pending_.count(posix) ||
        digests_.Recorded(posix))
      return;
  }
  {
    std::unique_lock<std::mutex> work(work_mutex_);
    work_changed_.wait(work, [this] {
      return stop_ || !catch_ups_.empty() || prepared_.size() < kMaxPrepared;
    });
    if (stop_ || !catch_ups_.empty()) return;
  }
  BlockDigestStore::Baseline baseline;
  if (!digests_.PrepareBaseline(posix, [this](int64_t bytes) { return Pace(bytes); }, &baseline))
    return;
  std::lock_guard<std::mutex> work(work_mutex_);
  prepared_.push_back({std::move(baseline), ++prepared_sequence_});
}

bool FilterDaemon::Pace(int64_t bytes) {
  if (ShouldYield()) return false;
  const int64_t rate = options_.digest_bytes_per_s;
  if (rate <= 0) return true;
  const int64_t now = SteadyUs();
  pace_due_us_ = std::max(pace_due_us_, now - kMaxPaceCreditUs);
  const int64_t wait_us = pace_due_us_ - now;
  pace_due_us_ += bytes * 1000000 / rate;
  if (wait_us > 0) {
    std::unique_lock<std::mutex> work(work_mutex_);
    work_changed_.wait_for(work, std::chrono::microseconds(wait_us),
                           [this] { return stop_ || !catch_ups_.empty(); });
  }
  return !ShouldYield();
}

bool FilterDaemon::WalkTree(
    const std::string& root,
    const std::function<bool(const std::string& posix, bool folder, bool regular)>& visit) {
  platform::FolderRef reached;
  struct stat root_st {};
  if (walked_.Reach(root, &reached) != 0 || fstat(reached->fd(), &root_st) != 0) return true;
  reached.reset();
  std::vector<std::pair<std::string, dev_t>> folders{{root, root_st.st_dev}};
  while (!folders.empty()) {
    const auto [folder, device] = folders.back();
    folders.pop_back();
    // Reached without following a link a user could have placed, as every read of the filter.
    int listing = -1;
    if (walked_.OpenListing(folder, &listing) != 0) continue;
    bool whole = true;
    platform::ListFolderEntries(listing, [&](const platform::ListedEntry& entry) {
      const std::string name(entry.name);
      const std::string child = ChildPosix(folder, name);
      if (IsBelow(child, options_.state_folder) ||
          (folder == data_folder_ && name.compare(0, sizeof(kRawLogName) - 1, kRawLogName) == 0))
        return true;
      bool is_folder = entry.kind == platform::EntryKind::kFolder;
      const bool regular = entry.kind == platform::EntryKind::kFile;
      dev_t child_device = device;
      if (is_folder) {
        struct stat st {};
        if (fstatat(entry.folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        is_folder = S_ISDIR(st.st_mode);
        child_device = st.st_dev;
        // Another file system below is logged only when it is a fixed volume of its own.
        if (is_folder && child_device != device && VolumeOf(child).device.empty()) return true;
      }
      if (!visit(child, is_folder, regular)) {
        whole = false;
        return false;
      }
      if (is_folder) folders.emplace_back(child, child_device);
      return true;
    });
    if (!whole) return false;
  }
  return true;
}

}  // namespace zarn::filter
