// The change-recording filter: serves the device "\\.\ZarnFilter", watches the folders of the
// list it was told to load (and everything below them, folders created later included) and
// appends one raw-log line per change to the log it was told to use.
//
// Device requests (see core/filter_device.h), each client on its own thread (device_server.h):
// status (kFilterStatusWorking while the filter works; kFilterStatusLogWriteFailed after a log
// write failed; kFilterStatusListUnreadable while the list it was told to use cannot be read,
// so nothing is watched), a new log (from root only; the answer names the log written until
// then, empty when none), a list to load (root or group "zarn").
//
// Lines: CREATE when an entry appears (also for each entry found in a folder that appears),
// WRITE with the changed byte ranges when a file's content changes (4096-byte block digests;
// a file never digested is written whole once), TRUNCATE with old and new length when a file
// shrinks, RENAME naming the old path and CREATE the new one for a rename, DELETE.
// A STARTUP line marks the start of logging and a loss of events (the kernel dropped events, a
// folder could not be watched, a change's path is too long for a line, the list could not be
// read, the log reached its bound of max_log_bytes and drops lines until the next log, or the
// filter cannot tell what changed while it was stopped); events lost while the filter runs mark
// a log once, since the engine takes it as blind from the first mark on (loss_report.h keeps the
// warnings about them to a few a minute). SHUTDOWN marks an orderly stop. Across a restart the
// filter keeps the log and the list it was last given (filter_state.h), so an orderly restart
// leaves SHUTDOWN followed by STARTUP in one log.
//
// Changes while the filter is stopped: the digest records hold each file's facts (size, times,
// inode) when it was last digested. After a start, and for every folder a new list adds, the
// filter compares them with the files in the background: it logs WRITE and TRUNCATE for a file
// that differs, CREATE for one that was replaced, DELETE for one that is gone, and, after a
// start, CREATE for every entry born after the stop. A file it has no record of and that was
// not born after the stop may have changed unseen: the filter then logs one more STARTUP, which
// the engine reads as changes that may have been missed.
//
// Background digesting: the filter digests every watched file it has no record of, at a low
// priority and a limited rate, so that the first change to it is logged as the blocks that
// changed rather than the whole file. Such a baseline is made in place of the record only once
// every change event from before it was read has been handled, so it never hides a change.
// It picks up where it left off after a restart (files with records are skipped).
//
// After a start, a new log is taken only once that comparison is done (or after 20 s), so the
// engine's pass that follows folds what changed while the filter was stopped.
//
// A listed folder that is missing, or goes away, is watched for from its nearest existing
// ancestor and recorded from the moment it appears. Its going away is recorded like any other
// folder's: DELETE when removed, RENAME (its old path) when renamed.
//
// Paths in lines are (device, path on volume) from the volume map; entries whose volume is not a
// mapped fixed volume are not logged. The filter's own log and state folder are never logged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/filter_device.h"
#include "core/volume_map.h"
#include "platform/held_folders.h"
#include "zarnfilter/block_digests.h"
#include "zarnfilter/change_source.h"
#include "zarnfilter/device_server.h"
#include "zarnfilter/filter_log_writer.h"
#include "zarnfilter/filter_state.h"
#include "zarnfilter/loss_report.h"

namespace zarn::filter {

struct FilterDaemonOptions {
  std::string state_folder;  // POSIX; default <root>/var/lib/zarn/filter
  std::string device_path;   // POSIX socket; default platform::FilterDevicePath()
  // The change source to use instead of inotify (tests); not owned.
  ChangeSource* source = nullptr;
  // A modified file is digested after this long without events, or when closed after writing.
  int quiet_ms = 100;
  // Digesting of watched files without records; at most this many bytes read per second
  // (0: no limit).
  bool background_digests = true;
  int64_t digest_bytes_per_s = 32 * 1024 * 1024;
  DeviceServerLimits device_limits;
  // The most one raw log holds (FilterLogWriter).
  int64_t max_log_bytes = kMaxRawLogBytes;
};

FilterDaemonOptions DefaultFilterDaemonOptions();

class FilterDaemon {
 public:
  explicit FilterDaemon(FilterDaemonOptions options);
  ~FilterDaemon();  // Stop()
  FilterDaemon(const FilterDaemon&) = delete;
  FilterDaemon& operator=(const FilterDaemon&) = delete;

  // Restores the remembered log (writing STARTUP) and list, serves the device and starts
  // watching and the background work. False with *error when the device or the change source
  // cannot be set up.
  bool Start(std::string* error);
  // Orderly stop: joins the threads, writes SHUTDOWN, closes the log, remembers the time.
  // Idempotent.
  void Stop();

  // Serves one device request from a peer. Any thread.
  FilterReply Handle(const FilterRequest& request, const platform::PeerCredentials& peer);

  uint32_t Status() const;

  // True when the background work queued so far is done (the comparison after a start or a
  // new list, and the digesting of files without records). Any thread.
  bool BackgroundIdle() const;

