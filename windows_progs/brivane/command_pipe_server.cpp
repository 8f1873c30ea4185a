/*
 * Serves the command pipe: the pool accepts writers and calls Serve on each connection's thread
 * with the peer's uid. Serve hands every message it reads to ActOnCommand, which maps three frame
 * codes onto JobControl calls made with that uid.
 */
#include "brivane/command_pipe_server.h"

#include <utility>

#include "core/log.h"
#include "core/pipe_io.h"

namespace zarn {

void ActOnCommand(JobControl& jobs, const PipeMessageBase& message, uint32_t writer_uid) {
  // Messages of any other kind are dropped without a log line, as are unknown codes below.
  if (message.Kind() != PipeMessageKind::kGeneric) return;
  switch (message.FrameCode()) {
    case MSG_BACKUP_START:
      jobs.StartBackup(writer_uid);
      break;
    case MSG_BACKUP_STOP:
      jobs.StopBackup(writer_uid);
      break;
    case MSG_RESTORE_STOP:
      jobs.StopRestore(writer_uid);
      break;
    default:
      break;
  }
}

CommandPipeServer::CommandPipeServer(JobControl& jobs, PipeClientCheck admit)
    : jobs_(jobs),
      pool_({kCommandPipeName, "writers", kMaxWriters, PipeSeats::kPerUserBound, {},
             "Unable to create backup pipe: ", PipeSeats::kOwnPlacesBesideAStayingClient},
            std::move(admit),
            [this](platform::PipeConnection& writer, const platform::PeerCredentials& peer) {
              // The uid comes from the connection's peer credentials, never from the message
              // contents.
              Serve(writer, peer.uid);
            }) {}

// Stops the pool before the members go, so no writer thread is still running Serve against them.
CommandPipeServer::~CommandPipeServer() { Stop(); }

bool CommandPipeServer::Start() { return pool_.Start(); }

void CommandPipeServer::Stop() { pool_.Stop(); }

void CommandPipeServer::Serve(platform::PipeConnection& writer, uint32_t writer_uid) {
  std::unique_ptr<PipeMessageBase> message;
  // Reads until the writer disconnects or a read fails; each message is freed through
  // DeletePipeMessage once it has been acted on.
  while (ReadPipeMessage(&writer, &message)) {
    ActOnCommand(jobs_, *message, writer_uid);
    DeletePipeMessage(std::move(message));
  }
}

}  // namespace zarn
