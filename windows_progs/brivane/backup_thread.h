// One backup run: scans when due, manifest synchronisation, the data key, folding the change
// watcher's log into the ChangeDatabase, the backup set and its description, the change
// computation, then preparation and sending on two worker threads; at the end the manifest and
// the history are stored, the log trimmed, the result reported and a client update looked for.
//
// Status messages of a run, in order: MSG_BACKUP_START, MSG_PHASE_SCANNING (scans due),
// MSG_PHASE_CONNECTING (more while the manifest is got anew), MSG_PHASE_BUILD_SET,
// MSG_PHASE_ANALYZING, MSG_PHASE_CHANGES, MSG_BACKUP_TOTAL, MSG_SEND_TOTAL_ADD, the workers'
// messages, MSG_COMMIT_START twice, MSG_BACKUP_STOP with the result, and an UpdatePipeMessage
// when an installer was downloaded.
//
// A run ends 0 only when it sent every change it knew of. When a filter-log pass reset the file
// states or found that the watcher missed changes, the run runs the scans the pass asked for
// before it computes changes, so that it finds those changes itself; when it cannot, it ends
// with an error code (RESULT_FILE_STATE_CORRUPT, FILTER_DB_FAILED). Files it leaves out are
// named in the log, counted in one line, and end it with RESULT_OPEN_FAILED.
//
// The run tests its stop request between steps (RESULT_CANCELLED) and passes it on to its
// workers. It never sends deletions from a selection that could not be read: a configuration
// that fails to load, or a backup set that comes back empty while the manifest holds live
// files, ends the run with RESULT_NOT_CONFIGURED before the file states are touched.
//
// Runs on the job's own thread (JobControl); nothing else calls into it. Not copyable.
#pragma once

#include <openssl/blowfish.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brivane/prepare_thread.h"
#include "brivane/sender_thread.h"
#include "brivane/manifest_sync.h"

namespace zarn {

class FilterLogManifest;
class Manifest;
class MessageQueue;
class ServerConnection;
struct RunState;
struct StoredManifestLayout;  // one run's data, on the run's stack

// What the run needs from the engine besides the databases and settings; each unset member
// uses the engine's own.
struct BackupRunServices {
  // One filter-log pass without taking the filter-log lock (the run holds it): 0 or a FILTER_*
  // code. Unset: no pass (0).
  std::function<int32_t(const FilterLogManifest* manifest)> update_filter_log;
  // The run's connection. Unset: ServerConnection::FromSettings().
  std::function<std::unique_ptr<ServerConnection>()> make_connection;
  // Account and machine for the manifest synchronisation. Unset: CurrentSyncAccount().
  std::optional<SyncAccount> account;
  // Passed on to the PrepareThread.
  PrepareThread::Environment prepare;
  // Whether the end of the run looks for a client update.
  bool check_update = true;
  // What the engine knows of the stored manifest row it last wrote, kept from run to run, so
  // that a store writes only what changed. Null: every store writes the whole row.
  StoredManifestLayout* stored_layout = nullptr;
};

class BackupThread {
 public:
  explicit BackupThread(MessageQueue& status, BackupRunServices services = {});
  ~BackupThread();
  BackupThread(const BackupThread&) = delete;
  BackupThread& operator=(const BackupThread&) = delete;

  // The whole run on the calling thread; the run's result.
  int32_t Run();

 private:
  // Steps up to the transfer; the run's result.
  int32_t RunSteps(RunState& run);
  // After the run's filter-log pass: the rebase and scans that passes asked for, so that the run
  // itself finds what the watcher's record lost. RESULT_FILE_STATE_CORRUPT when the file
  // states cannot be reset, RESULT_CANCELLED on a stop request, else RESULT_OK (with
  // run.unsure set when the scans could not be recorded).
  int32_t MakeUpForLostRecords(RunState& run);
  int32_t SettleEncryptionType();
  int32_t Transfer(RunState& run);
  // The end steps; the run's final result (a success whose records could not be stored is
  // RESULT_FILE_STATE_CORRUPT).
  int32_t EndSteps(RunState& run, int32_t result);
  void CheckForUpdate(int32_t result);
  void Push(uint32_t code);

  MessageQueue& status_;
  BackupRunServices services_;
  SyncAccount account_;
  std::unique_ptr<ServerConnection> connection_;
  int encryption_type_ = 2;
  std::unique_ptr<Manifest> manifest_;
  // The manifest was downloaded or created rather than loaded as stored.
  bool manifest_taken_anew_ = true;
  BF_KEY key_{};
};

// Deletes the installers "<Windows folder>\zarn-a_b_c_d.exe" of every version below latest
// (a in bits 0-15 ... d in bits 48-63) whose parts lie in 0 to 9.
void DeleteOldInstallers(uint64_t latest);

// The engine's backup job body (EngineComponents::run_backup).
void RunBackupJob(MessageQueue& status);

}  // namespace zarn