 private:
  struct Watch {
    std::string posix;  // folder
    VolumePath volume;  // folder on its volume; empty device: not on a mapped fixed volume
    uint64_t device_id = 0;
    // Watched only to see a listed folder that is missing appear below it.
    bool ancestor = false;
  };
  // Comparison of the records below some listed folders with their files.
  struct CatchUp {
    std::set<std::string> roots;
    bool after_stop = false;  // also look for entries that appeared while the filter was stopped
  };
  struct Prepared {
    BlockDigestStore::Baseline baseline;
    uint64_t sequence = 0;
  };

  FilterReply SetLog(const FilterRequest& request, const platform::PeerCredentials& peer);
  FilterReply LoadList(const FilterRequest& request, const platform::PeerCredentials& peer);
  // False with *why when the file cannot be read or is not a whole list.
  bool ReadList(const std::string& posix_list, std::set<std::string>* folders, std::string* why);
  // Returns the listed folders that were not listed before.
  std::set<std::string> ApplyList(const std::set<std::string>& folders);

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
  // Forgets the files announced by scans numbered up to `upto` (the watch thread, once a wait
  // found no event pending).
  void ForgetAnnounced(uint64_t upto);
  void LostEvents();
  bool Excluded(const std::string& posix) const;
  // Makes the prepared baselines numbered up to `upto` records, unless their files have changes
  // still to be digested.
  void CommitBaselines(uint64_t upto);
  // Makes the records durable once the log is (watch thread, and Stop).
  void FlushDigests();

  // Background work (filter_daemon_background.cpp), on the digest thread unless noted.
  void QueueCatchUp(const std::set<std::string>& roots, bool after_stop);  // any thread
  void QueueBaseline(const std::string& posix);                            // any thread
  void DigestLoop();
  void RunCatchUp(const CatchUp& job);
  void CatchUpRecords(const CatchUp& job, int64_t* uncertain);
  void FindNewEntries(const CatchUp& job, int64_t* uncertain);
  // False when stopped or preempted before the root was done.
  bool DigestRoot(const std::string& root);
  void DigestFile(const std::string& posix);
  // Waits as the rate limit asks; false when the work should end now.
  bool Pace(int64_t bytes);
  bool ShouldYield() const;
  bool HasDigestWork() const;  // files or folders wait for baselines
  // Calls visit for every entry below root (not root itself), staying on the volumes the
  // filter logs, never following symbolic links and skipping the filter's own files. False when
  // visit returned false.
  bool WalkTree(const std::string& root,
                const std::function<bool(const std::string& posix, bool folder, bool regular)>&
                    visit);
  VolumePath VolumeOf(const std::string& posix) const;

  FilterDaemonOptions options_;
  // What every folder and file is reached through (listings, watches, digests, facts); its
  // folders are let go after every batch of events, so none is held for long.
  platform::HeldFolders walked_;
  FilterState state_;
  std::string data_folder_;  // where raw logs live (never digested)
  std::unique_ptr<ChangeSource> own_source_;
  ChangeSource* source_ = nullptr;
  std::unique_ptr<DeviceServer> device_;
  std::atomic<bool> stop_{false};
  std::thread watch_thread_;
  std::thread digest_thread_;
  bool running_ = false;
  std::atomic<bool> list_unreadable_{false};

  mutable std::recursive_mutex mutex_;
  FilterLogWriter log_;
  // The log has a lost-events mark since it was opened.
  bool log_marked_lost_ = false;
  LossReport losses_;
  BlockDigestStore digests_;
  std::optional<int64_t> stop_time_ns_;  // the orderly stop before this start
  std::set<std::string> roots_;          // listed folders
  std::set<std::string> missing_roots_;  // listed folders that do not exist now
  std::unordered_map<int, Watch> watches_;
  // Modified files not yet digested: path -> (where, ms of the first modification, or
  // kDigestAtBatchEnd once closed after writing).
  std::map<std::string, std::pair<VolumePath, int64_t>> pending_;
  uint32_t moved_cookie_ = 0;  // the last folder renamed away
  std::string moved_folder_;
  // Files a folder scan has just logged as created: the watch added before the scan may still
  // deliver their creation event, which must not log a second CREATE. Each is kept with the
  // number of its scan until the queue of events was found empty after that scan ended
  // (ForgetAnnounced): every event it could meet was handled by then. Kept longer, the files of
  // folders renamed in piled up to the bound (most are never touched again), and one hid the
  // CREATE of a new file under its name. Bounded as well, for a queue that never empties; a rare
  // duplicate CREATE is harmless to the reader.
  std::map<std::string, uint64_t> announced_;
  std::atomic<uint64_t> scans_done_{0};  // scans of AddTree finished (written under mutex_)

  // Background work, under work_mutex_ (taken after mutex_, never before it).
  mutable std::mutex work_mutex_;
  std::condition_variable work_changed_;
  std::deque<CatchUp> catch_ups_;
  std::set<std::string> digest_roots_;  // listed folders whose files still need records
  std::set<std::string> digest_files_;  // files that lost their record (created, renamed in)
  std::string taken_over_folder_;  // records of the per-file form, to be removed when idle
  std::deque<Prepared> prepared_;       // baselines waiting to be committed
  uint64_t prepared_sequence_ = 0;
  bool digest_busy_ = false;
  // The comparison after the start is not done yet (a log switch waits for it).
  bool start_catch_up_pending_ = false;
  int64_t pace_due_us_ = 0;  // digest thread only
};

}  // namespace zarn::filter
