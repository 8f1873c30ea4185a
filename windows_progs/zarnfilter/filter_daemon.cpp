#include "zarnfilter/filter_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "core/counted_log.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/folder_listing.h"
#include "platform/system_root.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"
#include "zarnfilter/file_facts.h"
#include "zarnfilter/folder_records.h"
#include "zarnfilter/posix_paths.h"
#include "zarnfilter/small_file.h"

namespace zarn::filter {
namespace {

constexpr int64_t kMaxListBytes = 16 * 1024 * 1024;
// How long a log switch after a start waits for the comparison with the records.
constexpr int64_t kStartCatchUpWaitMs = 20000;
// How soon prepared baselines are looked at again while they wait for their commit.
constexpr int kCommitPollMs = 5;
// Longest run reported by one WRITE line (the length field holds 32 bits).
constexpr int64_t kMaxWriteRun = 0x40000000;
// A file that keeps changing is still digested this often.
constexpr int64_t kMaxPendingMs = 1000;
constexpr size_t kMaxAnnounced = 65536;
// Enough to empty the kernel's queue at a stop, and bounded even when changes go on meanwhile.
constexpr int kMaxBatchesAtStop = 64;
// A pending file closed after writing: digested at the end of the batch of events, once
// however often it was written and closed in the batch.
constexpr int64_t kDigestAtBatchEnd = -1;

// Records reach the disk at most this long after a change, and only once the log lines they
// follow are there.
constexpr int64_t kDigestFlushMs = 1000;

// The entry of a folder by its POSIX name.
VolumePath ChildVolume(const VolumePath& folder, const std::string& posix_name) {
  if (folder.device.empty()) return {};
  const std::string name = platform::ToWindowsName(posix_name);
  return {folder.device, folder.path == "\\" ? "\\" + name : folder.path + "\\" + name};
}

// The POSIX path named by a device request's NT path; nullopt when it is not an absolute C:
// path or not whole UTF-16.
std::optional<std::string> RequestPath(const std::vector<uint8_t>& input) {
  if (input.empty() || input.size() % 2 != 0) return std::nullopt;
  std::string windows = StripNtPrefix(platform::DecodeUtf16Le(input.data(), input.size()));
  std::optional<std::string> posix = platform::ToPosixPath(windows);
  if (!posix || posix->empty() || posix->front() != '/') return std::nullopt;
  return posix;
}

}  // namespace

FilterDaemonOptions DefaultFilterDaemonOptions() {
  FilterDaemonOptions options;
  options.state_folder = platform::UnderRoot("var/lib/zarn/filter");
  options.device_path = platform::FilterDevicePath();
  return options;
}

FilterDaemon::FilterDaemon(FilterDaemonOptions options)
    : options_(std::move(options)),
      state_(options_.state_folder),
      log_(options_.max_log_bytes),
      digests_(options_.state_folder + "/digests.db", 0, &walked_) {}

FilterDaemon::~FilterDaemon() { Stop(); }

bool FilterDaemon::Start(std::string* error) {
  if (running_) return true;
  EnumerateMountPoints();
  data_folder_ = FilterState::DataFolder();
  source_ = options_.source;
  if (!source_) {
    int rc = 0;
    own_source_ = CreateInotifySource(&rc, &walked_);
    if (!own_source_) {
      *error = std::string("cannot watch folders: ") + std::strerror(rc);
      return false;
    }
    source_ = own_source_.get();
  }
  int pipe_error = 0;
  std::unique_ptr<platform::PipeListener> listener =
      platform::PipeListener::CreateAt(options_.device_path, &pipe_error);
  if (!listener) {
    *error = "cannot serve " + options_.device_path + " (error " + std::to_string(pipe_error) + ")";
    return false;
  }
  digests_.Open();
  const std::string folder_records = options_.state_folder + "/digests";
  TakeOverFolderRecords(folder_records, &digests_);
  {
    std::lock_guard<std::mutex> work(work_mutex_);
    struct stat st {};
    if (lstat(TakenOverFolder(folder_records).c_str(), &st) == 0)
      taken_over_folder_ = TakenOverFolder(folder_records);
  }
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    watches_.clear();  // numbers of an earlier source mean nothing to this one
    pending_.clear();
    missing_roots_.clear();
    roots_.clear();
    list_unreadable_ = false;
    stop_time_ns_ = state_.TakeStopTime();
    if (std::optional<std::string> log = state_.RecallLog()) {
      int rc = log_.Open(*log);
      log_marked_lost_ = false;
      if (rc == 0) {
        LogControl("STARTUP");
      } else {
        LogSysError(rc, "Filter cannot reopen its log %s", log->c_str());
      }
    }
    bool list_damaged = false;
    std::optional<std::string> list = state_.RecallList(&list_damaged);
    std::set<std::string> folders;
    std::string why;
    if (list && !ReadList(*list, &folders, &why)) {
      LogError("Filter cannot read its folder list %s (%s); no folder is watched until a list "
               "is loaded",
               list->c_str(), why.c_str());
      list_damaged = true;
    }
    list_unreadable_ = list_damaged;
    // Every listed folder was watched before the stop: what changed since is looked for.
    if (list && !list_damaged) {
      const std::set<std::string> roots = ApplyList(folders);
      QueueCatchUp(roots, true);
      std::lock_guard<std::mutex> work(work_mutex_);
      start_catch_up_pending_ = !roots.empty();
    }
  }
  stop_ = false;
  running_ = true;
  device_ = std::make_unique<DeviceServer>(
      std::move(listener),
      [this](const FilterRequest& request, const platform::PeerCredentials& peer) {
        return Handle(request, peer);
      },
      options_.device_limits);
  device_->Start();
  watch_thread_ = std::thread([this] { WatchLoop(); });
  digest_thread_ = std::thread([this] { DigestLoop(); });
  return true;
}

