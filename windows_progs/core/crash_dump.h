// Crash dumps of the programs. zarnbackup, zarnconf and zarnstat install the handler first
// thing, with the data folder (GetDataFilePath 7) followed by "\zarnbackup-1.6.4.6.dmp",
// "\zarnconf-1.6.4.6.dmp" or "\zarnstat-1.6.4.6.dmp"; zarnshell installs none.
//
// On a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) the dump file receives the notice for
// the user, the signal and a backtrace; "zarn.log" receives "Saved minidump file to %s", or
// "Failed to create minidump file %s, error %d" / "Failed to save minidump file to %s, error %d";
// then the process ends by the signal's default action. No window can be opened from a signal
// handler, so the notice that asks the user to send the file is written at the top of the dump
// and to standard error instead.
#pragma once

#include <string>

namespace zarn {

// Where the notice asks users to send the dump.
inline constexpr char kCrashReportAddress[] = "support@zarnbackup.example";

// Remembers the dump path (Windows-form) and installs the handler. The log file's path is
// taken from the registry now. False when the handler could not be installed. Main thread, at
// start-up (may be called again).
bool InstallCrashHandler(const std::string& dump_path);
// The remembered dump path; empty before InstallCrashHandler.
std::string GetCrashDumpPath();
// Writes the dump and the log line now, as the handler does, without ending the process.
// Async-signal-safe. True when the dump was written.
bool WriteCrashDump(int signal_number);
// The notice for the user about the dump at dump_path.
std::string CrashNotice(const std::string& dump_path);

}  // namespace zarn
