// Crash dumps. When the process receives SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT, a handler
// running on an alternate stack writes a dump file (the notice, the signal, the faulting address
// and a backtrace), appends one outcome line to the log file, writes the notice to standard
// error, and re-raises the signal with its default action, so the process still ends as it
// would have (with a core file where the system keeps them).
//
// Everything the handler needs is prepared at install time (texts, paths, the unwinder loaded
// by a first backtrace), so that in the handler only async-signal-safe calls are made: open,
// fstat, stat, unlink, write, close, clock_gettime, backtrace_symbols_fd and raise. No lock, no
// allocation. Both files lie in the data folder, which members may write: neither is ever
// opened through a link or a file a member made (see shared_file_open.h).
#pragma once

#include <string>

namespace zarn::platform {

struct CrashReport {
  std::string dump_path;  // POSIX path of the dump file (made anew, mode 0640)
  std::string notice;     // the text for the user: first in the dump, and on standard error
  // POSIX path of the log file (made with mode 0660 when missing; an existing one must be the
  // process's own or carry its folder's group, with a single link) that gets one line about
  // the outcome; empty for none. The line has the log's own form: a local time stamp
  // "%d%b%Y %H:%M:%S", ": ", the text.
  std::string log_path;
  std::string saved_text;          // the line's text when the dump was written
  std::string create_failed_text;  // when it could not be created; the error number is appended
  std::string save_failed_text;    // when writing it failed; the error number is appended
};

// Installs the handlers for the five signals and an alternate signal stack for the calling
// thread (other threads' crashes are handled on their own stacks). May be called again to
// replace the report; the main thread calls it at start-up. False when a handler could not be
// installed.
bool InstallCrashHandler(const CrashReport& report);

// Writes the dump and the log line for a signal now, without ending the process; what the
// handler does before it re-raises. Async-signal-safe. False when nothing is installed or the
// dump could not be written.
bool WriteCrashDump(int signal_number, const void* fault_address);

}  // namespace zarn::platform