void FilterDaemon::Stop() {
  if (!running_) return;
  stop_ = true;
  {
    // Taken so that the digest thread is either waiting already or sees the stop.
    std::lock_guard<std::mutex> work(work_mutex_);
  }
  work_changed_.notify_all();
  device_->Stop();
  watch_thread_.join();
  digest_thread_.join();
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // What already happened is recorded before the log says the filter stopped.
  std::vector<ChangeEvent> events;
  bool drained = false;
  for (int batch = 0; batch < kMaxBatchesAtStop && !drained; ++batch) {
    events.clear();
    if (source_->Wait(0, &events) != 0) break;
    drained = events.empty();
    for (const ChangeEvent& event : events) HandleEvent(event);
  }
  FlushPending(true);
  // Every event from before the prepared baselines were read has been handled.
  CommitBaselines(drained ? UINT64_MAX : 0);
  {
    std::lock_guard<std::mutex> work(work_mutex_);
    for (const Prepared& p : prepared_) digests_.DiscardBaseline(p.baseline);
    prepared_.clear();
    start_catch_up_pending_ = false;
    catch_ups_.clear();
    digest_roots_.clear();
    digest_files_.clear();
    taken_over_folder_.clear();
  }
  FlushDigests();
  digests_.Close();
  losses_.WriteDue(true);
  LogControl("SHUTDOWN");
  log_.Close();
  // Entries born after this moment appeared while the filter was stopped.
  state_.RememberStopTime(UnixNowNs());
  device_.reset();
  running_ = false;
}

uint32_t FilterDaemon::Status() const {
  if (log_.write_failed()) return kFilterStatusLogWriteFailed;
  if (list_unreadable_) return kFilterStatusListUnreadable;
  return kFilterStatusWorking;
}

FilterReply FilterDaemon::Handle(const FilterRequest& request,
                                 const platform::PeerCredentials& peer) {
  switch (request.code) {
    case FILTER_IOCTL_STATUS: {
      if (request.output_capacity < 4) return {kFilterErrorInsufficientBuffer, {}};
      uint32_t status = Status();
      FilterReply reply;
      for (int i = 0; i < 4; ++i) reply.output.push_back(static_cast<uint8_t>(status >> (8 * i)));
      return reply;
    }
    case FILTER_IOCTL_SET_LOG:
      return SetLog(request, peer);
    case FILTER_IOCTL_LOAD_LIST:
      return LoadList(request, peer);
    default:
      return {kFilterErrorInvalidFunction, {}};
  }
}

