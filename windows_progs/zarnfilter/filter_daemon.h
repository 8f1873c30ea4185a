// The change-recording filter: serves the device "\\.\ZarnFilter", watches the folders of the
// list it was told to load (and everything below them, folders created later included) and
// appends one raw-log line per change to the log it was told to use.
//
// Device requests (see core/filter_device.h): status (0 while the filter works, 1 after a log
// write failed), a new log (from root only; the answer names the log written until then, empty
// when none), a list to load (root or group "zarn").
//
// Lines: CREATE when an entry appears (also for each entry found in a folder that appears),
// WRITE with the changed byte ranges when a file's content changes (4096-byte block digests;
// a file never digested is written whole once), TRUNCATE with old and new length when a file
// shrinks, RENAME naming the old path and CREATE the new one for a rename, DELETE.
// A STARTUP line marks the start of logging and every loss of events (the kernel dropped
// events, or a folder could not be watched); SHUTDOWN marks an orderly stop. Across a restart
// the filter keeps the log and the list it was last given (remembered in its state folder), so
// an orderly restart leaves SHUTDOWN followed by STARTUP in one log.
//
// A listed folder that is missing, or goes away, is watched for from its nearest existing
// ancestor and recorded from the moment it appears. Its going away is recorded like any other
// folder's: DELETE when removed, RENAME (its old path) when renamed.
//
// Paths in lines are (device, path on volume) from the volume map; entries whose volume is not a
// mapped fixed volume are not logged. The filter's own log and state folder are never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/filter_device.h"
#include "core/volume_map.h"
#include "platform/named_pipe.h"
#include "zarnfilter/block_digests.h"
#include "zarnfilter/change_source.h"
#include "zarnfilter/filter_log_writer.h"

namespace zarn::filter {

inline constexpr uint32_t kFilterStatusWorking = 0;
inline constexpr uint32_t kFilterStatusLogWriteFailed = 1;

struct FilterDaemonOptions {
  std::string state_folder;  // POSIX; default <root>/var/lib/zarn/filter
  std::string device_path;   // POSIX socket; default platform::FilterDevicePath()
  // The change source to use instead of inotify (tests); not owned.
  ChangeSource* source = nullptr;
  // A modified file is digested after this long without events, or when closed after writing.
  int quiet_ms = 100;
};

FilterDaemonOptions DefaultFilterDaemonOptions();

class FilterDaemon {
 public:
  explicit FilterDaemon(FilterDaemonOptions options);
  ~FilterDaemon();  // Stop()
  FilterDaemon(const FilterDaemon&) = delete;
  FilterDaemon& operator=(const FilterDaemon&) = delete;

  // Restores the remembered log (writing STARTUP) and list, serves the device and starts
  // watching. False with *error when the device or the change source cannot be set up.
  bool Start(std::string* error);
  // Orderly stop: joins the threads, writes SHUTDOWN, closes the log. Idempotent.
  void Stop();

  // Serves one device request from a peer. Any thread.
  FilterReply Handle(const FilterRequest& request, const platform::PeerCredentials& peer);

  uint32_t Status() const;

 private:
  struct Watch {
    std::string posix;  // folder
    VolumePath volume;  // folder on its volume; empty device: not on a mapped fixed volume
    uint64_t device_id = 0;
    // Watched only to see a listed folder that is missing appear below it.
    bool ancestor = false;
  };

  FilterReply SetLog(const FilterRequest& request, const platform::PeerCredentials& peer);
  FilterReply LoadList(const FilterRequest& request);
  bool ReadList(const std::string& posix_list, std::set<std::string>* folders);
  void ApplyList(const std::set<std::string>& folders);

  void ServeLoop();
  void ServeConnection(platform::PipeConnection& connection);
  void WatchLoop();

  // Locked helpers (mutex_ held).
  // Watches a folder and everything below it. With log_entries (a folder that appeared) the
  // folder and every entry found get CREATE lines and lose their digests (also those kept
  // under moved_from, the folder's name before a rename).
  void AddTree(const std::string& posix_root, bool log_entries,
               const std::string& moved_from = {});
  void RemoveTree(const std::string& posix_root);
  // Watches a listed folder, or, while it is missing, its nearest existing ancestor.
  void AttachRoot(const std::string& root, bool log_entries);
  void HandleEvent(const ChangeEvent& event);
  void ProcessFile(const std::string& posix, const VolumePath& v);
  void FlushPending(bool all);
  void LogLine(const VolumePath& v, const std::string& operation,
               const std::string& parameter = {});
  void LogControl(const char* word);
  void LostEvents();
  bool Excluded(const std::string& posix) const;
  void Remember(const char* name, const std::string& value);
  std::string Recall(const char* name) const;

  FilterDaemonOptions options_;
  std::unique_ptr<ChangeSource> own_source_;
  ChangeSource* source_ = nullptr;
  std::unique_ptr<platform::PipeListener> listener_;
  std::atomic<bool> stop_{false};
  std::thread serve_thread_;
  std::thread watch_thread_;
  bool running_ = false;

  mutable std::recursive_mutex mutex_;
  FilterLogWriter log_;
  BlockDigestStore digests_;
  std::set<std::string> roots_;          // listed folders
  std::set<std::string> missing_roots_;  // listed folders that do not exist now
  std::unordered_map<int, Watch> watches_;
  // Modified files not yet digested: path -> (where, ms of the first modification, or
  // kDigestAtBatchEnd once closed after writing).
  std::map<std::string, std::pair<VolumePath, int64_t>> pending_;
  uint32_t moved_cookie_ = 0;  // the last folder renamed away
  std::string moved_folder_;
  // Files a folder scan has just logged as created: the watch added before the scan may still
  // deliver their creation event, which must not log a second CREATE. Bounded; a rare duplicate
  // CREATE is harmless to the reader.
  std::set<std::string> announced_;
};

}  // namespace zarn::filter
