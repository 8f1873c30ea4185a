// What the demonstration and the service checks do to a running engine, as the user programs
// would: set it up through the stores, start and follow jobs on its pipes, run its command-line
// client. The engine, the filter daemon and the reference server run under the same ZARN_ROOT,
// set up by zarninstall.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/pipe_message.h"
#include "core/restore_request_client.h"
#include "platform/named_pipe.h"

namespace zarn::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// printf to standard output, flushed at once (the report interleaves with other programs').
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool ReadFile(const fs::path& path, Bytes* out);
// Creates the parent folders.
bool WriteFile(const fs::path& path, const Bytes& bytes);
// Deterministic filler: the same seed gives the same bytes on every run.
Bytes PseudoRandom(size_t size, uint32_t seed);
// Empty when the path has no Windows form.
std::string WindowsForm(const fs::path& path);

// Writes every file of tree (relative path -> contents) below folder.
bool WriteTree(const fs::path& folder, const std::map<std::string, Bytes>& tree);

// The reader side of the status pipe. Refuses a server that is not root.
class StatusReader {
 public:
  // Connects, waiting for the pipe until deadline, and reads the snapshot every reader gets
  // first (into *snapshot when given). False when the pipe is not there in time, its server is
  // not root, or the first message is not a snapshot.
  bool Connect(Clock::time_point deadline, std::unique_ptr<StatePipeMessage>* snapshot = nullptr);
  // The next message; false at the deadline or when the engine has closed the pipe.
  bool Next(Clock::time_point deadline, std::unique_ptr<PipeMessageBase>* out);
  // The next generic notice (held in *out), skipping the other kinds; null where Next fails.
  const PipeMessage* NextNotice(Clock::time_point deadline, std::unique_ptr<PipeMessageBase>* out);

 private:
  std::unique_ptr<platform::PipeConnection> pipe_;
};

// Sends one command on the engine's command pipe, retrying for a few seconds while the pipe is
// not served yet (it comes up just after the status pipe).
bool SendEngineCommand(uint32_t code);

// Waits until the engine's change-log pass has folded every raw log the watcher has written so
// far (a pass deletes what it folded; it runs every 10 s and at the start of each backup). After
// a fresh install the watcher's first log says that it has just started, which makes the run
// that folds it send changed files whole; the demonstration and the checks let a pass take it
// first. False when the logs are still there at the deadline.
bool WaitForFilterLogPass(int timeout_s);
// Waits until the watcher's logs have stopped growing for two seconds: it digests a file a
// moment after it is closed, and logs what changed then.
void WaitForQuietFilterLog();

// A user's backup set of one folder (Windows form), chosen for backup or not.
struct FolderSet {
  std::string name;
  std::string folder_win;
  bool selected = false;
};
// One set per named folder below folder_win, named as the folder, none chosen yet.
std::vector<FolderSet> SetsOfFolders(const std::string& folder_win, const std::vector<std::string>& names);
// Replaces the backup sets and the folder selection with these sets, written the way the
// configuration program saves them. False (with a message) when the store refuses.
bool WriteBackupSets(const std::vector<FolderSet>& sets);

// A user's home as the configuration program meets it on a first start: files in Documents,
// Pictures, Music and Desktop below folder, and an empty Videos folder. No set is stored: the
// program offers its default sets and chooses those whose folders hold files.
bool WriteSampleHome(const fs::path& folder);

// Stores the account (enciphered), encryption type 0 and "configured", one selected backup set
// of the folder sample_win, as the configuration program does, and, run by root, the
// watched-folder list (which the engine otherwise writes before its first backup).
bool ConfigureEngine(const std::string& user, const std::string& password,
                     const std::string& sample_win);

// ConfigureEngine once the engine answers: status is connected first (waiting up to 60 s for the
// pipe), so that the engine's jobs can be followed on it afterwards. False, with a message, when
// either fails.
bool ConfigureEngineWhenUp(StatusReader& status, const std::string& user, const std::string& password,
                           const std::string& sample_win);

struct RunReport {
  bool started = false;
  bool ended = false;
  int32_t result = 0;
  int64_t to_back_up = 0;
  int64_t files_sent = 0;
  int64_t bytes_sent = 0;  // the sum of the send progress messages
  std::vector<std::string> uploaded;  // as the engine names them
};

struct FollowOptions {
  // A run that has not announced itself by then is not waited for the whole timeout.
  int start_within_s = 20;
  // The reader connected while the run was under way: its start notice will not come.
  bool joined_mid_run = false;
  // Sees every generic message before it is counted.
  std::function<void(const PipeMessage&)> on_message;
};

// Follows a backup on the status pipe until its end notice or the timeout.
RunReport FollowBackup(StatusReader& status, int timeout_s, const FollowOptions& options = {});

// Starts a backup on the command pipe and follows it.
RunReport RunBackup(StatusReader& status, int timeout_s);

void PrintRun(const char* label, const RunReport& r);

// One version of a file as the stored manifest lists it: what a restore request names.
struct StoredVersion {
  std::string manifest_path;
  int64_t size = 0;
  int64_t backup_time = 0;
  int64_t creation_time = 0;
  uint32_t attributes = 0;
};

// The oldest version of every file below folder_win, from the manifest the engine stored, by
// path relative to folder_win.
std::map<std::string, StoredVersion> FirstVersions(const std::string& folder_win);
// The same with the newest version of each.
std::map<std::string, StoredVersion> LatestVersions(const std::string& folder_win);
// Every version of a path the stored manifest holds, oldest first.
std::vector<StoredVersion> AllVersions(const std::string& manifest_path);
// How many versions the stored manifest holds for a path.
int64_t CountVersions(const std::string& manifest_path);
// A file's modification time (Unix seconds), -1 when it cannot be read.
int64_t ModifiedTime(const fs::path& path);

// Hands the engine one restore request on the restore pipe, as the shell extension does: each
// version goes to target_win plus its relative path, replacing a file there when overwrite is
// set. The request's id, or 0 when the engine did not take it (with how it answered in *answer,
// when given).
int64_t QueueRestore(const std::map<std::string, StoredVersion>& versions,
                     const std::string& target_win, bool overwrite = false,
                     RestoreRequestAnswer* answer = nullptr);

struct RestoreOutcome {
  bool ended = false;
  int64_t picked_up_ms = -1;  // from queuing to the engine's start notice
  int32_t result = 0;
  int64_t files = 0;
  int64_t bytes = 0;
};

// Follows the restore on the status pipe until its end notice, the first MSG_RESTORE_STOP that
// names restore_id, or names none (an engine of the previous release), each notice shown to
// on_message first, when given; then reads the request's rows.
RestoreOutcome WaitForRestore(StatusReader& status, int64_t restore_id, int timeout_s,
                              Clock::time_point queued,
                              const std::function<void(const PipeMessage&)>& on_message = {});
// The request's end as its row records it, waiting for it until deadline: ended and result.
bool ReadRestoreEnd(int64_t restore_id, Clock::time_point deadline, int32_t* result);

// Runs a program with arguments (no shell) and waits up to timeout_s for it to end. Its exit
// status, or -1 when it could not be started, did not end in time (it is then terminated) or
// ended by a signal.
int RunProgram(const std::vector<std::string>& argv, int timeout_s);

}  // namespace zarn::demo