FilterReply FilterDaemon::SetLog(const FilterRequest& request,
                                 const platform::PeerCredentials& peer) {
  // The filter creates and appends to whatever file it is named, as root.
  if (peer.uid != 0) return {kFilterErrorAccessDenied, {}};
  std::optional<std::string> posix = RequestPath(request.input);
  if (!posix) return {kFilterErrorInvalidParameter, {}};
  {
    // The log being left is to hold what changed while the filter was stopped.
    std::unique_lock<std::mutex> work(work_mutex_);
    work_changed_.wait_for(work, std::chrono::milliseconds(kStartCatchUpWaitMs),
                           [this] { return stop_ || !start_catch_up_pending_; });
  }

  std::lock_guard<std::recursive_mutex> hold(mutex_);
  FilterReply reply;
  const bool had_log = log_.IsOpen();
  if (had_log) {
    std::optional<std::string> previous = platform::ToWindowsPath(log_.path());
    if (previous) reply.output = platform::EncodeUtf16Le(ToNtPath(*previous));
  }
  reply.output.push_back(0);
  reply.output.push_back(0);
  if (reply.output.size() > request.output_capacity) return {kFilterErrorInsufficientBuffer, {}};

  const bool lost_lines = log_.write_failed();
  int rc = log_.Open(*posix);
  if (rc != 0) {
    LogSysError(rc, "Filter refused log file %s", posix->c_str());
    return {kFilterErrorAccessDenied, {}};
  }
  state_.RememberLog(*posix);
  log_marked_lost_ = false;
  // Nothing was recorded before the first log, nor what a failed write dropped.
  if (!had_log || lost_lines) LogControl("STARTUP");
  return reply;
}

FilterReply FilterDaemon::LoadList(const FilterRequest& request,
                                   const platform::PeerCredentials& peer) {
  std::optional<std::string> posix = RequestPath(request.input);
  if (!posix) return {kFilterErrorInvalidParameter, {}};
  // The filter reads the list as root and watches only what it names: anyone else may have the
  // installation's own list read again, never one of their choosing.
  if (peer.uid != 0 && *posix != FilterState::ListPath()) return {kFilterErrorAccessDenied, {}};
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  EnumerateMountPoints();
  std::set<std::string> folders;
  std::string why;
  if (!ReadList(*posix, &folders, &why)) {
    // The folders of the list in force stay watched. A member may ask again and again.
    LogCounted(LOG_ERROR, "list not loaded", "Filter cannot load the folder list %s (%s)",
               posix->c_str(), why.c_str());
    return {kFilterErrorGenFailure, {}};
  }
  std::set<std::string> added = ApplyList(folders);
  state_.RememberList(*posix);
  if (list_unreadable_.exchange(false)) {
    // Nothing was watched since the start.
    LogWarning("Filter watches the listed folders again; changes made meanwhile may have been "
               "missed");
    LogControl("STARTUP");
  }
  QueueCatchUp(added, false);
  return {};
}

bool FilterDaemon::ReadList(const std::string& posix_list, std::set<std::string>* folders,
                            std::string* why) {
  std::string bytes;
  if (!ReadSmallFile(posix_list, kMaxListBytes, &bytes)) {
    *why = "it cannot be read";
    return false;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The list is written whole and renamed into place: anything but whole lines is damage.
  if (!platform::IsWellFormedUtf16Le(data, bytes.size())) {
    *why = "it is not UTF-16 text";
    return false;
  }
  const std::string text = platform::DecodeUtf16Le(data, bytes.size());
  if (!text.empty() && text.back() != '\n') {
    *why = "its last line is unfinished";
    return false;
  }
  size_t start = 0;
  std::set<std::string> found;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (line.find('\0') != std::string::npos || colon == std::string::npos || colon == 0 ||
        line.front() != '\\' || colon + 1 >= line.size() || line[colon + 1] != '\\') {
      *why = "a line is not \"<device>:<path>\"";
      return false;
    }
    VolumePath v{line.substr(0, colon), line.substr(colon + 1)};
    // A volume that is not mounted now is no damage: its folders are simply not watched.
    const std::string full = JoinVolumePath(v);
    std::optional<std::string> folder = full.empty() ? std::nullopt : platform::ToPosixPath(full);
    if (!folder) continue;
    while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
    found.insert(*folder);
  }
  folders->insert(found.begin(), found.end());
  return true;
}

