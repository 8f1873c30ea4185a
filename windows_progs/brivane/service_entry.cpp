/*
 * Starts the program from its command line. Without a usable argument it hands control to the
 * service dispatcher. "/f" runs the engine in the foreground until a termination signal. "/backup"
 * and "/cancel" only send pipe messages to the running engine. Under the dispatcher, ServiceMain
 * registers ServiceControlHandler, reports start-pending, and lets RunBackupServiceApp report
 * running through its callback. Both then share the status record under g_status_lock. Components
 * set with SetEngineComponents are copied when the engine starts, so they must be set before then.
 */
#include "brivane/service_entry.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "brivane/backup_service_app.h"
#include "core/crash_dump.h"
#include "core/install_paths.h"
#include "core/pipe_io.h"
#include "platform/service_control.h"

namespace zarn {
namespace {

constexpr uint32_t kStartWaitHintMs = 30000;
constexpr uint32_t kErrorServiceSpecific = 1066;

// Atomic, so a handle stored on one thread can be read from any other.
std::atomic<void*> g_module_handle{nullptr};

std::mutex g_components_lock;
EngineComponents* g_components = nullptr;

// Returns a copy taken under the lock, so a later SetEngineComponents never changes an engine that
// is already running.
EngineComponents CurrentComponents() {
  std::lock_guard<std::mutex> guard(g_components_lock);
  return g_components ? *g_components : DefaultEngineComponents();
}

// The status record shared by ServiceMain and the control handler.
std::mutex g_status_lock;
platform::ServiceStatus g_status;

// Every report rewrites the whole record. The check point stays 0, and the 30-second wait hint is
// sent only while start is pending. A non-zero service-specific code also sets the Win32 exit code
// to kErrorServiceSpecific.
void SetAndReport(platform::ServiceState state, uint32_t controls_accepted,
                  uint32_t service_specific_exit_code = 0) {
  std::lock_guard<std::mutex> guard(g_status_lock);
  g_status.service_type = 0x30;
  g_status.current_state = state;
  g_status.controls_accepted = controls_accepted;
  g_status.win32_exit_code = service_specific_exit_code ? kErrorServiceSpecific : 0;
  g_status.service_specific_exit_code = service_specific_exit_code;
  g_status.check_point = 0;
  g_status.wait_hint = state == platform::ServiceState::kStartPending ? kStartWaitHintMs : 0;
  platform::ReportServiceStatus(g_status);
}

bool StartsWith(const char* text, size_t text_length, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return text_length >= length && strncasecmp(text, prefix, length) == 0;
}

}  // namespace

// Prefixes are compared case-insensitively, in this order, so "/foo" also selects foreground and
// "/BACKUPNOW" selects backup. A null line or one shorter than two bytes, "/" included, selects
// the dispatcher.
EntryCommand ParseEntryCommandLine(const char* command_line) {
  const char* text = command_line ? command_line : "";
  const size_t length = std::strlen(text);
  if (length < 2) return EntryCommand::kDispatcher;
  if (StartsWith(text, length, "/f")) return EntryCommand::kForeground;
  if (StartsWith(text, length, "/backup")) return EntryCommand::kBackup;
  if (StartsWith(text, length, "/cancel")) return EntryCommand::kCancel;
  return EntryCommand::kUnknown;
}

int RunEntry(const char* command_line, const EntryActions& actions) {
  // The crash handler is installed before any command, including the commands that only send a
  // message.
  actions.install_crash_handler(GetDataFilePath(7) + kCrashDumpName);
  switch (ParseEntryCommandLine(command_line)) {
    case EntryCommand::kDispatcher:
      return actions.run_dispatcher();
    case EntryCommand::kForeground:
      return actions.run_foreground();
    case EntryCommand::kBackup:
      actions.send_command(std::make_unique<PipeMessage>(MSG_BACKUP_START));
      return 0;
    // Cancel stops both a running backup and a running restore.
    case EntryCommand::kCancel:
      actions.send_command(std::make_unique<PipeMessage>(MSG_BACKUP_STOP));
      actions.send_command(std::make_unique<PipeMessage>(MSG_RESTORE_STOP));
      return 0;
    case EntryCommand::kUnknown:
      break;
  }
  return -1;
}

EntryActions DefaultEntryActions() {
  EntryActions actions;
  actions.install_crash_handler = [](const std::string& dump_path) {
    InstallCrashHandler(dump_path);
  };
  actions.run_dispatcher = [] { return platform::RunServiceDispatcher(kServiceName, ServiceMain); };
  actions.run_foreground = RunForeground;
  actions.send_command = [](std::unique_ptr<PipeMessageBase> message) {
    SendCommandMessage(std::move(message));
  };
  return actions;
}

// Replaces any earlier set of components, freeing the old one under the lock.
void SetEngineComponents(EngineComponents components) {
  std::lock_guard<std::mutex> guard(g_components_lock);
  delete g_components;
  g_components = new EngineComponents(std::move(components));
}

void ServiceMain(int, char**) {
  if (!platform::RegisterServiceControlHandler(kServiceName, ServiceControlHandler)) return;
  // Stop is accepted only once the engine runs: a stop in the middle of start-up would race it.
  SetAndReport(platform::ServiceState::kStartPending, 0);
  // The callback runs only once the engine is up, and only then is stop accepted.
  const int result = RunBackupServiceApp(CurrentComponents(), [] {
    SetAndReport(platform::ServiceState::kRunning, platform::kServiceAcceptStop);
  });
  // A zero result reports nothing here. A failure reports stopped with service-specific code 1.
  if (result != 0) SetAndReport(platform::ServiceState::kStopped, 0, 1);
}

void ServiceControlHandler(uint32_t control) {
  if (control == platform::kServiceControlStop) {
    SendCommandMessage(std::make_unique<PipeMessage>(MSG_BACKUP_STOP));
    SendCommandMessage(std::make_unique<PipeMessage>(MSG_RESTORE_STOP));
    if (BackupServiceApp* app = TheBackupServiceApp()) app->StopWorkers();
    SetAndReport(platform::ServiceState::kStopped, 0);
    return;
  }
  // Any control other than stop just repeats the last reported status.
  std::lock_guard<std::mutex> guard(g_status_lock);
  platform::ReportServiceStatus(g_status);
}

int RunForeground() {
  platform::BlockTerminationSignals();
  BackupServiceApp app(CurrentComponents());
  // If start-up fails, this returns 1 at once without waiting for a signal or stopping workers.
  if (!app.OnInit()) return 1;
  platform::WaitForTerminationSignal(-1);
  app.StopWorkers();
  return 0;
}

void SetModuleHandle(void* handle) { g_module_handle = handle; }
void* ModuleHandle() { return g_module_handle; }

}  // namespace zarn
