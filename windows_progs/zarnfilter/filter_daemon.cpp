#include "zarnfilter/filter_daemon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/system_root.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn::filter {
namespace {

constexpr int64_t kMaxListBytes = 16 * 1024 * 1024;
constexpr int64_t kRequestTimeoutMs = 5000;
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

void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  mkdir(path.c_str(), 0700);
}

std::string DigestFolder(const std::string& state_folder) {
  MakeFolders(state_folder);
  return state_folder + "/digests";
}

std::string ChildPosix(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

VolumePath ChildVolume(const VolumePath& folder, const std::string& name) {
  if (folder.device.empty()) return {};
  return {folder.device, folder.path == "\\" ? "\\" + name : folder.path + "\\" + name};
}

bool IsBelow(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

uint32_t GetU32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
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

bool ReadSmallFile(const std::string& path, int64_t limit, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    close(fd);
    return false;
  }
  out->clear();
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
    if (static_cast<int64_t>(out->size()) > limit) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace

FilterDaemonOptions DefaultFilterDaemonOptions() {
  FilterDaemonOptions options;
  options.state_folder = platform::UnderRoot("var/lib/zarn/filter");
  options.device_path = platform::FilterDevicePath();
  return options;
}

FilterDaemon::FilterDaemon(FilterDaemonOptions options)
    : options_(std::move(options)), digests_(DigestFolder(options_.state_folder)) {}

FilterDaemon::~FilterDaemon() { Stop(); }

bool FilterDaemon::Start(std::string* error) {
  if (running_) return true;
  EnumerateMountPoints();
  source_ = options_.source;
  if (!source_) {
    int rc = 0;
    own_source_ = CreateInotifySource(&rc);
    if (!own_source_) {
      *error = std::string("cannot watch folders: ") + std::strerror(rc);
      return false;
    }
    source_ = own_source_.get();
  }
  int pipe_error = 0;
  listener_ = platform::PipeListener::CreateAt(options_.device_path, &pipe_error);
  if (!listener_) {
    *error = "cannot serve " + options_.device_path + " (error " + std::to_string(pipe_error) + ")";
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    watches_.clear();  // numbers of an earlier source mean nothing to this one
    pending_.clear();
    missing_roots_.clear();
    roots_.clear();
    const std::string log = Recall("log");
    if (!log.empty()) {
      int rc = log_.Open(log);
      if (rc == 0) {
        LogControl("STARTUP");
      } else {
        LogSysError(rc, "Filter cannot reopen its log %s", log.c_str());
      }
    }
    const std::string list = Recall("list");
    std::set<std::string> folders;
    if (!list.empty() && ReadList(list, &folders)) ApplyList(folders);
  }
  stop_ = false;
  running_ = true;
  serve_thread_ = std::thread([this] { ServeLoop(); });
  watch_thread_ = std::thread([this] { WatchLoop(); });
  return true;
}

void FilterDaemon::Stop() {
  if (!running_) return;
  stop_ = true;
  serve_thread_.join();
  watch_thread_.join();
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // What already happened is recorded before the log says the filter stopped.
  std::vector<ChangeEvent> events;
  for (int batch = 0; batch < kMaxBatchesAtStop; ++batch) {
    events.clear();
    if (source_->Wait(0, &events) != 0 || events.empty()) break;
    for (const ChangeEvent& event : events) HandleEvent(event);
  }
  FlushPending(true);
  LogControl("SHUTDOWN");
  log_.Close();
  listener_.reset();
  running_ = false;
}

uint32_t FilterDaemon::Status() const {
  return log_.write_failed() ? kFilterStatusLogWriteFailed : kFilterStatusWorking;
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
      return LoadList(request);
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
  Remember("log", *posix);
  // Nothing was recorded before the first log, nor what a failed write dropped.
  if (!had_log || lost_lines) LogControl("STARTUP");
  return reply;
}

FilterReply FilterDaemon::LoadList(const FilterRequest& request) {
  std::optional<std::string> posix = RequestPath(request.input);
  if (!posix) return {kFilterErrorInvalidParameter, {}};
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  EnumerateMountPoints();
  std::set<std::string> folders;
  if (!ReadList(*posix, &folders)) return {kFilterErrorGenFailure, {}};
  ApplyList(folders);
  Remember("list", *posix);
  return {};
}

bool FilterDaemon::ReadList(const std::string& posix_list, std::set<std::string>* folders) {
  std::string bytes;
  if (!ReadSmallFile(posix_list, kMaxListBytes, &bytes)) {
    LogWarning("Filter cannot read folder list %s", posix_list.c_str());
    return false;
  }
  const std::string text =
      platform::DecodeUtf16Le(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    VolumePath v{line.substr(0, colon), line.substr(colon + 1)};
    if (v.path.empty() || v.path.front() != '\\') continue;
    const std::string full = JoinVolumePath(v);
    std::optional<std::string> folder = full.empty() ? std::nullopt : platform::ToPosixPath(full);
    if (!folder) continue;
    while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
    folders->insert(*folder);
  }
  return true;
}

void FilterDaemon::ApplyList(const std::set<std::string>& folders) {
  auto below_any = [&folders](const std::string& path) {
    for (const std::string& root : folders)
      if (IsBelow(path, root)) return true;
    return false;
  };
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
  // Walking a root again also restores watches lost with folders that came back.
  roots_ = folders;
  missing_roots_.clear();
  for (const std::string& root : folders) AttachRoot(root, false);
}

void FilterDaemon::AttachRoot(const std::string& root, bool log_entries) {
  auto is_folder = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const bool first = is_root;
    is_root = false;
    if (Excluded(item.posix)) continue;
    struct stat st {};
    if (lstat(item.posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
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
      if (rc != ENOENT && rc != ENOTDIR) {
        LogSysError(rc, "Filter cannot watch %s", item.posix.c_str());
        lost = true;
      }
      continue;
    }
    watches_[wd] = Watch{item.posix, volume, device_id};
    DIR* dir = opendir(item.posix.c_str());
    if (!dir) {
      if (errno != ENOENT && errno != ENOTDIR) lost = true;
      continue;
    }
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = ChildPosix(item.posix, name);
      if (!platform::IsRepresentableName(name)) {
        LogWarning("Filter skips %s: the name cannot be recorded", child.c_str());
        continue;
      }
      bool folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat child_st {};
        folder = lstat(child.c_str(), &child_st) == 0 && S_ISDIR(child_st.st_mode);
      }
      if (log_entries && !Excluded(child)) {
        if (!volume.device.empty()) LogLine(ChildVolume(volume, name), "CREATE");
        if (!folder) {
          if (announced_.size() >= kMaxAnnounced) announced_.clear();
          announced_.insert(child);
          digests_.Forget(child);
          if (!moved_from.empty()) digests_.Forget(moved_from + child.substr(posix_root.size()));
        }
      }
      if (folder) stack.push_back({child, true, volume, device_id, name});
    }
    closedir(dir);
  }
  if (lost) LostEvents();
}

