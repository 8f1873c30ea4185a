// Commands to the engine from the extension's windows (Cancel's stop-restore), written on a worker
// of the module so that the GUI thread never waits for a pipe. Each command counts in
// ModuleLockCount until written. Any thread.
#pragma once

#include <cstdint>

namespace zarn {

// Queues a command with this code and no values for the engine's command pipe.
void SendEngineCommandInBackground(uint32_t code);
// Waits for the queued commands to be written (the module's detach).
void StopCommandSender();

}  // namespace zarn
