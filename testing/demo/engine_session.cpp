/*
 * Drives a running engine from outside, the way its user programs do: it writes account settings
 * and backup sets into the configuration store, reads the status pipe through StatusReader, sends
 * commands and restore requests, and reads the stored manifest and the state database for results.
 * A session usually connects a StatusReader first, configures the engine, then starts or follows a
 * job. FollowBackup and WaitForRestore read from that same reader, so a message one of them has
 * taken is gone for a later call. Filter-log helpers track the watcher's raw logs by inode and
 * size, and RunProgram launches a client program under a timeout.
 */
#include "engine_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include "core/configuration_store.h"
#include "core/filter_list.h"
#include "core/install_paths.h"
#include "core/manifest.h"
#include "core/parameters.h"
#include "core/pipe_io.h"
#include "core/restore_request_client.h"
#include "core/sql_database.h"
#include "core/sql_exception.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "core/volume_map.h"
#include "platform/windows_path.h"

// The process environment, handed to posix_spawn in RunProgram so the child runs with the same
// variables as this process.
extern char** environ;

namespace zarn::demo {
namespace {

// Names only the job phases FollowBackup lists in its report; any other code gives null, so it can
// still be counted but is not listed.
const char* PhaseName(uint32_t code) {
  switch (code) {
    case MSG_BACKUP_START: return "started";
    case MSG_PHASE_SCANNING: return "scanning";
    case MSG_PHASE_CONNECTING: return "connecting";
    case MSG_PHASE_BUILD_SET: return "building set";
    case MSG_PHASE_ANALYZING: return "analysing";
    case MSG_PHASE_CHANGES: return "changes";
    case MSG_CHANGES_SENT: return "change list sent";
    case MSG_COMMIT_START: return "commit";
    default: return nullptr;
  }
}

}  // namespace

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// Reads the whole file in binary mode. Reaching the end sets only eof and fail, so only a bad
// stream counts as a failed read; a file that cannot be opened gives false with *out untouched.
bool ReadFile(const fs::path& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// create_directories without an error_code throws std::filesystem::filesystem_error on failure
// rather than returning; the stream truncates any existing file, and the result is whether the
// stream is still good after the write.
bool WriteFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A 32-bit xorshift generator with shifts 13, 17 and 5, keeping the low byte of each state. A seed
// of 0 never changes the state, so it gives all zero bytes.
Bytes PseudoRandom(size_t size, uint32_t seed) {
  Bytes bytes(size, '\0');
  uint32_t x = seed;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return bytes;
}

std::string WindowsForm(const fs::path& path) {
  std::optional<std::string> text = platform::ToWindowsPath(path.string());
  return text ? *text : std::string();
}

// Writes in map order, sorted by relative path, and stops at the first file that fails, leaving
// the files already written in place.
bool WriteTree(const fs::path& folder, const std::map<std::string, Bytes>& tree) {
  for (const auto& [relative, bytes] : tree) {
    if (!WriteFile(folder / relative, bytes)) {
      Say("Cannot write %s\n", (folder / relative).c_str());
      return false;
    }
  }
  return true;
}

bool StatusReader::Connect(Clock::time_point deadline,
                           std::unique_ptr<StatePipeMessage>* snapshot) {
  // Retries opening the pipe every 100 ms until the deadline, since the engine may not have
  // created it yet.
  while (Clock::now() < deadline) {
    pipe_ = platform::OpenPipe(kStatusPipeName);
    if (pipe_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!pipe_) return false;
  // Only a root peer is accepted; dropping the connection makes every later Next return false.
  if (!platform::PeerIsRoot(*pipe_)) {
    Say("  the status pipe is not served by root; refusing it\n");
    pipe_.reset();
    return false;
  }
  // The snapshot comes first; after it the reader gets everything the engine pushes.
  std::unique_ptr<PipeMessageBase> first;
  if (!Next(deadline, &first) || first->Kind() != PipeMessageKind::kState) return false;
  // Ownership of the snapshot passes to the caller; without a snapshot pointer the message is
  // freed when first goes out of scope.
  if (snapshot) snapshot->reset(static_cast<StatePipeMessage*>(first.release()));
  return true;
}

bool StatusReader::Next(Clock::time_point deadline, std::unique_ptr<PipeMessageBase>* out) {
  if (!pipe_) return false;
  // The callback lets ReadPipeMessage give up once the deadline has passed.
  return ReadPipeMessage(pipe_.get(), out, [deadline] { return Clock::now() >= deadline; });
}

const PipeMessage* StatusReader::NextNotice(Clock::time_point deadline,
                                            std::unique_ptr<PipeMessageBase>* out) {
  // Each skipped message is replaced in *out by the next one; the pointer returned lives in *out
  // and is valid only until *out is reused.
  while (Next(deadline, out)) {
    if ((*out)->Kind() == PipeMessageKind::kGeneric) {
      return static_cast<const PipeMessage*>(out->get());
    }
  }
  return nullptr;
}

bool SendEngineCommand(uint32_t code) {
  // 50 tries 100 ms apart give the command pipe about five seconds to appear; a new message is
  // built for each try.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (SendCommandMessage(std::make_unique<PipeMessage>(code))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Say("  the engine's command pipe cannot be opened\n");
  return false;
}

std::vector<FolderSet> SetsOfFolders(const std::string& folder_win, const std::vector<std::string>& names) {
  std::vector<FolderSet> sets;
  // For example folder_win X and name Music give the set Music on X\Music, not selected.
  for (const std::string& name : names) sets.push_back({name, folder_win + "\\" + name, false});
  return sets;
}

bool WriteBackupSets(const std::vector<FolderSet>& sets) {
  try {
    // Makes sure the tables exist before they are cleared; the deletes and inserts share one
    // transaction, so the sets are replaced as a whole or the commit is never reached.
    ConfigurationStore::CreateSchema(/*keep_complete=*/true);
    SqlDatabase db;
    db.Open(ConfigurationStore::FilePath());
    db.Begin();
    db.Execute("DELETE FROM sets");
    db.Execute("DELETE FROM fsitems");
    db.Execute("DELETE FROM rules");
    for (const FolderSet& each : sets) {
      SqlStatement set = db.Prepare("INSERT INTO sets(name,user,selected) VALUES(?,1,?)");
      set.Bind(1, each.name);
      set.Bind(2, each.selected ? 1 : 0);
      set.Execute();
      // The new set's row id ties its single included folder item to it.
      const int64_t set_id = db.GetLastRowId();
      SqlStatement folder = db.Prepare("INSERT INTO fsitems(set_id,include,folder) VALUES(?,1,?)");
      folder.Bind(1, set_id);
      folder.Bind(2, each.folder_win);
      folder.Execute();
    }
    db.Commit();
  } catch (const wxSQLite3Exception& e) {
    Say("  cannot write the configuration: %s\n", e.GetMessage().c_str());
    return false;
  }
  return true;
}

bool WriteSampleHome(const fs::path& folder) {
  std::error_code error;
  // create_directories returns false without an error when Videos already exists, so a repeated
  // run also counts as success.
  return WriteTree(folder, {{"Documents/notes.txt", "Call the plumber on Tuesday.\n"},
                            {"Documents/reports/quarterly.txt", PseudoRandom(40000, 3)},
                            {"Pictures/garden.jpg", PseudoRandom(200000, 4)},
                            {"Music/song.ogg", PseudoRandom(90000, 5)},
                            {"Desktop/todo.txt", "Water the plants.\n"}}) &&
         (fs::create_directories(folder / "Videos", error) || !error);
}

bool ConfigureEngine(const std::string& user, const std::string& password,
                     const std::string& sample_win) {
  // The account and encryption type 0 are stored first; a failure there stops before the engine is
  // marked configured.
  bool ok = SetAccountUserName(user) && SetAccountPassword(password) && SetEncryptionType(0);
  if (!ok) {
    Say("  cannot store the account parameters (are the installation keys there?)\n");
    return false;
  }
  SetConfigured(true);

  // One selected user set covering the sample tree; then loaded back to check what the engine
  // will see.
  if (!WriteBackupSets({{"Demo documents", sample_win, true}})) return false;
  ConfigurationStore store;
  // Reading the sets back through ConfigurationStore checks that exactly one set was stored and
  // that it includes sample_win.
  if (store.sets().sets.size() != 1 || !store.sets().sets[0].SetIncludesPath(sample_win)) {
    Say("  the configuration store does not read back the backup set\n");
    return false;
  }

  // The list lies in root's folder: run by a member, as the configuration program is, this leaves
  // it to the engine, which writes it before every backup.
  if (geteuid() != 0) return true;
  // Mount points are enumerated before the watched-folder list, which holds only sample_win, is
  // written.
  EnumerateMountPoints();
  if (!WriteFilterList({sample_win})) {
    Say("  the filter daemon did not take the watched-folder list\n");
    return false;
  }
  return true;
}

bool ConfigureEngineWhenUp(StatusReader& status, const std::string& user, const std::string& password,
                           const std::string& sample_win) {
  if (!status.Connect(Clock::now() + std::chrono::seconds(60))) {
    Say("The engine's status pipe did not answer.\n");
    return false;
  }
  return ConfigureEngine(user, password, sample_win);
}

namespace {

// The watcher's raw logs, by inode (a pass may create a log again under a name it deleted),
// with their sizes.
std::map<uint64_t, uint64_t> FilterLogs() {
  // value_or leaves the folder empty when the data path has no POSIX form; the iterator then fails
  // into ec and the map stays empty.
  const std::string folder =
      platform::ToPosixPath(GetDataFilePath(7)).value_or(std::string());
  std::map<uint64_t, uint64_t> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    struct stat st {};
    // rfind at position 0 is a prefix test: only names starting with filter_raw.log count, and
    // entries that stat cannot read are skipped.
    if (entry.path().filename().string().rfind("filter_raw.log", 0) == 0 &&
        stat(entry.path().c_str(), &st) == 0)
      found[st.st_ino] = static_cast<uint64_t>(st.st_size);
  }
  return found;
}

}  // namespace

void WaitForQuietFilterLog() {
  auto log_bytes = [] {
    uint64_t total = 0;
    for (const auto& [inode, size] : FilterLogs()) total += size;
    return total;
  };
  uint64_t last = log_bytes();
  // Samples every 500 ms and needs four unchanged totals in a row, which is two quiet seconds; any
  // change resets the count, and there is no deadline.
  for (int quiet = 0; quiet < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t now = log_bytes();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

bool WaitForFilterLogPass(int timeout_s) {
  // Only the logs present at the start matter: the wait ends once none of their inodes remains,
  // whatever new logs appear meanwhile. With no logs at the start it returns true at once.
  const std::map<uint64_t, uint64_t> before = FilterLogs();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < deadline) {
    const std::map<uint64_t, uint64_t> now = FilterLogs();
    if (std::none_of(before.begin(), before.end(), [&](const auto& log) { return now.count(log.first); }))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Say("  the engine's change-log pass did not come within %d s\n", timeout_s);
  return false;
}

RunReport FollowBackup(StatusReader& status, int timeout_s, const FollowOptions& options) {
  RunReport report;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
  // A run must announce itself within start_within_s of entry, for example 20 s of a 300 s
  // timeout; after MSG_BACKUP_START, or when joined mid-run, each read may wait until the full
  // deadline.
  const Clock::time_point start_deadline =
      std::min(deadline, Clock::now() + std::chrono::seconds(options.start_within_s));
  std::string phases;
  std::unique_ptr<PipeMessageBase> message;
  while (status.Next(report.started || options.joined_mid_run ? deadline : start_deadline,
                     &message)) {
    // State snapshots and other kinds are skipped; only generic notices reach on_message and the
    // counters.
    if (message->Kind() != PipeMessageKind::kGeneric) continue;
    const auto& m = static_cast<const PipeMessage&>(*message);
    if (options.on_message) options.on_message(m);
    if (const char* name = PhaseName(m.code)) {
      // A phase is appended unless it is already the last one listed, so repeats in a row
      // collapse: scanning, scanning, connecting, scanning is listed as scanning, connecting,
      // scanning.
      if (phases.empty() || phases.rfind(name) != phases.size() - std::string(name).size())
        phases += phases.empty() ? name : std::string(", ") + name;
    }
    switch (m.code) {
      case MSG_BACKUP_START: report.started = true; break;
      case MSG_BACKUP_TOTAL: report.to_back_up = m.amount; break;
      case MSG_SEND_FILE: report.uploaded.push_back(m.text); break;
      case MSG_SEND_FILE_DONE: ++report.files_sent; break;
      case MSG_SEND_PROGRESS: report.bytes_sent += m.amount; break;
      // The end notice returns at once with the engine's result; leaving the loop instead means
      // the deadline passed or the pipe closed, and ended stays false.
      case MSG_BACKUP_STOP:
        report.ended = true;
        report.result = m.result;
        Say("  phases: %s, ended\n", phases.c_str());
        return report;
      default: break;
    }
  }
  Say("  phases seen: %s\n", phases.empty() ? "(none)" : phases.c_str());
  return report;
}

RunReport RunBackup(StatusReader& status, int timeout_s) {
  // When the command cannot be sent, the report is the empty one, with started and ended false.
  if (!SendEngineCommand(MSG_BACKUP_START)) return RunReport();
  return FollowBackup(status, timeout_s);
}

void PrintRun(const char* label, const RunReport& r) {
  if (!r.ended) {
    Say("  %s: no end notice from the engine within the time allowed\n", label);
    return;
  }
  // A result of 0 is marked OK.
  Say("  %s: result %" PRId32 "%s, %" PRId64 " bytes to back up, %" PRId64
      " files uploaded, %" PRId64 " bytes sent (fragments)\n",
      label, r.result, r.result == 0 ? " (OK)" : "", r.to_back_up, r.files_sent, r.bytes_sent);
  std::string names;
  for (const std::string& name : r.uploaded) names += (names.empty() ? "" : ", ") + name;
  if (!names.empty()) Say("    uploaded: %s\n", names.c_str());
}

namespace {

std::map<std::string, StoredVersion> StoredVersions(const std::string& folder_win, bool newest) {
  std::map<std::string, StoredVersion> out;
  // The manifest is loaded and parsed afresh on each call; when it cannot be parsed the map is
  // empty.
  std::unique_ptr<Manifest> manifest = ParseManifest(LoadManifestText());
  if (!manifest) return out;
  // The trailing backslash keeps a sibling such as X\Docs2 from matching the folder X\Docs; files
  // with no version are skipped.
  const std::string prefix = folder_win + "\\";
  manifest->ForEachFile([&](const ManifestFile& file) {
    const std::string path(file.GetPath());
    if (path.compare(0, prefix.size(), prefix) != 0 || file.GetVersions().empty()) return;
    // front() and back() give the oldest and the newest version, as the manifest lists them oldest
    // first.
    const FileVersion& v = newest ? file.GetVersions().back() : file.GetVersions().front();
    out[path.substr(prefix.size())] = {path, v.GetSize(), v.GetBackupTime(), v.GetCreationTime(),
                                       v.GetAttributes()};
  });
  return out;
}

}  // namespace

std::map<std::string, StoredVersion> FirstVersions(const std::string& folder_win) {
  return StoredVersions(folder_win, false);
}

std::map<std::string, StoredVersion> LatestVersions(const std::string& folder_win) {
  return StoredVersions(folder_win, true);
}

std::vector<StoredVersion> AllVersions(const std::string& manifest_path) {
  std::vector<StoredVersion> out;
  std::unique_ptr<Manifest> manifest = ParseManifest(LoadManifestText());
  // A manifest that cannot be parsed and a path the manifest lacks both give an empty list.
  const ManifestFile* file = manifest ? manifest->FindFile(manifest_path) : nullptr;
  if (file == nullptr) return out;
  for (const FileVersion& v : file->GetVersions()) {
    out.push_back({manifest_path, v.GetSize(), v.GetBackupTime(), v.GetCreationTime(),
                   v.GetAttributes()});
  }
  return out;
}

int64_t CountVersions(const std::string& manifest_path) {
  // Loads and parses the manifest once per call, through AllVersions.
  return static_cast<int64_t>(AllVersions(manifest_path).size());
}

int64_t ModifiedTime(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : -1;
}

int64_t QueueRestore(const std::map<std::string, StoredVersion>& versions,
                     const std::string& target_win, bool overwrite, RestoreRequestAnswer* answer) {
  RestoreRequest request;
  for (const auto& [relative, v] : versions) {
    std::string target = target_win + "\\" + relative;
    // Only the part after target_win has slashes turned into backslashes: target_win T and
    // relative reports/quarterly.txt give T\reports\quarterly.txt, while target_win stays as
    // given.
    std::replace(target.begin() + static_cast<std::ptrdiff_t>(target_win.size()), target.end(),
                 '/', '\\');
    request.items.emplace_back(v.manifest_path, target, v.size, overwrite, v.creation_time,
                               v.backup_time, v.attributes);
  }
  int64_t restore_id = 0;
  const RestoreRequestAnswer answered = AskForRestore(request, &restore_id);
  // *answer receives the engine's answer even on a refusal, so the caller can tell why 0 came
  // back.
  if (answer) *answer = answered;
  if (answered != RestoreRequestAnswer::kTaken) {
    Say("  the engine did not take the restore request\n");
    return 0;
  }
  return restore_id;
}

bool ReadRestoreEnd(int64_t restore_id, Clock::time_point deadline, int32_t* result) {
  // Reopens the state database on each poll and reads at least once, even when the deadline has
  // already passed; a store error ends the wait at once with false.
  for (;;) {
    try {
      SqlDatabase db;
      db.Open(StateDatabasePath());
      SqlStatement query =
          db.Prepare("SELECT end_time IS NOT NULL, result FROM restores WHERE restore_id=?");
      query.Bind(1, restore_id);
      SqlResultSet row = query.Query();
      // A missing row, or a row with no end time yet, means the restore has not finished.
      if (row.Next() && row.GetInt(0) != 0) {
        *result = row.GetInt(1);
        return true;
      }
    } catch (const wxSQLite3Exception& e) {
      Say("  cannot read the restore request back: %s\n", e.GetMessage().c_str());
      return false;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

RestoreOutcome WaitForRestore(StatusReader& status, int64_t restore_id, int timeout_s,
                              Clock::time_point queued,
                              const std::function<void(const PipeMessage&)>& on_message) {
  RestoreOutcome outcome;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
  std::unique_ptr<PipeMessageBase> message;
  while (const PipeMessage* m = status.NextNotice(deadline, &message)) {
    if (on_message) on_message(*m);
    // Notices of other requests (one refused earlier, another's slices) are not this one's. An
    // engine of the previous release names none (0): its notices are of the one restore it runs.
    if ((m->code == MSG_RESTORE_START || m->code == MSG_RESTORE_STOP) && m->amount != 0 &&
        m->amount != restore_id)
      continue;
    // Only the first accepted start notice sets picked_up_ms, measured from queued rather than
    // from the start of this call.
    if (m->code == MSG_RESTORE_START && outcome.picked_up_ms < 0) {
      outcome.picked_up_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queued).count();
    }
    // The id filter above covers start and stop notices only; file and byte notices are counted as
    // they come.
    if (m->code == MSG_RESTORE_FILE_DONE) ++outcome.files;
    if (m->code == MSG_RESTORE_PROGRESS) outcome.bytes += m->amount;
    // Passing Clock::now() as the deadline makes ReadRestoreEnd read the row once; the loop also
    // reaches that read when the deadline passes or the pipe closes without a stop notice.
    if (m->code == MSG_RESTORE_STOP) break;
  }
  // The end notice comes after the row is written.
  outcome.ended = ReadRestoreEnd(restore_id, Clock::now(), &outcome.result);
  return outcome;
}

int RunProgram(const std::vector<std::string>& argv, int timeout_s) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  // A size below 2 means argv was empty. posix_spawn takes args[0] as the path itself, with no
  // PATH search.
  if (args.size() < 2 || posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    Say("  cannot run %s\n", argv.empty() ? "(nothing)" : argv[0].c_str());
    return -1;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  pid_t done = 0;
  // Polls every 10 ms with WNOHANG so the deadline can be enforced instead of blocking.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    Say("  %s did not end within %d s\n", argv[0].c_str(), timeout_s);
    // A late child gets SIGTERM and is then waited for, blocking, so it is reaped before
    // returning.
    kill(child, SIGTERM);
    waitpid(child, &status, 0);
    return -1;
  }
  // A waitpid error or an end by a signal also gives -1.
  return done == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zarn::demo