void FilterDaemon::RemoveTree(const std::string& posix_root) {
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
  if (!platform::IsRepresentableName(event.name)) {
    if (event.flags & (kChangeCreated | kChangeMovedTo))
      LogWarning("Filter skips %s: the name cannot be recorded", posix.c_str());
    return;
  }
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
      if (logged && announced_.erase(posix) == 0) LogLine(v, "CREATE");
      digests_.Forget(posix);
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
    LogWarning("Filter cannot record %s: the path is too long", v.path.c_str());
    LostEvents();
    return;
  }
  log_.Append(line);
}

void FilterDaemon::LogControl(const char* word) {
  log_.Append(FormatLogLine(FileTimeNow(), word, "VKT", ""));
}

void FilterDaemon::LostEvents() {
  LogWarning("Filter lost track of changes; marking the log");
  LogControl("STARTUP");
}

bool FilterDaemon::Excluded(const std::string& posix) const {
  return posix == log_.path() || IsBelow(posix, options_.state_folder);
}

void FilterDaemon::Remember(const char* name, const std::string& value) {
  const std::string path = options_.state_folder + "/" + name;
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogSysError(errno, "Filter cannot remember its %s", name);
    return;
  }
  bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    LogSysError(errno, "Filter cannot remember its %s", name);
    unlink(temp.c_str());
  }
}

std::string FilterDaemon::Recall(const char* name) const {
  std::string value;
  if (!ReadSmallFile(options_.state_folder + "/" + name, 65536, &value)) return {};
  return value;
}

void FilterDaemon::ServeLoop() {
  auto stop = [this] { return stop_.load(); };
  while (!stop_) {
    int error = 0;
    std::unique_ptr<platform::PipeConnection> connection = listener_->Accept(stop, -1, &error);
    if (!connection) {
      if (error != platform::kPipeErrorCancelled) platform::RealClock().SleepMs(10);
      continue;
    }
    ServeConnection(*connection);
  }
}

void FilterDaemon::ServeConnection(platform::PipeConnection& connection) {
  std::optional<platform::PeerCredentials> peer = connection.GetPeerCredentials();
  if (!peer || !platform::CredentialsAreRootOrZarnMember(*peer)) {
    LogWarning("Filter device refused a client (user %u)", peer ? peer->uid : 0xffffffffu);
    return;
  }
  const int64_t deadline = platform::RealClock().TickMs() + kRequestTimeoutMs;
  auto stop = [this, deadline] {
    return stop_.load() || platform::RealClock().TickMs() > deadline;
  };
  uint8_t header[12];
  if (!connection.ReadExact(header, sizeof(header), stop)) return;
  FilterRequest request;
  request.code = GetU32(header);
  request.output_capacity = GetU32(header + 4);
  const uint32_t length = GetU32(header + 8);
  if (length > kFilterMaxInput) {
    LogWarning("Filter device: request of %u bytes refused", length);
    return;
  }
  request.input.resize(length);
  if (length > 0 && !connection.ReadExact(request.input.data(), length, stop)) return;
  FilterReply reply = Handle(request, *peer);
  if (reply.output.size() > request.output_capacity)
    reply = {kFilterErrorInsufficientBuffer, {}};
  std::vector<uint8_t> bytes = EncodeFilterReply(reply);
  connection.WriteAll(bytes.data(), bytes.size(), stop);
}

void FilterDaemon::WatchLoop() {
  std::vector<ChangeEvent> events;
  while (!stop_) {
    events.clear();
    int rc = source_->Wait(options_.quiet_ms, &events);
    if (rc != 0) {
      LogSysError(rc, "Filter cannot read changes");
      platform::RealClock().SleepMs(options_.quiet_ms);
      continue;
    }
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (const ChangeEvent& event : events) HandleEvent(event);
    FlushPending(events.empty());
  }
}

}  // namespace zarn::filter