std::set<std::string> FilterDaemon::ApplyList(const std::set<std::string>& folders) {
  auto below_any = [&folders](const std::string& path) { return IsBelowAny(path, folders); };
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (below_any(it->second.posix)) {
      ++it;
    } else {
      source_->RemoveWatch(it->first);
      it = watches_.erase(it);
    }
  }
  for (auto it = pending_.begin(); it != pending_.end();)
    it = below_any(it->first) ? std::next(it) : pending_.erase(it);
  std::set<std::string> added;
  for (const std::string& root : folders)
    if (!roots_.count(root)) added.insert(root);
  // Walking a root again also restores watches lost with folders that came back.
  roots_ = folders;
  missing_roots_.clear();
  for (const std::string& root : folders) AttachRoot(root, false);
  return added;
}

void FilterDaemon::AttachRoot(const std::string& root, bool log_entries) {
  // Reached as the tree is walked and watched: a folder behind a link a user placed counts as
  // missing, so that a folder above it is watched instead of the root being left unwatched.
  auto is_folder = [this](const std::string& path) {
    platform::FolderRef folder;
    return walked_.Reach(path, &folder) == 0;
  };
  if (is_folder(root)) {
    missing_roots_.erase(root);
    AddTree(root, log_entries);
    return;
  }
  missing_roots_.insert(root);
  std::string ancestor = root;
  do {
    const size_t slash = ancestor.rfind('/');
    ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
  } while (ancestor != "/" && !is_folder(ancestor));
  int wd = -1;
  int rc = source_->AddWatch(ancestor, &wd);
  if (rc != 0) {
    LogSysError(rc, "Filter cannot watch %s", ancestor.c_str());
    return;
  }
  watches_.try_emplace(wd, Watch{ancestor, {}, 0, true});
  // The path towards the root may have grown before the watch was in place.
  const size_t next_slash = root.find('/', ancestor.size() + 1);
  const std::string next = next_slash == std::string::npos ? root : root.substr(0, next_slash);
  if (is_folder(next)) AttachRoot(root, log_entries);
}

