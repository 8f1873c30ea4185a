// The command pipe ("\\.\pipe\zarnbackup"): programs and the engine's own entry ask for a backup
// to start or for a backup or restore to stop. The CommandPipeServer takes the writers as fast
// as they connect (PipeClientPool) and serves each on a thread of its own, acting on its
// commands in order until it disconnects:
//   MSG_BACKUP_START  JobControl::StartBackup
//   MSG_BACKUP_STOP   JobControl::StopBackup (waits until the run has ended)
//   MSG_RESTORE_STOP  JobControl::StopRestore: root's stops the restore running, another user's
//                     only the restores that user asked for (waits until its running one ended)
// Each command is the writer's, as the kernel names its user (SO_PEERCRED), never as it says.
// Other codes and other message kinds are ignored. Each writer has a thread: root always gets a
// place and every user two of its own (one for the writer its status program keeps, one for a
// program that writes for a moment); beyond that kMaxWriters places are shared
// (PipeClientLimit); a writer beyond them is closed at once with a warning line that counts the
// refusals (at most one a minute).
#pragma once

#include <cstdint>

#include "brivane/job_control.h"
#include "core/pipe_client_admission.h"
#include "core/pipe_client_pool.h"
#include "platform/named_pipe.h"

namespace zarn {

class CommandPipeServer {
 public:
  // Places shared beyond each user's own: every user's status program keeps one writer open, as
  // it keeps its status reader (StatusPipeServer::kMaxReaders); other programs write for a
  // moment.
  static constexpr int kMaxWriters = 64;

  // jobs must outlive the server.
  CommandPipeServer(JobControl& jobs, PipeClientCheck admit);
  // Stops and joins the server and its listeners.
  ~CommandPipeServer();
  CommandPipeServer(const CommandPipeServer&) = delete;
  CommandPipeServer& operator=(const CommandPipeServer&) = delete;

  bool Start();
  // Asks the server to stop and joins it; a writer's thread that is stopping a job waits for
  // the job.
  void Stop();
  JobControl& jobs() { return jobs_; }

 private:
  // Acts on the commands of one writer, of the user writer_uid, until it disconnects (its own
  // thread).
  void Serve(platform::PipeConnection& writer, uint32_t writer_uid);

  JobControl& jobs_;
  PipeClientPool pool_;
};

// Acts on one message read from the command pipe, written by the user writer_uid.
void ActOnCommand(JobControl& jobs, const PipeMessageBase& message, uint32_t writer_uid);

}  // namespace zarn
