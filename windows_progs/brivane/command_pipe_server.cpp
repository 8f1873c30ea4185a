#include "brivane/command_pipe_server.h"

#include <utility>

#include "core/log.h"
#include "core/pipe_io.h"

namespace zarn {

void ActOnCommand(JobControl& jobs, const PipeMessageBase& message) {
  if (message.Kind() != PipeMessageKind::kGeneric) return;
  switch (message.FrameCode()) {
    case MSG_BACKUP_START:
      jobs.StartBackup();
      break;
    case MSG_BACKUP_STOP:
      jobs.StopBackup();
      break;
    case MSG_RESTORE_STOP:
      jobs.StopRestore();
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
            [this](platform::PipeConnection& writer, const platform::PeerCredentials&) {
              Serve(writer);
            }) {}

CommandPipeServer::~CommandPipeServer() { Stop(); }

bool CommandPipeServer::Start() { return pool_.Start(); }

void CommandPipeServer::Stop() { pool_.Stop(); }

void CommandPipeServer::Serve(platform::PipeConnection& writer) {
  std::unique_ptr<PipeMessageBase> message;
  while (ReadPipeMessage(&writer, &message)) {
    ActOnCommand(jobs_, *message);
    DeletePipeMessage(std::move(message));
  }
}

}  // namespace zarn
