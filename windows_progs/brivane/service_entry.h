// The entry of zarnbackup: what the host process calls with the command line the service or the
// user gave. Empty (or one character): run as the service "ZarnBackup" under the service
// dispatcher. "/f...": run the engine in the foreground until SIGINT or SIGTERM. "/backup...",
// "/cancel...": ask the running engine, over the command pipe, to start a backup, or to stop the
// backup and then the restore. Prefixes are compared without regard to case ("/f" on two
// characters, the others on seven).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brivane/engine_components.h"
#include "core/pipe_message.h"

namespace zarn {

inline constexpr char kServiceName[] = "ZarnBackup";
inline constexpr char kCrashDumpName[] = "\\zarnbackup-1.6.4.6.dmp";

enum class EntryCommand { kDispatcher, kForeground, kBackup, kCancel, kUnknown };

// The command a command line asks for (null counts as empty).
EntryCommand ParseEntryCommandLine(const char* command_line);

// What the entry does for each command; replaced in tests.
struct EntryActions {
  std::function<void(const std::string& dump_path)> install_crash_handler;
  std::function<int()> run_dispatcher;   // its result is the entry's
  std::function<int()> run_foreground;   // likewise
  std::function<void(std::unique_ptr<PipeMessageBase>)> send_command;
};

// The entry: installs the crash handler (every time, first), then acts on the command. 0 for
// the commands (whether or not the engine got them; the log tells), -1 for an unknown one.
int RunEntry(const char* command_line, const EntryActions& actions);

// The actions of the shipped library: crash handler, service dispatcher, foreground engine and
// SendCommandMessage, running the engine with the components set by SetEngineComponents.
EntryActions DefaultEntryActions();

// The components ServiceMain and the foreground run give the engine (default:
// DefaultEngineComponents()). Set before the entry runs.
void SetEngineComponents(EngineComponents components);

// The service's main function, run by the dispatcher: registers ServiceControlHandler, reports
// start pending, brings the engine up and reports running; a start-up that fails is reported
// stopped (service-specific exit code 1). Returns after the engine has stopped.
void ServiceMain(int argc, char** argv);
// Stop: writes stop-backup and stop-restore to the command pipe, stops the engine (every thread
// joined) and reports stopped. Every control re-reports the status.
void ServiceControlHandler(uint32_t control);

// The engine in the foreground: start-up, then wait for SIGINT or SIGTERM, then StopWorkers.
// 0 after a stop, 1 when start-up failed.
int RunForeground();

// The instance handle DllMain was given (the library's own handle).
void SetModuleHandle(void* handle);
void* ModuleHandle();

}  // namespace zarn
