// Admission of the engine's jobs: one backup and one restore at a time.
//
// BackupSlot and RestoreSlot are counting semaphores with initial and maximum count 1, only ever
// taken without waiting: taken by StartBackup / StartPendingRestore, given back by the job's
// thread as the last thing it does. Stopping a job asks its thread to stop and joins it; a
// user's stop of the restore stops only the requests that user asked for.
//
// The commands come from any member of group "zarn" on the command pipe, named by the uid the
// kernel gives for the writer (the asker; 0 is root, as is the engine's own call). Their warnings
// are counted per user (CommandWarnings), so that repeating a command never floods the log.
//
// Every operation may be called from any thread (command listeners, the scheduler, the service
// control handler) at the same time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <vector>

#include "brivane/command_warnings.h"
#include "brivane/engine_components.h"
#include "brivane/restore_turns.h"
#include "brivane/scheduler_jobs.h"
#include "core/counted_log.h"
#include "core/message_queue.h"
#include "core/worker_thread.h"

namespace zarn {

class RestoreQueue;

class JobControl : public SchedulerJobs {
 public:
  // status is the engine's status queue; it must outlive this object.
  JobControl(MessageQueue& status, std::function<void(MessageQueue&)> run_backup,
             std::function<void(RestoreJob&, MessageQueue&)> run_restore);
  // Stops and joins whatever job still runs.
  ~JobControl() override;
  JobControl(const JobControl&) = delete;
  JobControl& operator=(const JobControl&) = delete;

  // Starts a backup run unless one runs ("Attempted to start backup while already running").
  void StartBackup() override { StartBackup(0); }
  void StartBackup(uint32_t asker);
  // Asks the running backup to stop and waits until its thread has ended; with none running
  // logs "Attempted to stop backup while not running".
  void StopBackup() { StopBackup(0); }
  void StopBackup(uint32_t asker);
  // The same for the restore, whoever asked for it ("Attempted to stop restore while not
  // running"): root's stop.
  void StopRestore();
  // The stop-restore of asker. Root's is StopRestore(). Any other user's stops only what that
  // user asked for, never another's request:
  // - its request running now: stopped alone (RESULT_CANCELLED, as a stopped restore ends),
  //   waiting until it has ended; the job goes on with the others' requests;
  // - its requests waiting (set aside between slices among them): each ends RESULT_CANCELLED
  //   unstarted at the next take, between two slices, with MSG_RESTORE_START and
  //   MSG_RESTORE_STOP as every request ended unstarted, so that no end notice of its comes in
  //   the midst of another's restore (readers would take that restore for ended).
  // A stop that finds none of asker's is ignored with the warning "Attempted to stop another
  // user's restore (user <uid>)", or "Attempted to stop restore while not running" when no
  // restore runs.
  void StopRestore(uint32_t asker);
  // Starts a pending restore request unless a restore runs, as the user who asked for it; which
  // one, RestoreTurns decides (requesters take turns). A request that did not come through the
  // restore pipe, whose rows no longer agree with what was asked, or that names a key file by
  // anything but a plain name is ended with RESULT_RESTORE_REFUSED instead (restore_intake.h). A
  // request whose data key cannot be had (or whose record cannot be read) is tried again
  // RestoreTurns::kStartRetryMs later while the others go on (a missing key logged once); after
  // RestoreTurns::kStartAttempts it is ended with RESULT_KEY_MISMATCH (RESULT_RESTORE_REFUSED).
  // A request ended unstarted gets MSG_RESTORE_START and MSG_RESTORE_STOP with its result on the
  // status queue, as one that ran. A user can have requests refused or left unstarted at will
  // (rows of its own in the shared database, requests naming a key that is not there): the
  // lines of those of anyone but root are counted per user and kind (CountedLog). Each call also
  // writes the counted lines that are due (the scheduler calls it twice a second).
  //
  // Requesters take turns in slices: a request runs until another requester's waits and its
  // slice is over (RestoreSlice), is set aside with what it carries (RestoreCarry), and the
  // next is taken at once on the same job, the slot still taken; the one set aside goes on at
  // its requester's next turn. A stop while a request is set aside ends it RESULT_CANCELLED.
  void StartPendingRestore() override;
  // Stops and joins both jobs (quietly when none runs).
  void StopAll();

  bool BackupRunning();
  bool RestoreRunning();

 private:
  struct Job {
    std::counting_semaphore<1> slot{1};
    std::mutex lock;  // orders the slot and the current thread together
    std::shared_ptr<WorkerThread> current;
    std::mutex join_lock;  // one stopper joins at a time
  };
  // Takes the slot and starts body on a new thread that gives the slot back at its end.
  // False when the slot is taken.
  bool Launch(Job& job, std::function<void()> body);
  // Returns true when a job was running (and has now ended).
  bool StopJob(Job& job);
  bool Running(Job& job);
  // The request to start now, with its data key; null when none can start. Ends or puts back
  // those that cannot. Called holding the restore slot.
  std::shared_ptr<RestoreJob> TakeRestore();
  bool TryStart(RestoreQueue& queue, RestoreJob& job);
  void EndUnstarted(RestoreQueue& queue, int64_t restore_id, int32_t result);
  // Ends the pending requests that their requesters stopped while they waited, and takes them
  // out of pending.
  void EndStopped(RestoreQueue& queue, std::vector<int64_t>& pending);
  // Makes a started request the running one, unless its requester stopped it meanwhile (then it
  // is ended and false returned).
  bool MakeRunning(RestoreQueue& queue, const std::shared_ptr<RestoreJob>& job);
  // No request runs any more.
  void LeaveRunning();
  // The restore job's body: runs the job's slices and those of the requests taken after it.
  void RunRestores(std::shared_ptr<RestoreJob> job);

  MessageQueue& status_;
  std::function<void(MessageQueue&)> run_backup_;
  std::function<void(RestoreJob&, MessageQueue&)> run_restore_;
  Job backup_;
  Job restore_;
  RestoreTurns turns_;  // used only while the restore slot is held
  // Requests set aside between their slices, with what they carry; used only while the restore
  // slot is held.
  std::map<int64_t, RestoreCarry> carried_;
  // What a user's stop acts on: the request running now (from its take to the end of its
  // slice) and the waiting requests whose requesters stopped them.
  std::mutex requests_lock_;
  std::condition_variable running_left_;
  std::shared_ptr<RestoreJob> running_;  // guarded by requests_lock_
  std::set<int64_t> stopped_;            // guarded by requests_lock_
  CommandWarnings warnings_;
  CountedLog request_log_;  // what taking a user's request logs
};

}  // namespace zarn