void FilterDaemon::AddTree(const std::string& posix_root, bool log_entries,
                           const std::string& moved_from) {
  struct Item {
    std::string posix;
    bool has_parent = false;
    VolumePath parent_volume;
    uint64_t parent_device = 0;
    std::string name;
  };
  std::vector<Item> stack;
  stack.push_back({posix_root});
  // A root named by an event is below a watched folder: take its volume from there.
  if (log_entries) {
    const size_t slash = posix_root.rfind('/');
    const std::string parent = slash == 0 ? "/" : posix_root.substr(0, slash);
    for (const auto& [wd, watch] : watches_) {
      if (watch.posix == parent && !watch.ancestor) {
        stack.back() = {posix_root, true, watch.volume, watch.device_id,
                        posix_root.substr(slash + 1)};
        break;
      }
    }
  }
  bool lost = false;
  bool is_root = true;
  const uint64_t scan = scans_done_.load() + 1;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const bool first = is_root;
    is_root = false;
    if (Excluded(item.posix)) continue;
    // Listed as reached without following a link a user could have placed: a folder swapped
    // for one is not there this time.
    platform::FolderRef reached;
    struct stat st {};
    if (walked_.Reach(item.posix, &reached) != 0 || fstat(reached->fd(), &st) != 0) continue;
    VolumePath volume;
    const uint64_t device_id = static_cast<uint64_t>(st.st_dev);
    if (item.has_parent && device_id == item.parent_device) {
      volume = ChildVolume(item.parent_volume, item.name);
    } else {
      std::optional<std::string> windows = platform::ToWindowsPath(item.posix);
      if (!windows) {
        continue;
      }
      volume = SplitVolumePath(*windows);
      // Another file system below a watched folder counts only when it is a fixed volume.
      if (item.has_parent && volume.device.empty()) {
        continue;
      }
    }
    int wd = -1;
    int rc = source_->AddWatch(item.posix, &wd);
    // A new folder is logged once watched, so whoever sees its line knows its entries are seen.
    if (log_entries && first && !volume.device.empty()) LogLine(volume, "CREATE");
    if (rc != 0) {
      // Gone, or a link in its place now: nothing of it to watch.
      if (rc != ENOENT && rc != ENOTDIR && rc != ELOOP) {
        LogSysError(rc, "Filter cannot watch %s", item.posix.c_str());
        lost = true;
      }
      continue;
    }
    watches_[wd] = Watch{item.posix, volume, device_id};
    // The folder watched is the folder listed.
    const int listing = openat(reached->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
      lost = true;
      continue;
    }
    const int listed = platform::ListFolderEntries(listing, [&](const platform::ListedEntry& entry) {
      const std::string name(entry.name);
      const std::string child = ChildPosix(item.posix, name);
      const bool folder = entry.kind == platform::EntryKind::kFolder;
      if (log_entries && !Excluded(child)) {
        if (!folder) {
          if (announced_.size() >= kMaxAnnounced) announced_.clear();
          announced_[child] = scan;
          digests_.Forget(child);
          if (!moved_from.empty()) digests_.Forget(moved_from + child.substr(posix_root.size()));
          if (!volume.device.empty()) QueueBaseline(child);
        }
        if (!volume.device.empty()) LogLine(ChildVolume(volume, name), "CREATE");
      }
      if (folder) stack.push_back({child, true, volume, device_id, name});
      return true;
    });
    // Entries the listing did not give may have changed unseen.
    if (listed != 0) lost = true;
  }
  scans_done_.store(scan);
  if (lost) LostEvents();
}

void FilterDaemon::RemoveTree(const std::string& posix_root) {
  walked_.Forget(posix_root);  // a folder of that name from now on is another one
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (IsBelow(it->second.posix, posix_root)) {
      source_->RemoveWatch(it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!IsBelow(it->first, posix_root)) {
      ++it;
      continue;
    }
    const std::string posix = it->first;
    const VolumePath where = it->second.first;
    const bool due = it->second.second == kDigestAtBatchEnd;
    it = pending_.erase(it);
    if (due) ProcessFile(posix, where);  // what was recorded before the folder went
  }
}

