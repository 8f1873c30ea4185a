/*
 * Tests the service program's entry point. ParseEntryCommandLine chooses a command from the
 * leading letters of the command line. RunEntry installs a crash handler first and then carries
 * out just that one command through callbacks supplied in EntryActions. RecordingActions provides
 * callbacks that count runs and record the frame codes of sent messages, so the tests can see
 * which actions happened and in what order.
 */
#include "brivane/service_entry.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn {
namespace {

struct EntryCase {
  const char* command_line;
  EntryCommand command;
};

// A null, empty or slash-less line, or "/" alone, runs the dispatcher. "/f" in any case runs in
// the foreground, whatever follows it, which includes "/fbackup". "/backup" and "/cancel" must be
// complete in any case, but text may follow them. Shorter forms, "-f" and a leading space are all
// unknown.
TEST(ServiceEntryTest, CommandLineSelectsTheCommandByItsPrefix) {
  const EntryCase cases[] = {
      {nullptr, EntryCommand::kDispatcher},     {"", EntryCommand::kDispatcher},
      {"x", EntryCommand::kDispatcher},         {"/", EntryCommand::kDispatcher},
      {"/f", EntryCommand::kForeground},        {"/F", EntryCommand::kForeground},
      {"/foreground", EntryCommand::kForeground}, {"/fbackup", EntryCommand::kForeground},
      {"/backup", EntryCommand::kBackup},       {"/BACKUP", EntryCommand::kBackup},
      {"/backupnow", EntryCommand::kBackup},    {"/cancel", EntryCommand::kCancel},
      {"/CancelAll", EntryCommand::kCancel},    {"/backu", EntryCommand::kUnknown},
      {"/cance", EntryCommand::kUnknown},       {"/b", EntryCommand::kUnknown},
      {"-f", EntryCommand::kUnknown},           {" /f", EntryCommand::kUnknown},
  };
  for (const EntryCase& c : cases) {
    EXPECT_EQ(ParseEntryCommandLine(c.command_line), c.command)
        << (c.command_line ? c.command_line : "(null)");
  }
}

// The callbacks capture this, so the recorder must outlive any EntryActions it hands out.
class RecordingActions {
 public:
  EntryActions actions() {
    EntryActions a;
    a.install_crash_handler = [this](const std::string& path) { dump_paths.push_back(path); };
    a.run_dispatcher = [this] {
      ++dispatcher_runs;
      // The two callbacks return different values, so the test can see that RunEntry passes the
      // chosen callback's result through unchanged.
      return 1063;
    };
    a.run_foreground = [this] {
      ++foreground_runs;
      return 7;
    };
    a.send_command = [this](std::unique_ptr<PipeMessageBase> message) {
      // Only each message's frame code is kept, in the order sent.
      sent.push_back(message->FrameCode());
    };
    return a;
  }
  std::vector<std::string> dump_paths;
  int dispatcher_runs = 0;
  int foreground_runs = 0;
  std::vector<uint32_t> sent;
};

// The backup command sends one start message and returns 0. Cancel sends a backup stop and then a
// restore stop, and also returns 0. An unknown switch returns -1 and runs nothing.
TEST(ServiceEntryTest, EachCommandDoesItsOneThingAfterTheCrashHandler) {
  struct Case {
    const char* command_line;
    int result;
    int dispatcher_runs;
    int foreground_runs;
    std::vector<uint32_t> sent;
  };
  const Case cases[] = {
      {"", 1063, 1, 0, {}},
      {"/fast", 7, 0, 1, {}},
      {"/backupX", 0, 0, 0, {MSG_BACKUP_START}},
      {"/cancel", 0, 0, 0, {MSG_BACKUP_STOP, MSG_RESTORE_STOP}},
      {"/help", -1, 0, 0, {}},
  };
  for (const Case& c : cases) {
    RecordingActions recorder;
    EXPECT_EQ(RunEntry(c.command_line, recorder.actions()), c.result) << c.command_line;
    // The crash handler is installed exactly once for every command, the unknown one included.
    ASSERT_EQ(recorder.dump_paths.size(), 1u) << c.command_line;
    EXPECT_TRUE(recorder.dump_paths[0].ends_with("\\zarnbackup-1.6.4.6.dmp"));
    EXPECT_EQ(recorder.dispatcher_runs, c.dispatcher_runs) << c.command_line;
    EXPECT_EQ(recorder.foreground_runs, c.foreground_runs) << c.command_line;
    EXPECT_EQ(recorder.sent, c.sent) << c.command_line;
  }
}

}  // namespace
}  // namespace zarn
