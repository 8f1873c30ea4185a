/*
 * Keeps the dump path for GetCrashDumpPath and builds from it the report the platform crash
 * handler writes on a crash: the user notice, the log lines and the dump and log paths in POSIX
 * form.
 */
#include "core/crash_dump.h"

#include <mutex>

#include "core/install_paths.h"
#include "platform/crash_handler.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

std::mutex g_lock;
// It is heap-allocated and never deleted, so GetCrashDumpPath still works during static
// destruction.
std::string* g_dump_path = new std::string;  // process-wide, never destroyed

}  // namespace

std::string CrashNotice(const std::string& dump_path) {
  return std::string("Zarn Remote Backup has terminated unexpectedly.\nPlease send the file\n\n") + dump_path +
         "\n\nto " + kCrashReportAddress + " to help us improve the Zarn Backup experience.";
}

bool InstallCrashHandler(const std::string& dump_path) {
  {
    // The lock covers only the stored copy; the report below is built from the argument.
    std::lock_guard<std::mutex> guard(g_lock);
    *g_dump_path = dump_path;
  }
  platform::CrashReport report;
  // A path without a POSIX form becomes empty here and is still handed to the platform handler.
  report.dump_path = platform::ToPosixPath(dump_path).value_or(std::string());
  report.notice = CrashNotice(dump_path);
  report.log_path = platform::ToPosixPath(GetDataFilePath(1)).value_or(std::string());
  report.saved_text = "Error: Saved minidump file to " + dump_path;
  report.create_failed_text = "Error: Failed to create minidump file " + dump_path + ", error ";
  report.save_failed_text = "Error: Failed to save minidump file to " + dump_path + ", error ";
  return platform::InstallCrashHandler(report);
}

std::string GetCrashDumpPath() {
  std::lock_guard<std::mutex> guard(g_lock);
  return *g_dump_path;
}

bool WriteCrashDump(int signal_number) { return platform::WriteCrashDump(signal_number, nullptr); }

}  // namespace zarn