void FilterDaemon::HandleEvent(const ChangeEvent& event) {
  if (event.flags & kChangeOverflow) {
    LostEvents();
    return;
  }
  auto it = watches_.find(event.watch);
  if (it == watches_.end()) return;
  const Watch watch = it->second;
  if (event.flags & kChangeIgnored) {
    watches_.erase(it);
    if (!watch.ancestor && roots_.count(watch.posix)) AttachRoot(watch.posix, true);
    return;
  }
  if (watch.ancestor) {
    if ((event.flags & (kChangeCreated | kChangeMovedTo)) && (event.flags & kChangeIsFolder)) {
      const std::string appeared = ChildPosix(watch.posix, event.name);
      const std::set<std::string> missing = missing_roots_;
      for (const std::string& root : missing)
        if (IsBelow(root, appeared)) AttachRoot(root, true);
    }
    return;
  }
  if (event.name.empty()) {
    // A listed folder that is removed or renamed away: wait for it to come back.
    if ((event.flags & kChangeSelfGone) && roots_.count(watch.posix)) {
      RemoveTree(watch.posix);  // what was written inside is recorded first
      // No parent's watch reports a listed folder's own end, unless the parent is listed too.
      const size_t slash = watch.posix.rfind('/');
      const std::string parent = slash == 0 ? "/" : watch.posix.substr(0, slash);
      bool parent_watched = false;
      for (const auto& [wd, other] : watches_)
        parent_watched = parent_watched || (other.posix == parent && !other.ancestor);
      if (!watch.volume.device.empty() && !parent_watched) {
        if (event.flags & kChangeSelfDeleted) LogLine(watch.volume, "DELETE");
        if (event.flags & kChangeSelfMoved) LogLine(watch.volume, "RENAME");
      }
      AttachRoot(watch.posix, true);
    }
    return;  // any other folder's own events are reported by its parent
  }
  const std::string posix = ChildPosix(watch.posix, event.name);
  if (Excluded(posix)) return;
  const VolumePath v = ChildVolume(watch.volume, event.name);
  const bool folder = (event.flags & kChangeIsFolder) != 0;
  if (!(event.flags & (kChangeCreated | kChangeMovedTo))) announced_.erase(posix);
  const bool logged = !v.device.empty();
  if (event.flags & (kChangeCreated | kChangeMovedTo | kChangeMovedFrom | kChangeDeleted)) {
    // Its writes are recorded before what happened to it next.
    auto p = pending_.find(posix);
    if (p != pending_.end() && p->second.second == kDigestAtBatchEnd) {
      const VolumePath where = p->second.first;
      pending_.erase(p);
      ProcessFile(posix, where);
    }
  }

  if (event.flags & (kChangeCreated | kChangeMovedTo)) {
    if (folder) {
      // A folder renamed within the watched tree leaves digests under its old name.
      const std::string moved_from =
          (event.flags & kChangeMovedTo) && event.cookie != 0 && event.cookie == moved_cookie_
              ? moved_folder_
              : std::string();
      AddTree(posix, true, moved_from);  // logs the folder's CREATE once it is watched
    } else {
      digests_.Forget(posix);
      if (logged) QueueBaseline(posix);
      if (logged && announced_.erase(posix) == 0) LogLine(v, "CREATE");
    }
  }
  if ((event.flags & kChangeModified) && !folder && logged)
    pending_.emplace(posix, std::make_pair(v, platform::RealClock().TickMs()));
  if (event.flags & kChangeClosedWrite) {
    auto p = pending_.find(posix);
    if (p != pending_.end()) p->second.second = kDigestAtBatchEnd;
  }
  if (event.flags & kChangeMovedFrom) {
    pending_.erase(posix);
    if (logged) LogLine(v, "RENAME");
    if (folder) {
      RemoveTree(posix);
      moved_cookie_ = event.cookie;
      moved_folder_ = posix;
    } else {
      digests_.Forget(posix);
    }
  }
  if (event.flags & kChangeDeleted) {
    if (folder) walked_.Forget(posix);
    pending_.erase(posix);
    if (logged) LogLine(v, "DELETE");
    if (!folder) digests_.Forget(posix);
  }
}

void FilterDaemon::ProcessFile(const std::string& posix, const VolumePath& v) {
  FileChanges changes;
  bool ok = digests_.Update(posix, &changes, [&](int64_t offset, int64_t length) {
    do {
      const int64_t run = std::min(length, kMaxWriteRun);
      LogLine(v, "WRITE", FormatWriteParameter(offset, static_cast<uint32_t>(run)));
      offset += run;
      length -= run;
    } while (length > 0);
  });
  if (ok && changes.known && changes.new_length < changes.old_length)
    LogLine(v, "TRUNCATE", FormatTruncateParameter(changes.old_length, changes.new_length));
}

void FilterDaemon::FlushPending(bool all) {
  const int64_t now = platform::RealClock().TickMs();
  for (auto it = pending_.begin(); it != pending_.end();) {
    const int64_t since = it->second.second;
    if (all || since == kDigestAtBatchEnd || now - since >= kMaxPendingMs) {
      const std::string posix = it->first;
      const VolumePath where = it->second.first;
      it = pending_.erase(it);
      ProcessFile(posix, where);
    } else {
      ++it;
    }
  }
}

