// The pieces the engine application composes: the long-lived workers, the job bodies and the
// start-up steps. Each is a hook so that the application, the pipe servers and job control can
// be run (and tested) with any of them replaced; DefaultEngineComponents() gives the ones the
// shipped engine uses.
//
// Bodies of long-lived workers and jobs run on threads the engine owns; they end when
// ThreadShouldStop() turns true (testing it at least every 500 ms), never by being killed.
#pragma once

#include <openssl/blowfish.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "brivane/restore_thread.h"
#include "core/message_queue.h"
#include "core/pipe_message.h"
#include "core/restore_item.h"
#include "core/restore_request.h"
#include "platform/named_pipe.h"
#include "platform/user_identity.h"

namespace zarn {

class JobControl;

// One slice of a restore request, with the data key chosen for it and the user who asked. Job
// control fills in the request, when to yield to others and what an earlier slice carried; the
// body sets paused (the request is not ended) and carry (for its next slice). Job control sets
// stop when this request alone is to stop (its requester asked): the body sees it through
// ThreadShouldStop as it sees the job's own stop.
struct RestoreJob {
  RestoreItemArray items;
  int64_t restore_id = 0;
  std::string machine_id;
  BF_KEY key{};
  std::optional<platform::UserIdentity> requester;  // none: root
  RestoreSlice slice;
  RestoreCarry carry;
  bool paused = false;
  std::atomic<bool> stop{false};
};

struct EngineComponents {
  // Start-up steps, in the order the application runs them.
  std::function<bool(int threshold)> open_log_file;
  std::function<bool()> init_network;          // sockets and the process-wide SSL context
  std::function<bool()> open_state_database;   // false stops the start-up
  std::function<void()> enumerate_mount_points;
  std::function<void()> clean_prepared_files;  // leftover fragments in the private temp folder

  // Long-lived workers.
  std::function<void()> filter_log_updater;
  std::function<void(JobControl&)> scheduler;  // may call StartBackup and StartPendingRestore

  // Job bodies, each run on its own thread by JobControl.
  std::function<void(MessageQueue& status)> run_backup;
  std::function<void(RestoreJob& job, MessageQueue& status)> run_restore;
  // Answers one login request for the user who sent it (the login pipe server runs them one at
  // a time).
  std::function<void(const LoginPipeMessage& request, uint32_t requester_uid)> serve_login;
  // Takes in a restore request from the restore pipe (AcceptRestoreRequest): a result code and
  // the request's restore id.
  std::function<int32_t(const RestoreRequest& request, uint32_t requester_uid,
                        int64_t* restore_id)>
      accept_restore_request;

  // Whether a pipe client may be served.
  std::function<bool(platform::PipeConnection&)> admit_pipe_client;
};

// Waits until the calling worker is asked to stop: the body of a worker that has nothing to do.
void IdleUntilStopped();

// The shipped engine's components: InitNetwork, EnumerateMountPoints, CleanPreparedFiles, the
// filter-log updater over the watcher device, the SchedulerThread, the BackupThread (with its
// own filter-log pass), the RestoreThread, the login worker and AcceptRestoreRequest.
EngineComponents DefaultEngineComponents();

// Fills every empty hook of components from DefaultEngineComponents().
EngineComponents WithDefaults(EngineComponents components);

}  // namespace zarn