void FilterDaemon::LogLine(const VolumePath& v, const std::string& operation,
                           const std::string& parameter) {
  if (!log_.IsOpen()) return;
  const std::string line = FormatLogLine(FileTimeNow(), v.device, v.path, operation, parameter);
  if (platform::EncodeUtf16Le(line).size() / 2 > kMaxLogLineUnits) {
    // The parser cannot take the line: the change is lost to it.
    losses_.PathTooLong(v.path);
    LostEvents();
    return;
  }
  log_.Append(line);
}

void FilterDaemon::LogControl(const char* word) {
  log_.Append(FormatLogLine(FileTimeNow(), word, "VKT", ""));
}

void FilterDaemon::ForgetAnnounced(uint64_t upto) {
  for (auto it = announced_.begin(); it != announced_.end();)
    it = it->second <= upto ? announced_.erase(it) : std::next(it);
}

void FilterDaemon::LostEvents() {
  losses_.LostTrack();
  // The engine takes the log as blind from its first mark on: one is enough.
  if (log_marked_lost_) return;
  LogControl("STARTUP");
  log_marked_lost_ = true;
}

bool FilterDaemon::Excluded(const std::string& posix) const {
  return posix == log_.path() || IsBelow(posix, options_.state_folder);
}

void FilterDaemon::CommitBaselines(uint64_t upto) {
  std::lock_guard<std::mutex> work(work_mutex_);
  while (!prepared_.empty() && prepared_.front().sequence <= upto) {
    const BlockDigestStore::Baseline& baseline = prepared_.front().baseline;
    // A file with changes still to digest gets its record from that digest, which logs them.
    if (pending_.count(baseline.posix_path)) {
      digests_.DiscardBaseline(baseline);
    } else {
      digests_.CommitBaseline(baseline);
    }
    prepared_.pop_front();
  }
  work_changed_.notify_all();
}

void FilterDaemon::WatchLoop() {
  std::vector<ChangeEvent> events;
  int64_t last_events_ms = platform::RealClock().TickMs();
  int64_t last_flush_ms = last_events_ms;
  while (!stop_) {
    events.clear();
    uint64_t prepared_before = 0;
    bool baselines_wait = false;
    // Scans that ended before this wait: an empty wait means their events were all handled.
    const uint64_t scans_before = scans_done_.load();
    {
      std::lock_guard<std::mutex> work(work_mutex_);
      prepared_before = prepared_sequence_;
      baselines_wait = !prepared_.empty();
    }
    int rc = source_->Wait(baselines_wait ? std::min(kCommitPollMs, options_.quiet_ms)
                                          : options_.quiet_ms,
                           &events);
    if (rc != 0) {
      LogSysError(rc, "Filter cannot read changes");
      platform::RealClock().SleepMs(options_.quiet_ms);
      continue;
    }
    const int64_t now = platform::RealClock().TickMs();
    if (!events.empty()) last_events_ms = now;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (const ChangeEvent& event : events) HandleEvent(event);
    FlushPending(events.empty() && now - last_events_ms >= options_.quiet_ms);
    // Nothing was waiting: every event from before the baselines prepared until now was read
    // had been handled already.
    if (events.empty()) {
      CommitBaselines(prepared_before);
      if (!announced_.empty()) ForgetAnnounced(scans_before);
    }
    if (now - last_flush_ms >= kDigestFlushMs) {
      FlushDigests();
      losses_.WriteDue();
      last_flush_ms = now;
    }
    // Folders are held for a batch: a file system is never kept busy for long.
    walked_.Clear();
  }
}

void FilterDaemon::FlushDigests() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Under mutex_, every record changed so far follows the lines it logged: once these are on
  // disk, a record can never claim a state the log does not reach. Unsure of the log, the
  // records fall back to their last flush, which only makes the next comparison report more.
  if (log_.Sync()) {
    digests_.Flush();
  } else {
    digests_.Discard();
  }
}

}  // namespace zarn::filter
