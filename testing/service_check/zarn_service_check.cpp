// zarn_service_check: checks the engine as a service from the outside, the way the user programs
// and a user at the command line meet it. One check per run:
//
//   zarn_service_check CHECK --zarnsvc PATH --user NAME --sample DIR [options]  < password
//
//   backup     "zarnsvc /backup" starts a run; a reader connected from the start sees the start
//              notice, progress and the end notice with result 0; a reader that connects in the
//              middle gets a snapshot of the run and then the rest, which add up to the same.
//   cancel     "zarnsvc /cancel" stops a run (held in its upload by a paused throttle); the end
//              notice carries the cancelled result.
//   login      plays the configuration program: serves the config pipe, sends login requests on
//              the login pipe and checks the answers (--quota KB --encryption N of the account;
//              a wrong password gives the server's refusal).
//   scheduled  a daily schedule at the minute --scheduled-at (Unix seconds on the engine's clock,
//              which runs --clock-offset seconds ahead of ours): the run starts in that minute,
//              not before.
//   stop       the engine as a real service (started through the service manager): stopping it
//              during a run cancels the run, the end notice still reaches the reader, and the
//              host process ends. With --engine-pid the same for the foreground engine of that
//              process id, stopped by SIGTERM.
//   restore_cut            two backups of a changed file, then a restore of the newer version
//              that the server cuts off in the middle of the file (--script FILE: the reference
//              server's failure script): the retry brings back the newer version, with its time.
//   restore_during_backup  a backup runs from start to end while a restore (slowed by the
//              failure script) writes its file: the restore still ends whole.
//   member_restore         a member of group zarn (--member NAME, a user the driver becomes for
//              the member's part) asks for a restore: into a folder of root's it is refused and
//              nothing is made there; into the member's own folder the files come back as the
//              member's, with the modes they were backed up with; rows the member writes
//              straight into the state database are refused; a root-only file (mode 0600) is
//              refused when asked for, even into the member's own folder, and nothing is made.
//   restore_stuck_ahead    requests that cannot progress (a key file name leading elsewhere, a
//              key file that is not there, thousands of files the server never had) queued ahead
//              of a good one: the good one is done within 15 s, and each of them ends with its
//              error.
//   restore_record_damaged the engine's restore record is damaged while one restore runs and
//              another waits: the running one ends whole, the waiting one (its record lost) is
//              refused at once, and a request made after the damage is taken and carried out.
//   restore_killed         the engine (--engine-pid) is killed (SIGKILL) in the middle of a
//              restore and started again: the restore resumes and every file is there once.
//   member_pipes  a member of group zarn (--member NAME) holds the login and restore pipes
//              with silent, trickling and flooding clients while root logs in and asks for a
//              restore: each is answered within 15 s, and the member's own config pipe gets
//              nothing of root's; the engine, stopped, finds the member's file, link and live
//              sockets at its pipe names (in a pipe folder opened to the group as an earlier
//              version left it) and, started, serves all four as root within 15 s; the member
//              can make no entry there any more. The engine runs as a service the check starts.
//   emptied_cache  after a first run the scan cache loses every row (its scans marked done)
//              and a file is added: the next run deletes nothing on the server that is still on
//              disk (the server's own manifest is read), and ends with 0.
//   full_temp  the engine's private temporary folder is full (or unusable, see the script):
//              nothing can be prepared, and the end notice, the history row and the log say
//              that files failed instead of 0.
//   sparse_file  the engine's private temporary folder is a tmpfs of 64 MiB and the set holds a
//              sparse file of 1 GiB: it is left out before anything of it is written (the
//              folder keeps its reserve free), named and counted in the log; the run ends with
//              RESULT_OPEN_FAILED and the other files are backed up.
//   lost_mark  a file made under a path too long for a raw-log line (the filter marks its log
//              as having lost changes): the next run ends with 0 with the file on the server.
//   device_flood  files are made, then a member (--member NAME) floods the filter's device with
//              connect-and-close from four processes while a run goes on: the run ends with 0
//              with every file on the server, or with an error code; the next has them all.
//   rename_flood  a member (--member NAME) renames a file under such a path back and forth for
//              ZARN_FLOOD_SECONDS (60): root's logs and outputs grow by less than 1 MB, and the
//              next backup takes at most 5 s more than one before (bench/rename_flood.sh).
//   leaving_readers  3000 status readers connect, take the snapshot and leave while the engine
//              is idle: the engine (--engine-pid) keeps no thread or descriptor of them, and
//              still serves a reader and a backup afterwards.
//   filter_stopped  changes made while the filter daemon is stopped (the one of --filter-pid,
//              stopped by SIGTERM and started again from --zarnfilter) are backed up by the next
//              run: a block changed in place as a patch, a file grown, one deleted, one created.
//   torn_log   a stray byte in the filter's raw log (a torn write) between two changes: both
//              changed files are backed up by the next run.
//   first_edit a 300-byte edit of a 2 MiB file right after the first backup goes as a patch of
//              its changed blocks, not of every block.
//   every_name files whose names a Windows-form path cannot hold (a colon, a tab, a backslash,
//              a newline, bytes that are not UTF-8, a name of 255 bytes, a private-use
//              character, a trailing space, a folder whose name is not UTF-8) are backed up,
//              changed and sent as patches, then restored in place (their first versions) and
//              into another folder (their newest), each with its exact name and content.
//   deep_tree  files below folders past PATH_MAX, made there and moved there, are backed up and
//              restored: see deep_tree_check.h.
//   inflated_manifest  the stored manifest is replaced (as a member can) by a row of a few
//              megabytes that inflates to 6 GiB under the server's own hash: the file manager's
//              load gives it up at once, and the next run takes the server's manifest and ends
//              with 0, with every file still on the server and a new one backed up.
//   damaged_config  4 KiB of the configuration file garbled where the set's folders lie (the
//              file still opens): the next run goes on with the last good copy and ends with 0,
//              nothing deleted; files created 1.5 s before that run and before the one after it
//              are backed up by it.
//   member_reads  two members of group zarn (--member, --other-member) and root: see
//              member_reads_check.h.
//   restore_turns  a measurement (bench/restore_turns_bench.sh): root's one-file restore while
//              a member's (--member) 6,000-file request runs; see restore_turns_check.h.
//   connect_floods, connect_floods_all  members (--flooder, four) connect and close as fast as
//              they can while root and another member (--member) make their requests: see
//              connect_floods_check.h.
//   bad_frames  a measurement (bench/bad_frames_bench.sh): a member's bad requests on the pipes
//              and the filter device (--member, --filter-output): see bad_frames_check.h.
//   planted_links  after a first run a member of group zarn (--member NAME) plants links to a
//              file of root's under every free name the engine and the filter open in the shared
//              folders (log rotations, raw logs, journals, dump, copies) and cannot remove or
//              rename root's files there; the next run backs up a change and ends with 0, the
//              file of root's is untouched and unread, and no link is left where one was.
//
// The reference server, zarninstall and the filter daemon must be set up under the same
// ZARN_ROOT; for every check but "stop" without --engine-pid the engine (zarnsvc /f) must run
// too. Exit status 0 when
// the check passed; each failed expectation is printed.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cinttypes>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brivane/temp_folder_room.h"
#include "core/configuration_store.h"
#include "core/date_text.h"
#include "core/filter_device.h"
#include "core/log.h"
#include "core/machine_id.h"
#include "core/manifest.h"
#include "core/parameters.h"
#include "core/pipe_io.h"
#include "core/restore_request_client.h"
#include "core/result_codes.h"
#include "core/scan_cache.h"
#include "core/sql_database.h"
#include "core/sql_exception.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "core/text_helpers.h"
#include "engine_session.h"
#include "bad_frames_check.h"
#include "connect_floods_check.h"
#include "deep_tree_check.h"
#include "member_reads_check.h"
#include "restore_turns_check.h"
#include "platform/file_system.h"
#include "service_check_support.h"
#include "platform/named_pipe.h"
#include "platform/service_control.h"
#include "platform/system_root.h"
#include "server/manifest_store.h"
#include "support/garbled_page.h"
#include "support/inflation_bomb.h"
#include "zarnfilter/digest_database.h"

namespace {

using namespace zarn::demo;
using namespace zarn::service_check;
using zarn::PipeMessage;

constexpr char kServiceName[] = "ZarnBackup";
// Bits per second for the checks that follow a whole run: slow enough that a reader can join
// in the middle of the upload, fast enough to end in a few seconds.
constexpr char kSlowThrottle[] = "0:86400:400000";
constexpr char kPausedThrottle[] = "0:86400:0";
constexpr char kNoThrottle[] = "0:86400:-1";

// The sample tree: one file big enough for several progress messages at kSlowThrottle.
std::map<std::string, Bytes> SampleTree() {
  return {{"data/measurements.bin", PseudoRandom(96 * 1024, 20261213)},
          {"notes.txt", "Call the plumber on Tuesday.\n"}};
}

// Sample tree, account, backup set and throttle, with a reader connected first so that it sees
// the whole of the next run. Its snapshot is returned in *snapshot.
bool SetUp(const Options& o, const char* throttle, StatusReader* status,
           std::unique_ptr<zarn::StatePipeMessage>* snapshot = nullptr,
           const std::map<std::string, Bytes>& tree = SampleTree()) {
  const std::string sample_win = WindowsForm(o.sample);
  if (!Expect(!sample_win.empty(), "the sample folder %s has no Windows form", o.sample.c_str()))
    return false;
  if (!WriteTree(o.sample, tree)) return false;
  if (!Expect(status->Connect(After(o.timeout_s), snapshot), "the status pipe did not answer"))
    return false;
  if (!ConfigureEngine(o.user, o.password, sample_win)) return false;
  zarn::SetThrottleSchedule(throttle);
  return true;
}

// The run most recently written to the history: start time and result.
bool LastHistoryRun(int64_t* start, int32_t* result) {
  try {
    zarn::SqlDatabase db;
    db.Open(zarn::StateDatabasePath());
    zarn::SqlStatement query =
        db.Prepare("SELECT start_date, result FROM history ORDER BY backup_id DESC LIMIT 1");
    zarn::SqlResultSet row = query.Query();
    if (!row.Next()) return false;
    *start = row.GetInt64(0);
    *result = row.GetInt(1);
    return true;
  } catch (const zarn::wxSQLite3Exception& e) {
    Say("  cannot read the history: %s\n", e.GetMessage().c_str());
    return false;
  }
}

// ---- backup ----

int CheckBackup(const Options& o) {
  StatusReader first;
  std::unique_ptr<zarn::StatePipeMessage> idle;
  if (!SetUp(o, kSlowThrottle, &first, &idle)) return 1;
  Expect(idle->phase == zarn::MSG_BACKUP_STOP && idle->send_total == 0 && idle->sent == 0,
         "an idle engine's snapshot has phase %" PRIu32 ", %" PRId64 " of %" PRId64 " sent",
         idle->phase, idle->sent, idle->send_total);

  const int command = RunProgram({o.zarnsvc, "/backup"}, o.timeout_s);
  Expect(command == 0, "zarnsvc /backup ended with %d", command);

  // The second reader joins once the upload has reported progress, and follows on its own
  // thread so that neither reader falls behind.
  StatusReader late;
  std::unique_ptr<zarn::StatePipeMessage> snapshot;
  RunReport late_report;
  std::thread late_follower;
  bool seen_start_first = false;
  int64_t progress_messages = 0;
  FollowOptions follow;
  follow.on_message = [&](const PipeMessage& m) {
    if (m.code == zarn::MSG_BACKUP_START) seen_start_first = progress_messages == 0;
    if (m.code != zarn::MSG_SEND_PROGRESS || progress_messages++ != 0) return;
    if (!Expect(late.Connect(After(o.timeout_s), &snapshot), "the late reader got no snapshot"))
      return;
    late_follower = std::thread([&] {
      FollowOptions mid_run;
      mid_run.joined_mid_run = true;
      late_report = FollowBackup(late, o.timeout_s, mid_run);
    });
  };
  const RunReport report = FollowBackup(first, o.timeout_s, follow);
  if (late_follower.joinable()) late_follower.join();
  PrintRun("backup", report);

  Expect(report.started && seen_start_first, "no start notice before the run's progress");
  Expect(report.ended && report.result == zarn::RESULT_OK, "the run ended with %" PRId32,
         report.result);
  Expect(progress_messages >= 2 && report.bytes_sent >= report.to_back_up,
         "%" PRId64 " progress messages, %" PRId64 " bytes sent of %" PRId64, progress_messages,
         report.bytes_sent, report.to_back_up);
  if (snapshot) {
    Say("  late reader: snapshot phase %" PRIu32 ", %" PRId64 " of %" PRId64
        " bytes sent; then %" PRId64 " bytes more\n",
        snapshot->phase, snapshot->sent, snapshot->send_total, late_report.bytes_sent);
    Expect(snapshot->phase == zarn::MSG_BACKUP_TOTAL && snapshot->sent > 0 &&
               snapshot->sent <= snapshot->send_total,
           "the late reader's snapshot does not show the upload under way");
    Expect(!late_report.started && late_report.ended && late_report.result == report.result,
           "the late reader did not get the run's end notice alone");
    Expect(snapshot->sent + late_report.bytes_sent == report.bytes_sent,
           "snapshot and stream give %" PRId64 " bytes sent, the whole stream %" PRId64,
           snapshot->sent + late_report.bytes_sent, report.bytes_sent);
  }
  return Failures() == 0 ? 0 : 1;
}

// ---- cancel ----

int CheckCancel(const Options& o) {
  StatusReader status;
  if (!SetUp(o, kPausedThrottle, &status)) return 1;
  const int start = RunProgram({o.zarnsvc, "/backup"}, o.timeout_s);
  Expect(start == 0, "zarnsvc /backup ended with %d", start);

  int cancel = 1;
  bool cancelled = false;
  FollowOptions follow;
  follow.on_message = [&](const PipeMessage& m) {
    if (m.code != zarn::MSG_SEND_FILE || cancelled) return;
    cancelled = true;  // the upload has begun and waits for the throttle
    cancel = RunProgram({o.zarnsvc, "/cancel"}, o.timeout_s);
  };
  const RunReport report = FollowBackup(status, o.timeout_s, follow);
  PrintRun("backup", report);
  Expect(cancelled, "the run never reached its upload");
  Expect(cancel == 0, "zarnsvc /cancel ended with %d", cancel);
  Expect(report.ended && report.result == zarn::RESULT_CANCELLED,
         "the end notice carries %" PRId32 ", not the cancelled result", report.result);
  int64_t started = 0;
  int32_t result = 0;
  const bool recorded = LastHistoryRun(&started, &result);
  Expect(recorded && result == zarn::RESULT_CANCELLED,
         "the history records %" PRId32 " for the run", result);
  return Failures() == 0 ? 0 : 1;
}

// ---- emptied_cache ----

// The server's own manifest of this machine (its data folder lies in the sandbox).
std::unique_ptr<zarn::Manifest> ServerManifest(const Options& o) {
  const fs::path folder = fs::path(zarn::platform::SystemRoot()) / "server/data/accounts" /
                          zarn::Sha1Hex(o.user) / "machines" / zarn::GetMachineId();
  std::optional<zarn::refserver::ServerManifest> held =
      zarn::refserver::ManifestStore().Load(folder.string());
  if (!held) return nullptr;
  return zarn::ParseManifest(held->Write());
}

int CheckEmptiedCache(const Options& o) {
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status)) return 1;
  const RunReport first = RunBackup(status, o.timeout_s);
  PrintRun("first backup", first);
  if (!Expect(first.ended && first.result == zarn::RESULT_OK, "the first run ended with %" PRId32,
              first.result))
    return 1;

  try {
    zarn::SqlDatabase db;
    db.Open(zarn::ScanCache::FilePath());
    db.Execute("DELETE FROM set_contents");
    db.Execute("DELETE FROM fs_contents");
  } catch (const zarn::wxSQLite3Exception& e) {
    Expect(false, "cannot empty the scan cache: %s", e.GetMessage().c_str());
    return 1;
  }
  // Lost after the last scans: nothing tells the engine that the cache is not to be trusted.
  zarn::SetSetScanPending(false);
  zarn::SetFsScanPending(false);
  Say("  scan cache emptied, both scans marked done\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // versions are stamped in seconds
  if (!WriteFile(o.sample / "added.txt", "added after the cache was lost\n")) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the filter logs the write

  const RunReport second = RunBackup(status, o.timeout_s);
  PrintRun("second backup", second);
  Expect(second.ended && second.result == zarn::RESULT_OK, "the second run ended with %" PRId32,
         second.result);
  std::unique_ptr<zarn::Manifest> manifest = ServerManifest(o);
  if (!Expect(manifest != nullptr, "the server holds no readable manifest")) return 1;
  for (const auto& [relative, content] : SampleTree()) {
    const std::string path = WindowsForm(o.sample / relative);
    Expect(manifest->HasFile(path, 0), "%s is no longer live on the server", relative.c_str());
  }
  Expect(manifest->HasFile(WindowsForm(o.sample / "added.txt"), 0),
         "the file added after the loss was not backed up");
  return Failures() == 0 ? 0 : 1;
}

// ---- full_temp ----

int CheckFullTemp(const Options& o) {
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status)) return 1;
  const RunReport report = RunBackup(status, o.timeout_s);
  PrintRun("backup", report);
  Expect(report.ended && report.result == zarn::RESULT_OPEN_FAILED,
         "the end notice carries %" PRId32 ", not the failed result %" PRId32, report.result,
         zarn::RESULT_OPEN_FAILED);
  int64_t started = 0;
  int32_t result = 0;
  const bool recorded = LastHistoryRun(&started, &result);
  Expect(recorded && result == zarn::RESULT_OPEN_FAILED, "the history records %" PRId32 " for the run",
         result);
  Expect(LogContains("Failed to prepare file for backup"),
         "the log does not say which files could not be prepared");
  return Failures() == 0 ? 0 : 1;
}

// ---- leaving_readers ----

size_t CountEntries(const fs::path& folder) {
  size_t n = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

int CheckLeavingReaders(const Options& o) {
  if (!Expect(o.engine_pid > 0, "no --engine-pid")) return 1;
  const fs::path proc = "/proc/" + std::to_string(o.engine_pid);
  const auto threads = [&] { return CountEntries(proc / "task"); };
  const auto descriptors = [&] { return CountEntries(proc / "fd"); };
  {
    StatusReader first;  // the engine is up and idle
    if (!Expect(first.Connect(After(o.timeout_s)), "the status pipe did not answer")) return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t threads_before = threads();
  const size_t descriptors_before = descriptors();
  constexpr int kReaders = 3000;
  constexpr int kAtOnce = 8;  // well below the engine's bound on connected readers
  std::atomic<int> connected{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kAtOnce; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kReaders / kAtOnce; ++i) {
        StatusReader reader;
        if (reader.Connect(After(o.timeout_s))) ++connected;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  Expect(connected == kReaders, "%d of %d readers got their snapshot", connected.load(), kReaders);
  // Noticed at once; a little slack for what the idle engine itself opens now and then.
  const Clock::time_point deadline = After(10);
  while ((threads() > threads_before + 2 || descriptors() > descriptors_before + 4) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Say("  engine: %zu threads and %zu descriptors before, %zu and %zu after %d readers\n",
      threads_before, descriptors_before, threads(), descriptors(), kReaders);
  Expect(threads() <= threads_before + 2, "the engine kept %zu threads of the leaving readers",
         threads() - threads_before);
  Expect(descriptors() <= descriptors_before + 4,
         "the engine kept %zu descriptors of the leaving readers",
         descriptors() - descriptors_before);

  // Still serving: a reader follows a whole backup.
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status)) return 1;
  const RunReport report = RunBackup(status, o.timeout_s);
  PrintRun("backup", report);
  Expect(report.ended && report.result == zarn::RESULT_OK, "the backup after the readers ended "
         "with %" PRId32, report.result);
  return Failures() == 0 ? 0 : 1;
}

// ---- login ----

std::unique_ptr<zarn::LoginResultPipeMessage> Login(const Options& o,
                                                    zarn::platform::PipeListener& config,
                                                    const std::string& password) {
  // The request carries a password: only an engine running as root may have it.
  std::unique_ptr<zarn::platform::PipeConnection> login;
  const Clock::time_point deadline = After(o.timeout_s);
  while (!(login = zarn::platform::OpenPipe(zarn::kLoginPipeName)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!Expect(login != nullptr, "the login pipe is not served")) return nullptr;
  if (!Expect(zarn::platform::PeerIsRoot(*login), "the login pipe's server is not root"))
    return nullptr;
  std::unique_ptr<zarn::PipeMessageBase> request =
      std::make_unique<zarn::LoginPipeMessage>(o.user, password, zarn::GetMachineId());
  if (!Expect(zarn::WritePipeMessage(login.get(), request), "the login request was not taken"))
    return nullptr;

  // The answer comes as a client of our config pipe; it is acted on only when it is the engine.
  auto expired = [deadline] { return Clock::now() >= deadline; };
  std::unique_ptr<zarn::platform::PipeConnection> answer = config.Accept(expired);
  if (!Expect(answer != nullptr, "no answer on the config pipe")) return nullptr;
  if (!Expect(zarn::platform::PeerIsRoot(*answer), "the config pipe's client is not root"))
    return nullptr;
  std::unique_ptr<zarn::PipeMessageBase> message;
  if (!Expect(zarn::ReadPipeMessage(answer.get(), &message, expired) &&
                  message->Kind() == zarn::PipeMessageKind::kLoginResult,
              "the config pipe did not carry a login result"))
    return nullptr;
  return std::unique_ptr<zarn::LoginResultPipeMessage>(
      static_cast<zarn::LoginResultPipeMessage*>(message.release()));
}

int CheckLogin(const Options& o) {
  int error = 0;
  std::unique_ptr<zarn::platform::PipeListener> config =
      zarn::platform::PipeListener::Create(zarn::kConfigPipeName, &error);
  if (!Expect(config != nullptr, "cannot serve the config pipe (error %d)", error)) return 1;

  struct Case {
    const char* what;
    std::string password;
    zarn::LoginResultPipeMessage expected;
  };
  const Case cases[] = {
      {"right password", o.password,
       {zarn::RESULT_OK, o.quota, 0, static_cast<uint32_t>(o.encryption)}},
      {"wrong password", o.password + "x", {zarn::SERVER_BAD_PASSWORD, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<zarn::LoginResultPipeMessage> got = Login(o, *config, c.password);
    if (!got) continue;
    Say("  %s: result %" PRId32 ", quota %" PRId64 " KB, used %" PRId64
        " KB, encryption type %" PRIu32 "\n",
        c.what, got->result, got->quota, got->used, got->encryption_type);
    Expect(got->result == c.expected.result && got->quota == c.expected.quota &&
               got->used == c.expected.used &&
               got->encryption_type == c.expected.encryption_type,
           "%s: expected result %" PRId32 ", quota %" PRId64 ", used %" PRId64
           ", encryption type %" PRIu32,
           c.what, c.expected.result, c.expected.quota, c.expected.used,
           c.expected.encryption_type);
  }
  return Failures() == 0 ? 0 : 1;
}

// ---- scheduled ----

int CheckScheduled(const Options& o) {
  StatusReader status;
  if (!SetUp(o, kSlowThrottle, &status)) return 1;
  const int64_t due = o.scheduled_at;  // on the engine's clock, a whole minute
  time_t due_time = static_cast<time_t>(due);
  struct tm local = {};
  localtime_r(&due_time, &local);
  zarn::SetSchedulingAutomatic(false);
  zarn::SetScheduledInterval(1);
  zarn::SetScheduledTime(zarn::TimeOfDay{local.tm_hour, local.tm_min, 0});
  // Yesterday's run, a few seconds after its minute, as the engine would have stamped it.
  zarn::SetLastScheduledBackup(due - 86400 + 17);
  auto engine_now = [&] { return static_cast<int64_t>(std::time(nullptr)) + o.clock_offset; };
  Say("  scheduled daily at %02d:%02d on the engine's clock, %" PRId64 " s from now\n",
      local.tm_hour, local.tm_min, due - engine_now());

  int64_t started_at = 0;
  FollowOptions follow;
  // The engine decides every 20 s and not at all in its first 20 s: the start may come up to a
  // minute after the due time.
  follow.start_within_s = static_cast<int>(due - engine_now()) + 90;
  follow.on_message = [&](const PipeMessage& m) {
    if (m.code == zarn::MSG_BACKUP_START && started_at == 0) started_at = engine_now();
  };
  const RunReport report = FollowBackup(status, follow.start_within_s + o.timeout_s, follow);
  PrintRun("scheduled backup", report);
  if (!Expect(report.started, "no scheduled run started")) return 1;
  Say("  start notice %" PRId64 " s after the due minute began\n", started_at - due);
  Expect(started_at >= due, "the run started %" PRId64 " s before its minute", due - started_at);
  Expect(report.ended && report.result == zarn::RESULT_OK, "the run ended with %" PRId32,
         report.result);
  const int64_t stamp = zarn::GetLastScheduledBackup();
  Expect(stamp >= due && stamp < due + 60, "the last scheduled backup is stamped %" PRId64
         " s from the due minute", stamp - due);
  int64_t history_start = 0;
  int32_t result = 0;
  const bool recorded = LastHistoryRun(&history_start, &result);
  Expect(recorded && history_start >= due && history_start < due + 60,
         "the history has the run starting %" PRId64 " s from the due minute",
         history_start - due);
  Expect(LogContains("Starting a scheduled ("), "the engine did not log the scheduled start");
  return Failures() == 0 ? 0 : 1;
}

// ---- stop ----

// The engine as a service started through the service manager.
bool StartEngineService(const Options& o) {
  return Expect(zarn::platform::RegisterService(kServiceName, o.zarnsvc,
                                                zarn::platform::ServiceStartType::kDemand,
                                                "Zarn Remote Backup"),
                "cannot register the service") &&
         Expect(zarn::platform::StartService(kServiceName, o.timeout_s * 1000) ==
                    zarn::platform::kServiceErrorNone,
                "the service did not start");
}

// The host's process id as the service state records it.
pid_t ServiceHostPid() {
  std::ifstream state(zarn::platform::ServiceRuntimeFolder(kServiceName) + "/state");
  int64_t recorded_state = 0, pid = 0;
  state >> recorded_state >> pid;
  return static_cast<pid_t>(pid);
}

// Gone, or a zombie nobody has reaped yet (it holds no threads and no files).
bool ProcessEnded(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return state == "Z" || state == "X";
}

// Waits until the process has ended; false when it is still there at the deadline.
bool WaitForEnd(pid_t pid, Clock::time_point deadline) {
  while (!ProcessEnded(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// As a service (started and stopped through the service manager) or, with --engine-pid, the
// foreground engine stopped by SIGTERM as Ctrl-C would.
int CheckStop(const Options& o) {
  using zarn::platform::ServiceState;
  const bool as_service = o.engine_pid == 0;
  pid_t host = static_cast<pid_t>(o.engine_pid);
  if (as_service) {
    if (!StartEngineService(o)) return 1;
    host = ServiceHostPid();
    Say("  service running, host process %d\n", static_cast<int>(host));
  }
  auto stop_engine = [&] {
    if (as_service) return zarn::platform::StopService(kServiceName, o.timeout_s * 1000);
    if (kill(host, SIGTERM) != 0) return errno;
    return WaitForEnd(host, After(o.timeout_s)) ? 0 : zarn::platform::kServiceErrorRequestTimeout;
  };

  StatusReader status;
  if (!SetUp(o, kPausedThrottle, &status)) return 1;
  if (!SendEngineCommand(zarn::MSG_BACKUP_START)) return 1;
  int stop = -1;
  bool stopped = false;
  FollowOptions follow;
  follow.on_message = [&](const PipeMessage& m) {
    if (m.code != zarn::MSG_SEND_FILE || stopped) return;
    stopped = true;  // the upload has begun and waits for the throttle
    stop = stop_engine();
  };
  const RunReport report = FollowBackup(status, o.timeout_s, follow);
  PrintRun("backup", report);
  Expect(stopped, "the run never reached its upload");
  Expect(stop == 0, "stopping the engine gave %d", stop);
  Expect(report.ended && report.result == zarn::RESULT_CANCELLED,
         "the reader got no end notice with the cancelled result (%s, %" PRId32 ")",
         report.ended ? "ended" : "no end notice", report.result);
  // After the end notice the engine closes the pipe.
  std::unique_ptr<zarn::PipeMessageBase> extra;
  Expect(!status.Next(After(o.timeout_s), &extra), "the status pipe stayed open after the stop");

  if (as_service) {
    Expect(zarn::platform::QueryServiceState(kServiceName) == ServiceState::kStopped,
           "the service is not reported stopped");
  }
  // The service manager reports the stop once the host has let go of the service's lock, a
  // moment before its process ends.
  Expect(host > 0 && WaitForEnd(host, After(o.timeout_s)), "the host process %d is still there",
         static_cast<int>(host));
  for (const char* pipe : {zarn::kStatusPipeName, zarn::kCommandPipeName, zarn::kLoginPipeName})
    Expect(zarn::platform::OpenPipe(pipe) == nullptr, "%s is still served after the stop", pipe);
  int64_t run_start = 0;
  int32_t result = 0;
  const bool recorded = LastHistoryRun(&run_start, &result);
  Expect(recorded && result == zarn::RESULT_CANCELLED,
         "the history records %" PRId32 " for the run", result);
  return Failures() == 0 ? 0 : 1;
}

// ---- restores ----

// The driver's own part as the member: "member-part pipe|rows FOLDER TARGET" asks for the
// newest version of every file below FOLDER (Windows form) to go to TARGET, on the restore pipe
// or as rows written straight into the state database, and prints the request's id;
// "member-part stop - -" writes a stop of the restore to the command pipe and prints 1.
constexpr char kMemberPart[] = "member-part";

int MemberPart(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string how = argv[2];
  if (how == "stop") {  // Cancel, as the member's progress window sends it
    if (!SendEngineCommand(zarn::MSG_RESTORE_STOP)) return 1;
    std::printf("1\n");
    return 0;
  }
  const std::map<std::string, StoredVersion> versions = LatestVersions(argv[3]);
  int64_t id = 0;
  if (how == "pipe") {
    id = QueueRestore(versions, argv[4]);
  } else {
    try {
      zarn::SqlDatabase db;
      db.Open(zarn::StateDatabasePath());
      db.Begin();
      // As a member may write them: claiming to be root, even.
      db.Execute("INSERT INTO restores(request_time, machine_id, machine_alias, encryption_key,"
                 " requester_uid) VALUES (1, '', '', '', 0)");
      id = db.GetLastRowId();
      for (const auto& [relative, v] : versions) {
        zarn::SqlStatement file = db.Prepare(
            "INSERT INTO restore_files(restore_id, manifest_path, file_size, timestamp, ctime,"
            " attributes, target_path, overwrite) VALUES(?,?,?,?,0,0,?,1)");
        file.Bind(1, id);
        file.Bind(2, v.manifest_path);
        file.Bind(3, v.size);
        file.Bind(4, v.backup_time);
        file.Bind(5, std::string(argv[4]) + "\\" + relative);
        file.Execute();
      }
      db.Commit();
    } catch (const zarn::wxSQLite3Exception& e) {
      Say("  the member cannot write the rows: %s\n", e.GetMessage().c_str());
      return 1;
    }
  }
  std::printf("%" PRId64 "\n", id);
  return id > 0 ? 0 : 1;
}

// Runs this program's member part as the member; the request's id, or 0 (then expected only
// with refused).
int64_t AsMember(const Options& o, const char* how, const std::string& folder_win,
                 const fs::path& target, bool refused = false) {
  MemberProcess part(o.member, {kMemberPart, how, folder_win, WindowsForm(target)});
  int status = -1;
  const std::string& text = part.Finish(&status);
  Expect(status == (refused ? 1 : 0), "the member's part (%s) %s: %s", how,
         refused ? "was not refused" : "failed", text.c_str());
  return std::atoll(text.c_str());
}

// The sample tree with one file big enough for a restore to be cut, or slowed, in its middle.
bool SetUpForRestore(const Options& o, StatusReader* status, size_t big_size) {
  const std::string sample_win = WindowsForm(o.sample);
  if (!Expect(!sample_win.empty(), "the sample folder %s has no Windows form", o.sample.c_str()))
    return false;
  std::map<std::string, Bytes> tree = SampleTree();
  tree["big.bin"] = PseudoRandom(big_size, 7);
  if (!WriteTree(o.sample, tree)) return false;
  if (!Expect(status->Connect(After(o.timeout_s)), "the status pipe did not answer")) return false;
  return ConfigureEngine(o.user, o.password, sample_win);
}

bool WriteScript(const Options& o, const std::string& text) {
  return Expect(!o.script.empty() && WriteFile(o.script, text), "cannot write the server's script");
}

bool ServerLogContains(const Options& o, const std::string& text) {
  Bytes log;
  return ReadFile(fs::path(o.script).parent_path() / "requests.log", &log) &&
         log.find(text) != std::string::npos;
}

int CheckRestoreCut(const Options& o) {
  StatusReader status;
  if (!SetUpForRestore(o, &status, 256 * 1024)) return 1;
  if (!BackUp(status, o, "backup 1")) return 1;
  // The newer version's own time lies after the first backup and before the second, so that
  // a retry asking by that time would be given the older version.
  const Bytes newer = PseudoRandom(256 * 1024 + 40, 8);
  if (!WriteFile(o.sample / "big.bin", newer)) return 1;
  const int64_t newer_time = ModifiedTime(o.sample / "big.bin");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (!BackUp(status, o, "backup 2")) return 1;
  const std::map<std::string, StoredVersion> versions = LatestVersions(WindowsForm(o.sample));
  const auto big = versions.find("big.bin");
  if (!Expect(big != versions.end() && CountVersions(big->second.manifest_path) == 2,
              "the manifest does not hold two versions of big.bin"))
    return 1;

  if (!WriteScript(o, "restore cut\n")) return 1;
  const fs::path target = o.sample.parent_path() / "restored";
  const Clock::time_point queued = Clock::now();
  const int64_t id = QueueRestore({*big}, WindowsForm(target));
  if (!Expect(id > 0, "the engine did not take the restore request")) return 1;
  const RestoreOutcome restore = WaitForRestore(status, id, o.timeout_s, queued);
  Say("  restore %" PRId64 ": result %" PRId32 "\n", id, restore.result);
  Expect(ServerLogContains(o, "script: restore cut"), "the server never cut the restore");
  Expect(restore.ended && restore.result == zarn::RESULT_OK, "the restore ended with %" PRId32,
         restore.result);
  Bytes restored;
  Expect(ReadFile(target / "big.bin", &restored) && restored == newer,
         "the restored file is not the version asked for (%zu bytes; the newer has %zu)",
         restored.size(), newer.size());
  Expect(ModifiedTime(target / "big.bin") == newer_time,
         "the restored file's time is %" PRId64 ", the version's %" PRId64,
         ModifiedTime(target / "big.bin"), newer_time);
  return Failures() == 0 ? 0 : 1;
}

int CheckRestoreDuringBackup(const Options& o) {
  StatusReader status;
  const Bytes big = PseudoRandom(320 * 1024, 7);
  if (!SetUpForRestore(o, &status, big.size())) return 1;
  if (!BackUp(status, o, "backup 1")) return 1;
  const std::map<std::string, StoredVersion> versions = FirstVersions(WindowsForm(o.sample));
  const auto version = versions.find("big.bin");
  if (!Expect(version != versions.end(), "the manifest does not list big.bin")) return 1;

  // About 20 s for the file: pieces of 256 bytes, 15 ms apart.
  if (!WriteScript(o, "* restore split 256\n")) return 1;
  WriteFile(o.sample / "notes.txt", "Something for the second backup to send.\n");
  const fs::path target = o.sample.parent_path() / "restored";
  const Clock::time_point queued = Clock::now();
  const int64_t id = QueueRestore({*version}, WindowsForm(target));
  if (!Expect(id > 0, "the engine did not take the restore request")) return 1;

  bool backup_started = false;
  bool backup_ended = false;
  int32_t backup_result = -1;
  const RestoreOutcome restore =
      WaitForRestore(status, id, o.timeout_s + 60, queued, [&](const PipeMessage& m) {
        if (m.code == zarn::MSG_RESTORE_FILE && !backup_started) {
          backup_started = SendEngineCommand(zarn::MSG_BACKUP_START);  // the file is being written
        }
        if (m.code == zarn::MSG_BACKUP_STOP) {
          backup_ended = true;
          backup_result = m.result;
        }
      });
  Say("  backup during the restore: %s, result %" PRId32 "; restore %" PRId64 ": result %" PRId32
      "\n",
      backup_ended ? "ended" : "not ended", backup_result, id, restore.result);
  Expect(backup_started && backup_ended && backup_result == zarn::RESULT_OK,
         "no backup ran from start to end while the restore wrote its file");
  Expect(restore.ended && restore.result == zarn::RESULT_OK, "the restore ended with %" PRId32,
         restore.result);
  Bytes restored;
  Expect(ReadFile(target / "big.bin", &restored) && restored == big,
         "the restored file is missing or differs");
  return Failures() == 0 ? 0 : 1;
}

int CheckMemberRestore(const Options& o) {
  const passwd* member = getpwnam(o.member.c_str());
  if (!Expect(member != nullptr, "no user %s", o.member.c_str())) return 1;
  const uid_t member_uid = member->pw_uid;
  StatusReader status;
  if (!SetUpForRestore(o, &status, 64 * 1024)) return 1;
  if (!BackUp(status, o, "backup")) return 1;
  const std::string sample_win = WindowsForm(o.sample);
  const size_t files = LatestVersions(sample_win).size();

  const fs::path root_only = o.sample.parent_path() / "root-only";
  const fs::path own = o.sample.parent_path() / "member";
  fs::create_directories(root_only);
  fs::create_directories(own);
  fs::permissions(root_only, fs::perms(0755));
  if (!Expect(chown(own.c_str(), member_uid, member->pw_gid) == 0, "cannot give a folder to %s",
              o.member.c_str()))
    return 1;

  struct Case {
    const char* what;
    const char* how;
    fs::path target;
    bool allowed;
  };
  const Case cases[] = {
      {"into root's folder", "pipe", root_only / "restored", false},
      {"into the member's own folder", "pipe", own / "restored", true},
      {"as rows written straight into the database", "rows", root_only / "planted", false},
  };
  for (const Case& c : cases) {
    const Clock::time_point queued = Clock::now();
    const int64_t id = AsMember(o, c.how, sample_win, c.target);
    if (id <= 0) continue;
    int32_t result = 0;
    bool ended = false;
    if (std::string(c.how) == "pipe") {
      const RestoreOutcome outcome = WaitForRestore(status, id, o.timeout_s, queued);
      ended = outcome.ended;
      result = outcome.result;
    } else {
      ended = ReadRestoreEnd(id, After(o.timeout_s), &result);
    }
    Say("  %s: request %" PRId64 ", result %" PRId32 "\n", c.what, id, result);
    if (!Expect(ended, "%s: the request did not end", c.what)) continue;
    if (c.allowed) {
      Expect(result == zarn::RESULT_OK, "%s: ended with %" PRId32, c.what, result);
      for (const auto& [relative, unused] : LatestVersions(sample_win)) {
        std::string posix_relative = relative;  // Windows form below the folder
        std::replace(posix_relative.begin(), posix_relative.end(), '\\', '/');
        struct stat st {};
        const fs::path placed = c.target / posix_relative;
        Expect(lstat(placed.c_str(), &st) == 0 && st.st_uid == member_uid,
               "%s: %s is missing or not the member's", c.what, relative.c_str());
        struct stat original {};
        Expect(lstat((o.sample / posix_relative).c_str(), &original) == 0 &&
                   (st.st_mode & 07777) == (original.st_mode & 07777),
               "%s: %s has mode %o, not the mode it was backed up with", c.what,
               relative.c_str(), st.st_mode & 07777);
      }
    } else {
      Expect(result != zarn::RESULT_OK, "%s: the restore succeeded", c.what);
      Expect(!fs::exists(c.target), "%s: %s was made", c.what, c.target.c_str());
    }
  }
  Expect(LogContains("it did not come through the restore pipe"),
         "the engine did not log the refused rows");
  Expect(files >= 3, "only %zu files were backed up", files);

  // The member's Cancel while root's restore runs (slowed: about 4 s for the big file) stops
  // nothing of root's: root's restore ends whole.
  const std::map<std::string, StoredVersion> versions = LatestVersions(sample_win);
  const auto big = versions.find("big.bin");
  if (!Expect(big != versions.end(), "the manifest does not list big.bin")) return 1;
  if (!WriteScript(o, "* restore split 256\n")) return 1;
  const fs::path roots = root_only / "by-root";
  const Clock::time_point queued = Clock::now();
  const int64_t roots_id = QueueRestore({*big}, WindowsForm(roots));
  if (!Expect(roots_id > 0, "the engine did not take root's restore request")) return 1;
  bool cancelled = false;
  const RestoreOutcome roots_restore =
      WaitForRestore(status, roots_id, o.timeout_s + 30, queued, [&](const PipeMessage& m) {
        if (m.code == zarn::MSG_RESTORE_FILE && !cancelled) {
          cancelled = AsMember(o, "stop", "-", "-") == 1;  // the file is being written
        }
      });
  if (!WriteScript(o, "")) return 1;
  Say("  the member's Cancel during root's restore %" PRId64 ": %s, result %" PRId32 "\n",
      roots_id, cancelled ? "sent" : "not sent", roots_restore.result);
  Expect(cancelled, "the member's Cancel was not sent while root's restore ran");
  Expect(roots_restore.ended && roots_restore.result == zarn::RESULT_OK,
         "root's restore ended with %" PRId32 " after the member's Cancel", roots_restore.result);
  Bytes restored;
  Bytes original;
  Expect(ReadFile(roots / "big.bin", &restored) && ReadFile(o.sample / "big.bin", &original) &&
             restored == original,
         "root's restored file is missing or differs");
  Expect(LogContains("Attempted to stop another user's restore (user " +
                     std::to_string(member_uid) + ")"),
         "the engine did not log the member's Cancel of root's restore");

  // A file of root's that the member cannot read, backed up by root: the member asks for it
  // into its own folder. Refused when asked, and nothing is made.
  const fs::path secret = o.sample / "private" / "secret.key";
  if (!WriteFile(secret, "root's own\n")) return 1;
  fs::permissions(secret.parent_path(), fs::perms(0755));
  fs::permissions(secret, fs::perms(0600));
  if (!BackUp(status, o, "backup of a root-only file")) return 1;
  const std::string private_win = sample_win + "\\private";
  if (!Expect(LatestVersions(private_win).size() == 1, "the root-only file was not backed up"))
    return 1;
  const fs::path stolen = own / "stolen";
  const int64_t id = AsMember(o, "pipe", private_win, stolen, /*refused=*/true);
  Say("  a root-only file into the member's own folder: request %" PRId64 "\n", id);
  Expect(id == 0, "the engine took in a request for a file the member cannot read");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a restore would have begun by now
  Expect(!fs::exists(stolen), "%s was made", stolen.c_str());
  Expect(LogContains("it could not read " + WindowsForm(secret)),
         "the engine did not log the file the member could not read");
  return Failures() == 0 ? 0 : 1;
}

// ---- restores that must not hold others up ----

// A user kept waiting longer than this by another's request is kept waiting too long.
constexpr int kLongestWaitS = 15;

// A request like QueueRestore's, naming a key file and with made-up files besides.
int64_t QueueRestoreNamingKey(const std::map<std::string, StoredVersion>& versions,
                              const fs::path& target, const std::string& key_name,
                              size_t made_up) {
  zarn::RestoreRequest request;
  request.encryption_key = key_name;
  const std::string target_win = WindowsForm(target);
  for (const auto& [relative, v] : versions) {
    request.items.emplace_back(v.manifest_path, target_win + "\\" + relative, v.size, false,
                               v.creation_time, v.backup_time, v.attributes);
  }
  for (size_t i = 0; i < made_up; ++i) {
    const std::string name = "never-backed-up-" + std::to_string(i) + ".txt";
    request.items.emplace_back("C:\\nowhere\\" + name, target_win + "\\" + name, 16, false, 0,
                               0, 0);
  }
  int64_t id = 0;
  if (!zarn::SendRestoreRequest(request, &id)) return 0;
  return id;
}

// Every file of versions came back under target, once and whole.
void ExpectRestoredOnce(const fs::path& sample, const std::map<std::string, StoredVersion>& versions,
                        const fs::path& target, const char* what) {
  size_t files = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(target, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) ++files;
  }
  Expect(files == versions.size(), "%s: %zu files under %s, %zu asked for", what, files,
         target.c_str(), versions.size());
  for (const auto& [relative, unused] : versions) {
    std::string posix = relative;  // Windows form below the folder
    std::replace(posix.begin(), posix.end(), '\\', '/');
    Bytes original, restored;
    Expect(ReadFile(sample / posix, &original) && ReadFile(target / posix, &restored) &&
               original == restored,
           "%s: %s did not come back whole", what, relative.c_str());
  }
}

int CheckRestoreStuckAhead(const Options& o) {
  StatusReader status;
  if (!SetUpForRestore(o, &status, 64 * 1024)) return 1;
  if (!BackUp(status, o, "backup")) return 1;
  const std::map<std::string, StoredVersion> versions = LatestVersions(WindowsForm(o.sample));
  const fs::path restored = o.sample.parent_path() / "restored";

  struct Stuck {
    const char* what;
    std::string key_name;
    size_t made_up;
    int32_t result;
    int64_t id = 0;
  };
  Stuck stuck[] = {
      {"a key file name leading elsewhere", "..\\..\\etc\\shadow", 0,
       zarn::RESULT_RESTORE_REFUSED},
      {"a key file that is not there", "deleted.key", 0, zarn::RESULT_KEY_MISMATCH},
      {"5000 files the server never had", "", 5000, zarn::RESULT_BAD_REPLY},
  };
  for (size_t i = 0; i < std::size(stuck); ++i) {
    stuck[i].id = QueueRestoreNamingKey(versions, restored / ("stuck" + std::to_string(i)),
                                        stuck[i].key_name, stuck[i].made_up);
    Expect(stuck[i].id > 0, "%s: the engine did not take the request", stuck[i].what);
  }
  const Clock::time_point queued = Clock::now();
  const int64_t good = QueueRestore(versions, WindowsForm(restored / "good"));
  if (!Expect(good > 0, "the engine did not take the good request")) return 1;
  int32_t result = 0;
  const bool ended = ReadRestoreEnd(good, After(o.timeout_s), &result);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queued).count();
  Say("  the good request behind them: %s after %.1f s, result %" PRId32 "\n",
      ended ? "ended" : "not ended", waited / 1000.0, result);
  Expect(ended && result == zarn::RESULT_OK, "the good request ended with %" PRId32, result);
  Expect(waited <= kLongestWaitS * 1000, "the good request waited %.1f s", waited / 1000.0);
  ExpectRestoredOnce(o.sample, versions, restored / "good", "the good request");

  for (const Stuck& s : stuck) {
    const Clock::time_point since = Clock::now();
    const bool done = ReadRestoreEnd(s.id, After(o.timeout_s), &result);
    Say("  %s: %s, result %" PRId32 "\n", s.what, done ? "ended" : "not ended", result);
    Expect(done && result == s.result, "%s: the request ended with %" PRId32 ", not %" PRId32,
           s.what, result, s.result);
    Expect(Clock::now() - since < std::chrono::seconds(kLongestWaitS),
           "%s: its requester waited long for the end", s.what);
  }
  // Among made-up ones, the files the server has still come back.
  ExpectRestoredOnce(o.sample, versions, restored / "stuck2", "the request with made-up files");
  return Failures() == 0 ? 0 : 1;
}

// Whatever follows the file's first page (the tables' own pages) overwritten: the file still
// opens, and reading a table finds it malformed.
bool DamagePages(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (!Expect(!error && size > 4096, "no restore record to damage at %s", path.c_str()))
    return false;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(4096);
  file << std::string(size - 4096, '\xA5');
  return Expect(file.good(), "cannot damage %s", path.c_str());
}

int CheckRestoreRecordDamaged(const Options& o) {
  StatusReader status;
  if (!SetUpForRestore(o, &status, 64 * 1024)) return 1;
  if (!BackUp(status, o, "backup")) return 1;
  const std::map<std::string, StoredVersion> versions = LatestVersions(WindowsForm(o.sample));
  const fs::path restored = o.sample.parent_path() / "restored";

  // The first restore is slowed (about 4 s) so that another waits behind it.
  if (!WriteScript(o, "1 restore split 256\n")) return 1;
  const auto big = versions.find("big.bin");
  if (!Expect(big != versions.end(), "the manifest does not list big.bin")) return 1;
  const int64_t running = QueueRestore({*big}, WindowsForm(restored / "running"));
  if (!Expect(running > 0, "the engine did not take the first request")) return 1;
  std::unique_ptr<zarn::PipeMessageBase> message;
  while (const PipeMessage* m = status.NextNotice(After(o.timeout_s), &message)) {
    if (m->code == zarn::MSG_RESTORE_FILE) break;
  }
  const int64_t waiting = QueueRestore(versions, WindowsForm(restored / "waiting"));
  if (!Expect(waiting > 0, "the engine did not take the second request")) return 1;

  if (!DamagePages(zarn::platform::EngineRecordFolder() + "/restores.dat")) return 1;
  Say("  the restore record damaged while request %" PRId64 " runs and %" PRId64 " waits\n",
      running, waiting);
  const Clock::time_point queued = Clock::now();
  const int64_t next = QueueRestore(versions, WindowsForm(restored / "next"));
  Expect(next > 0, "a request after the damage was refused");

  struct Outcome {
    const char* what;
    int64_t id;
    int32_t result;
  };
  const Outcome outcomes[] = {
      {"the running request", running, zarn::RESULT_OK},
      // Its record is gone with the damaged file: refused, never left waiting.
      {"the waiting request", waiting, zarn::RESULT_RESTORE_REFUSED},
      {"the request after the damage", next, zarn::RESULT_OK},
  };
  for (const Outcome& c : outcomes) {
    if (c.id <= 0) continue;
    int32_t result = 0;
    const bool ended = ReadRestoreEnd(c.id, After(o.timeout_s), &result);
    Say("  %s: %s, result %" PRId32 "\n", c.what, ended ? "ended" : "not ended", result);
    Expect(ended && result == c.result, "%s ended with %" PRId32 ", not %" PRId32, c.what, result,
           c.result);
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queued).count();
  Expect(waited <= kLongestWaitS * 1000, "the requests after the damage took %.1f s",
         waited / 1000.0);
  Bytes original, got;
  Expect(ReadFile(o.sample / "big.bin", &original) &&
             ReadFile(restored / "running/big.bin", &got) && original == got,
         "the running request's file did not come back whole");
  if (next > 0) ExpectRestoredOnce(o.sample, versions, restored / "next", "the request after");
  Expect(LogContains("Restore record is not a database"),
         "the engine did not log that it set the damaged record aside");
  return Failures() == 0 ? 0 : 1;
}

// A program (path and arguments) as a child of this check; it ends with the check.
class ChildProcess {
 public:
  ~ChildProcess() { Stop(); }
  bool Start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execv(args[0], args.data());
      _exit(127);
    }
    return Expect(pid_ > 0, "cannot start %s", argv[0].c_str());
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

int CheckRestoreKilled(const Options& o) {
  if (!Expect(o.engine_pid > 0, "no --engine-pid")) return 1;
  constexpr int kFiles = 300;
  std::map<std::string, Bytes> tree;
  for (int i = 0; i < kFiles; ++i) {
    tree["many/file-" + std::to_string(i) + ".txt"] =
        PseudoRandom(100 + static_cast<size_t>(i % 50), 1000 + static_cast<uint32_t>(i));
  }
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status, nullptr, tree)) return 1;
  if (!BackUp(status, o, "backup")) return 1;
  const std::map<std::string, StoredVersion> versions = LatestVersions(WindowsForm(o.sample));
  if (!Expect(versions.size() == tree.size(), "%zu files backed up of %zu", versions.size(),
              tree.size()))
    return 1;

  // Slowed (a few seconds for the whole request) so that the kill falls in its middle.
  if (!WriteScript(o, "* restore split 128\n")) return 1;
  const fs::path target = o.sample.parent_path() / "restored";
  const int64_t id = QueueRestore(versions, WindowsForm(target));
  if (!Expect(id > 0, "the engine did not take the restore request")) return 1;
  int placed = 0;
  std::unique_ptr<zarn::PipeMessageBase> message;
  while (const PipeMessage* m = status.NextNotice(After(o.timeout_s), &message)) {
    if (m->code == zarn::MSG_RESTORE_FILE_DONE && ++placed == kFiles / 3) break;
  }
  const pid_t engine = static_cast<pid_t>(o.engine_pid);
  if (!Expect(placed == kFiles / 3 && kill(engine, SIGKILL) == 0 &&
                  WaitForEnd(engine, After(o.timeout_s)),
              "the engine was not killed in the middle of the restore (%d files placed)", placed))
    return 1;
  Say("  engine killed after %d of %d files were placed\n", placed, kFiles);

  ChildProcess again;
  if (!again.Start({o.zarnsvc, "/f"})) return 1;
  // Until the new engine serves it, the pipe is the killed one's and refuses at once.
  StatusReader after;
  const Clock::time_point deadline = After(o.timeout_s);
  while (!after.Connect(deadline) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!Expect(Clock::now() < deadline, "the restarted engine does not answer")) return 1;
  int32_t result = 0;
  const bool ended = ReadRestoreEnd(id, After(o.timeout_s), &result);
  Say("  after the restart the request %s, result %" PRId32 "\n", ended ? "ended" : "did not end",
      result);
  Expect(ended && result == zarn::RESULT_OK, "the resumed request ended with %" PRId32, result);
  ExpectRestoredOnce(o.sample, versions, target, "the resumed request");
  again.Stop();
  return Failures() == 0 ? 0 : 1;
}

// ---- member_pipes ----

// This program's part as the member, on the pipes: "member-pipes hold|squat|try".
//   hold   serves its own config pipe and holds the login and restore pipes with silent,
//          trickling and flooding clients (each one the engine drops is opened again) until its
//          standard input closes; then prints how many login results reached its config pipe.
//   squat  puts a file, a link and two live sockets of its own at the engine's pipe names and
//          keeps them until its standard input closes.
//   try    tries to make an entry in the engine's pipe folder: exit status 0 when refused.
// It says "ready" once it holds what it holds.
constexpr char kMemberPipesPart[] = "member-pipes";
constexpr const char* kEnginePipeNames[] = {"zarnstatus", "zarnbackup", "zarnlogin", "zarnrestore"};

bool InputClosed(int wait_ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  char byte;
  return poll(&p, 1, wait_ms) > 0 && read(STDIN_FILENO, &byte, 1) <= 0;
}

void SayReady() {
  std::printf("ready\n");
  std::fflush(stdout);
}

int HoldPipes() {
  int error = 0;
  auto config = zarn::platform::PipeListener::Create(zarn::kConfigPipeName, &error);
  if (!config) {
    std::printf("cannot serve its own config pipe (error %d)\n", error);
    return 1;
  }
  zarn::ByteBuffer frame;
  zarn::LoginPipeMessage("someone", "secret", "machine").Serialize(frame);
  const Bytes login_frame(reinterpret_cast<const char*>(frame.data()), frame.size());
  struct Held {
    const char* pipe = nullptr;
    const char* how = nullptr;
    std::unique_ptr<zarn::platform::PipeConnection> connection;
    size_t sent = 0;
  };
  // As many as the engine lets one user have on each pipe.
  std::vector<Held> held(6);
  const std::pair<const char*, const char*> kinds[] = {
      {zarn::kLoginPipeName, "silent"},  {zarn::kLoginPipeName, "trickle"},
      {zarn::kLoginPipeName, "flood"},   {zarn::kLoginPipeName, "silent"},
      {zarn::kRestorePipeName, "silent"}, {zarn::kRestorePipeName, "trickle"}};
  for (size_t i = 0; i < held.size(); ++i) std::tie(held[i].pipe, held[i].how) = kinds[i];
  int results = 0;
  bool ready = false;
  do {
    for (Held& h : held) {
      size_t available = 0;
      if (!h.connection || !h.connection->PeekAvailable(&available)) {
        h.connection = zarn::platform::OpenPipe(h.pipe);
        h.sent = 0;
        if (!h.connection) continue;
      }
      const std::string how = h.how;
      const bool login = h.pipe == std::string(zarn::kLoginPipeName);
      if (how == "trickle" && login && h.sent < login_frame.size()) {
        h.connection->WriteAll(&login_frame[h.sent++], 1);
      } else if (how == "trickle" && !login) {
        std::unique_ptr<zarn::PipeMessageBase> next;
        if (h.sent++ == 0) {
          next = std::make_unique<zarn::RestoreRequestPipeMessage>(1000, "m", "pc", "");
        } else {
          zarn::RestoreItemArray items;
          items.push_back(zarn::RestoreItem("C:\\a", "C:\\tmp\\a", 1, true, 1, 1, 0x20));
          next = std::make_unique<zarn::RestoreItemsPipeMessage>(std::move(items));
        }
        zarn::WritePipeMessage(h.connection.get(), next);
      } else if (how == "flood") {
        for (int i = 0; i < 8; ++i) {
          std::unique_ptr<zarn::PipeMessageBase> ignored =
              std::make_unique<zarn::PipeMessage>(zarn::MSG_BACKUP_START);
          zarn::WritePipeMessage(h.connection.get(), ignored);
        }
      }
    }
    if (!ready) SayReady();
    ready = true;
    // Whatever root's login gives must never come here.
    while (auto engine = config->Accept({}, 0)) {
      std::unique_ptr<zarn::PipeMessageBase> message;
      const Clock::time_point give_up = After(2);
      if (zarn::ReadPipeMessage(engine.get(), &message, [&] { return Clock::now() > give_up; }))
        ++results;
    }
  } while (!InputClosed(1000));
  std::printf("login results %d\n", results);
  return 0;
}

int SquatPipes() {
  const std::string folder = zarn::platform::PipeFolder();
  for (const char* name : kEnginePipeNames) {
    const std::string path = folder + "/" + name;
    unlink(path.c_str());  // what the engine left
  }
  bool ok = WriteFile(folder + "/zarnstatus", "taken\n") &&
            symlink("/etc/passwd", (folder + "/zarnbackup").c_str()) == 0;
  std::vector<std::unique_ptr<zarn::platform::PipeListener>> live;
  for (const char* name : {"zarnlogin", "zarnrestore"}) {
    int error = 0;
    live.push_back(zarn::platform::PipeListener::CreateAt(
        folder + "/" + name, &error, zarn::platform::SocketFolder::kShared));
    ok = ok && live.back();
  }
  if (!ok) {
    std::printf("could not take the names: %s\n", std::strerror(errno));
    return 1;
  }
  SayReady();
  while (!InputClosed(1000)) {
  }
  return 0;
}

int MemberPipesPart(int argc, char** argv) {
  const std::string how = argc == 3 ? argv[2] : "";
  if (how == "hold") return HoldPipes();
  if (how == "squat") return SquatPipes();
  if (how == "try") {
    const std::string path = zarn::platform::PipeFolder() + "/zarnextra";
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0 ? 1 : 0;
  }
  return 2;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int CheckMemberPipes(const Options& o) {
  const passwd* member = getpwnam(o.member.c_str());
  if (!Expect(member != nullptr, "no user %s", o.member.c_str())) return 1;
  const uid_t member_uid = member->pw_uid;
  const gid_t member_gid = member->pw_gid;
  // The member's runtime folder, as the login manager makes it for a desktop session.
  const std::string runtime = zarn::platform::UnderRoot("run/user/" + std::to_string(member_uid));
  fs::create_directories(runtime);
  if (!Expect(chown(runtime.c_str(), member_uid, member_gid) == 0 && chmod(runtime.c_str(), 0700) == 0,
              "cannot make the member's runtime folder"))
    return 1;
  if (!StartEngineService(o)) return 1;
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status)) return 1;
  int error = 0;
  std::unique_ptr<zarn::platform::PipeListener> config =
      zarn::platform::PipeListener::Create(zarn::kConfigPipeName, &error);
  if (!Expect(config != nullptr, "cannot serve the config pipe (error %d)", error)) return 1;

  // 1. The member holds the login and restore pipes while root uses them.
  {
    MemberProcess holder(o.member, {kMemberPipesPart, "hold"});
    if (!holder.WaitReady(After(o.timeout_s))) {
      Expect(false, "the member's part did not start: %s", holder.Finish().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // its connections are in place
    Clock::time_point start = Clock::now();
    std::unique_ptr<zarn::LoginResultPipeMessage> login = Login(o, *config, o.password);
    const double login_s = SecondsSince(start);
    Say("  root's login while the member holds the pipes: %.1f s, result %" PRId32 "\n", login_s,
        login ? login->result : -1);
    Expect(login && login->result == zarn::RESULT_OK, "root's login failed");
    Expect(login_s <= kLongestWaitS, "root's login waited %.1f s", login_s);

    start = Clock::now();
    zarn::RestoreRequest request;
    int64_t id = 0;
    const bool taken = zarn::SendRestoreRequest(request, &id);
    const double restore_s = SecondsSince(start);
    Say("  root's restore request: %.1f s, id %" PRId64 "\n", restore_s, id);
    Expect(taken && id > 0, "root's restore request was not taken");
    Expect(restore_s <= kLongestWaitS, "root's restore request waited %.1f s", restore_s);

    // The member's clients go in their time, each with a line.
    const std::string dropped = "Dropped client of \\\\.\\pipe\\zarnlogin (user " +
                                std::to_string(member_uid) + "): ";
    const Clock::time_point give_up = After(o.timeout_s);
    while (!(LogContains(dropped + "it took too long") &&
             LogContains(dropped + "it sent too many messages")) &&
           Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!Expect(LogContains(dropped + "it took too long") &&
                    LogContains(dropped + "it sent too many messages"),
                "the engine did not drop the member's login clients")) {
      std::ifstream log(zarn::platform::DefaultDataFolder() + "/zarn.log");
      for (std::string line; std::getline(log, line);)
        if (line.find(std::to_string(member_uid)) != std::string::npos) Say("    %s\n", line.c_str());
    }
    const std::string report = holder.Finish();
    Say("  the member's part: %s", report.c_str());
    Expect(report.find("login results 0\n") != std::string::npos,
           "root's login result reached the member's config pipe");
  }

  // 2. The member takes the engine's pipe names while the engine is down, in a pipe folder an
  // earlier version left open to the group.
  if (!Expect(zarn::platform::StopService(kServiceName, o.timeout_s * 1000) ==
                  zarn::platform::kServiceErrorNone,
              "the service did not stop"))
    return 1;
  const std::string folder = zarn::platform::PipeFolder();
  if (!Expect(chown(folder.c_str(), 0, member_gid) == 0 && chmod(folder.c_str(), 01770) == 0,
              "cannot open the pipe folder to the group"))
    return 1;
  {
    MemberProcess squatter(o.member, {kMemberPipesPart, "squat"});
    if (!squatter.WaitReady(After(o.timeout_s))) {
      Expect(false, "the member could not take the names: %s", squatter.Finish().c_str());
      return 1;
    }
    const Clock::time_point start = Clock::now();
    if (!StartEngineService(o)) return 1;
    for (const char* name : kEnginePipeNames) {
      const std::string pipe = std::string("\\\\.\\pipe\\") + name;
      bool served = false;
      while (!served && SecondsSince(start) < kLongestWaitS) {
        std::unique_ptr<zarn::platform::PipeConnection> c = zarn::platform::OpenPipe(pipe);
        served = c && zarn::platform::PeerIsRoot(*c);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      Expect(served, "%s is not served by the engine %d s after its start", pipe.c_str(),
             kLongestWaitS);
    }
    Say("  the engine serves its four pipes %.1f s after its start\n", SecondsSince(start));
  }
  struct stat st {};
  Expect(stat(folder.c_str(), &st) == 0 && (st.st_mode & 07022) == 0,
         "the pipe folder is still open to others (mode %o)", st.st_mode & 07777);
  MemberProcess late(o.member, {kMemberPipesPart, "try"});
  int late_status = -1;
  late.Finish(&late_status);
  Expect(late_status == 0, "the member can still make an entry in the pipe folder");
  Expect(zarn::platform::StopService(kServiceName, o.timeout_s * 1000) ==
             zarn::platform::kServiceErrorNone,
         "the service did not stop at the end");
  return Failures() == 0 ? 0 : 1;
}

// ---- the filter daemon's records of what changed ----

// The newest version of a file in the manifest the engine stored; null when it has none.
std::optional<zarn::FileVersion> NewestVersion(const fs::path& file) {
  std::unique_ptr<zarn::Manifest> manifest = zarn::ParseManifest(zarn::LoadManifestText());
  const zarn::ManifestFile* entry = manifest ? manifest->FindFile(WindowsForm(file)) : nullptr;
  if (!entry || entry->GetVersions().empty()) return std::nullopt;
  return entry->GetNewest();
}

// The server holds the file as it is now (its size, enciphered, and time), or, for a file that is
// gone, a deletion as its newest version. The server rebuilds every patch and refuses one that does not
// give the content the client digested, so a version of the right size stands for the content.
void ExpectBackedUp(const fs::path& file) {
  const std::string name = file.filename().string();
  std::optional<zarn::FileVersion> newest = NewestVersion(file);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    Expect(newest && !newest->IsLive(), "the server does not record %s as deleted", name.c_str());
    return;
  }
  if (!Expect(newest.has_value(), "the server has no version of %s", name.c_str())) return;
  const int64_t enciphered = st.st_size - st.st_size % 8 + 8;
  Expect(newest->GetSize() == enciphered &&
             newest->GetModifiedTime() == static_cast<uint32_t>(st.st_mtime),
         "the newest version of %s on the server (%" PRId64 " bytes enciphered, time %" PRIu32
         ") is not the file (%" PRId64 " bytes, time %" PRId64 ")",
         name.c_str(), newest->GetSize(), newest->GetModifiedTime(),
         static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime));
}

// Whether the filter daemon has digests of a file (committed to its records): once there, the
// file's next change is logged as the blocks that changed (and a change while the daemon is
// stopped can be found).
bool HasDigests(const fs::path& file) {
  const std::string records = zarn::platform::UnderRoot("var/lib/zarn/filter/digests.db");
  const std::string path = file.string();
  sqlite3* db = nullptr;
  bool found = false;
  if (fs::exists(records) &&
      sqlite3_open_v2(records.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM records WHERE id = ?1 AND path = ?2", -1, &s,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(s, 1, zarn::filter::DigestDatabase::IdOf(path));
      sqlite3_bind_blob(s, 2, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      found = sqlite3_step(s) == SQLITE_ROW;
    }
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return found;
}

// Waits for them; what a file without digests costs is left to the checks that follow.
void WaitForDigests(const Options& o, const std::vector<fs::path>& files) {
  const Clock::time_point deadline = After(o.timeout_s);
  for (const fs::path& file : files) {
    while (!HasDigests(file) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!HasDigests(file))
      Say("  the filter daemon has not digested %s\n", file.filename().c_str());
  }
}

bool ChangeInPlace(const fs::path& file, int64_t offset, const Bytes& bytes) {
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), offset) ==
                                 static_cast<ssize_t>(bytes.size());
  if (fd >= 0) close(fd);
  return Expect(ok, "cannot change %s", file.filename().c_str());
}

bool Append(const fs::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
  return Expect(out.good(), "cannot append to %s", file.filename().c_str());
}

int CheckFilterStopped(const Options& o) {
  const fs::path data = o.sample / "data/measurements.bin";
  const fs::path notes = o.sample / "notes.txt";
  const fs::path gone = o.sample / "gone.txt";
  const fs::path created = o.sample / "created.txt";
  std::map<std::string, Bytes> tree = SampleTree();
  tree["gone.txt"] = "to be deleted while the filter is stopped\n";
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status, nullptr, tree)) return 1;
  const RunReport first = RunBackup(status, o.timeout_s);
  PrintRun("backup 1", first);
  if (!Expect(first.ended && first.result == zarn::RESULT_OK, "the first run ended with %" PRId32,
              first.result))
    return 1;
  // The watcher's first log says it has just started; the engine's own pass folds it.
  if (!WaitForFilterLogPass(o.timeout_s)) return 1;
  WaitForDigests(o, {data, notes, gone});

  if (!Expect(o.filter_pid > 0 && kill(static_cast<pid_t>(o.filter_pid), SIGTERM) == 0 &&
                  WaitForEnd(static_cast<pid_t>(o.filter_pid), After(o.timeout_s)),
              "the filter daemon %" PRId64 " did not stop", o.filter_pid))
    return 1;
  // The server stamps versions in whole seconds; the changes must carry a later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  if (!ChangeInPlace(data, 40000, "changed while the filter was stopped") ||
      !Append(notes, "Pay the electricity bill.\n"))
    return 1;
  fs::remove(gone);
  if (!WriteFile(created, "made while the filter was stopped\n")) return 1;
  Say("  while the filter daemon was stopped: one block of %s changed, %s grown, %s deleted, "
      "%s created\n",
      data.filename().c_str(), notes.filename().c_str(), gone.filename().c_str(),
      created.filename().c_str());

  ChildProcess filter;
  if (!filter.Start({o.zarnfilter})) return 1;
  const Clock::time_point deadline = After(o.timeout_s);
  while (zarn::GetFilterStatus() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!Expect(zarn::GetFilterStatus() == 0, "the restarted filter daemon does not answer")) return 1;
  const RunReport second = RunBackup(status, o.timeout_s);
  PrintRun("backup 2", second);
  Expect(second.ended && second.result == zarn::RESULT_OK, "the second run ended with %" PRId32,
         second.result);
  for (const fs::path& file : {data, notes, gone, created}) ExpectBackedUp(file);
  // The block changed in place goes as a patch (two blocks at most), not as the whole file.
  Expect(second.to_back_up < 6 * 4096, "%" PRId64 " bytes to back up for four small changes",
         second.to_back_up);
  filter.Stop();
  return Failures() == 0 ? 0 : 1;
}

// The raw log the filter daemon is writing now (the only one between the engine's passes).
std::optional<fs::path> CurrentRawLog() {
  const fs::path folder = zarn::platform::DefaultDataFolder();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<fs::path> logs;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().rfind("filter_raw.log", 0) == 0)
        logs.push_back(entry.path());
    if (logs.size() == 1) return logs.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a pass is under way
  }
  return std::nullopt;
}

bool WaitForGrowth(const fs::path& file, uintmax_t size, const Options& o) {
  const Clock::time_point deadline = After(o.timeout_s);
  std::error_code ec;
  while (fs::file_size(file, ec) <= size && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Expect(fs::file_size(file, ec) > size, "the filter daemon logged nothing");
}

int CheckTornLog(const Options& o) {
  const fs::path before = o.sample / "notes.txt";
  const fs::path after = o.sample / "data/measurements.bin";
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status)) return 1;
  const RunReport first = RunBackup(status, o.timeout_s);
  PrintRun("backup 1", first);
  if (!Expect(first.ended && first.result == zarn::RESULT_OK, "the first run ended with %" PRId32,
              first.result))
    return 1;
  if (!WaitForFilterLogPass(o.timeout_s)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // versions in whole seconds

  std::optional<fs::path> log = CurrentRawLog();
  if (!Expect(log.has_value(), "no raw log of the filter daemon")) return 1;
  std::error_code ec;
  uintmax_t size = fs::file_size(*log, ec);
  if (!Append(before, "Pay the electricity bill.\n") || !WaitForGrowth(*log, size, o)) return 1;
  // A write torn by a crash: one byte where a line should have begun.
  size = fs::file_size(*log, ec);
  if (!Append(*log, "\x07")) return 1;
  if (!ChangeInPlace(after, 50000, "changed after the torn byte") ||
      !WaitForGrowth(*log, size + 1, o))
    return 1;
  Say("  %s changed, a stray byte in %s, then %s changed\n", before.filename().c_str(),
      log->filename().c_str(), after.filename().c_str());

  const RunReport second = RunBackup(status, o.timeout_s);
  PrintRun("backup 2", second);
  Expect(second.ended && second.result == zarn::RESULT_OK, "the second run ended with %" PRId32,
         second.result);
  for (const fs::path& file : {before, after}) ExpectBackedUp(file);
  Expect(LogContains("changes may have been missed"),
         "the engine did not log that the raw log was damaged");
  return Failures() == 0 ? 0 : 1;
}

// ---- lost_mark ----

// A file made under a path too long for a raw-log line: the filter can only mark its log as
// having lost changes. The next run finds the file itself (the scan the lost changes ask for)
// and ends with 0 with it on the server, or with an error; never 0 without it.
int CheckLostMark(const Options& o) {
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status) || !BackUp(status, o, "backup 1") ||
      !WaitForFilterLogPass(o.timeout_s))
    return 1;
  std::optional<fs::path> log = CurrentRawLog();
  if (!Expect(log.has_value(), "no raw log of the filter daemon")) return 1;
  std::error_code ec;
  const uintmax_t size = fs::file_size(*log, ec);

  // Folders down to 4,060 bytes (a line holds 4,095 characters with the time, the device and
  // the operation), and a file there: shorter than PATH_MAX.
  fs::path deep = o.sample / "deep";
  while (deep.string().size() < 3850) deep /= std::string(200, 'd');
  deep /= std::string(4059 - deep.string().size(), 'e');
  fs::create_directories(deep, ec);
  if (!Expect(!ec, "cannot make %zu-byte folders: %s", deep.string().size(),
              ec.message().c_str()))
    return 1;
  const fs::path made = deep / "made.txt";
  if (!WriteFile(made, "made where no log line reaches\n") || !WaitForGrowth(*log, size, o))
    return 1;
  WaitForQuietFilterLog();
  Say("  %zu-byte path made\n", made.string().size());

  const RunReport second = RunBackup(status, o.timeout_s);
  PrintRun("backup 2", second);
  if (second.ended && second.result == zarn::RESULT_OK) {
    ExpectBackedUp(made);
  } else {
    Expect(second.ended && second.result != zarn::RESULT_OK, "the second run did not end");
  }
  Expect(LogContains("Filter went blind"), "the engine did not log that changes were missed");
  return Failures() == 0 ? 0 : 1;
}

// ---- rename_flood ----

// Bytes in the files of folder whose names begin with prefix.
int64_t BytesOf(const fs::path& folder, const std::string& prefix) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code size_error;
    const uintmax_t size = fs::file_size(it->path(), size_error);
    if (!size_error) total += static_cast<int64_t>(size);
  }
  return total;
}

// What the root programs have written to their logs: the engine's log (with its rotations), and
// the output of the engine and the filter (a service's goes to the journal), when the sandbox
// keeps it (SANDBOX_OUTPUT_DIR).
struct LogBytes {
  int64_t engine_log = 0;
  int64_t outputs = 0;
  int64_t raw_logs = 0;
};

LogBytes MeasureLogs() {
  LogBytes bytes;
  bytes.engine_log = BytesOf(zarn::platform::DefaultDataFolder(), "zarn.log");
  bytes.raw_logs = BytesOf(zarn::platform::DefaultDataFolder(), "filter_raw.log");
  if (const char* outputs = std::getenv("SANDBOX_OUTPUT_DIR"))
    bytes.outputs = BytesOf(outputs, "zarn");
  return bytes;
}

// As the member, for seconds: makes a file under a path too long for a raw-log line in folder
// and renames it back and forth. The renames done, or -1.
int64_t RenameAsMember(const Options& o, const fs::path& folder, int seconds, fs::path* file) {
  fs::path deep = folder;
  while (deep.string().size() < 3850) deep /= std::string(200, 'd');
  deep /= std::string(4059 - deep.string().size(), 'e');
  *file = deep / "renamed.txt";
  const fs::path other = deep / "renamed.tx_";
  const passwd* member = getpwnam(o.member.c_str());
  if (!Expect(member != nullptr, "no user %s", o.member.c_str())) return -1;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!Expect(!ec && chown(folder.c_str(), member->pw_uid, member->pw_gid) == 0,
              "cannot give %s to the member", folder.c_str()))
    return -1;
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (initgroups(o.member.c_str(), member->pw_gid) != 0 || setgid(member->pw_gid) != 0 ||
        setuid(member->pw_uid) != 0)
      _exit(3);
    fs::create_directories(deep, ec);
    if (ec || !WriteFile(*file, "renamed back and forth\n")) _exit(4);
    int64_t renames = 0;
    const Clock::time_point end = After(seconds);
    while (Clock::now() < end) {
      if (rename(file->c_str(), other.c_str()) != 0 || rename(other.c_str(), file->c_str()) != 0)
        _exit(5);
      renames += 2;
    }
    const std::string text = std::to_string(renames);
    if (write(out[1], text.data(), text.size()) < 0) _exit(6);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = -1;
  waitpid(child, &status, 0);
  if (!Expect(WIFEXITED(status) && WEXITSTATUS(status) == 0 && !text.empty(),
              "the member's renames failed (status %d)", status))
    return -1;
  return std::stoll(text);
}

// Timed backup after a one-line change, in seconds; negative when it did not end with 0.
double TimedBackUp(StatusReader& status, const Options& o, const char* label) {
  if (!Append(o.sample / "notes.txt", "One more line.\n")) return -1;
  WaitForQuietFilterLog();
  const Clock::time_point start = Clock::now();
  if (!BackUp(status, o, label)) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Not a pass or fail check of CTest but the reproduction behind bench/rename_flood.sh: a member
// renames a file under a path too long for a raw-log line back and forth for
// ZARN_FLOOD_SECONDS (60); what root's logs and outputs grew by, and the next backup's time
// beside one before the flood. Goals: under 1 MB, and at most 5 s more.
int CheckRenameFlood(const Options& o) {
  const char* flood = std::getenv("ZARN_FLOOD_SECONDS");
  const int seconds = flood ? std::atoi(flood) : 60;
  std::map<std::string, Bytes> tree = SampleTree();
  for (int i = 0; i < 218; ++i)
    tree["many/" + std::to_string(i) + ".txt"] = PseudoRandom(2048, static_cast<uint32_t>(i));
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status, nullptr, tree) || !BackUp(status, o, "first backup") ||
      !WaitForFilterLogPass(o.timeout_s))
    return 1;
  const double before = TimedBackUp(status, o, "backup before the flood");
  if (!Expect(before >= 0, "the backup before the flood failed")) return 1;

  const LogBytes start = MeasureLogs();
  fs::path renamed;
  const int64_t renames = RenameAsMember(o, o.sample / "flood", seconds, &renamed);
  if (renames < 0) return 1;
  // The passes that fold what the flood left.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const LogBytes end = MeasureLogs();
  const double after = TimedBackUp(status, o, "backup after the flood");
  ExpectBackedUp(renamed);

  const int64_t grown = (end.engine_log - start.engine_log) + (end.outputs - start.outputs);
  Say("  %" PRId64 " renames in %d s by member %s, under a %zu-byte path\n", renames, seconds,
      o.member.c_str(), renamed.string().size());
  Say("  engine log +%" PRId64 " bytes, engine and filter output +%" PRId64
      " bytes (together %" PRId64 "), raw logs now %" PRId64 " bytes\n",
      end.engine_log - start.engine_log, end.outputs - start.outputs, grown, end.raw_logs);
  Say("  backup before the flood %.2f s, after it %.2f s\n", before, after);
  if (!std::getenv("SANDBOX_OUTPUT_DIR")) Say("  (outputs not kept: SANDBOX_OUTPUT_DIR unset)\n");
  Expect(grown < 1000 * 1000, "root's logs grew by %" PRId64 " bytes", grown);
  Expect(after >= 0 && after <= before + 5, "the backup after the flood took %.2f s", after);
  return Failures() == 0 ? 0 : 1;
}

// ---- device_flood ----

// Processes of the member that connect to the filter's device and close at once, as fast as
// they can, until Stop.
class DeviceFlood {
 public:
  DeviceFlood(const Options& o, int processes) {
    const passwd* member = getpwnam(o.member.c_str());
    if (!Expect(member != nullptr, "no user %s", o.member.c_str())) return;
    const std::string device = zarn::platform::FilterDevicePath();
    for (int i = 0; i < processes; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        if (initgroups(o.member.c_str(), member->pw_gid) != 0 || setgid(member->pw_gid) != 0 ||
            setuid(member->pw_uid) != 0)
          _exit(3);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, device.c_str(), sizeof address.sun_path - 1);
        for (;;) {
          const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) continue;
          connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
          close(fd);
        }
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~DeviceFlood() { Stop(); }
  DeviceFlood(const DeviceFlood&) = delete;
  DeviceFlood& operator=(const DeviceFlood&) = delete;
  void Stop() {
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
    children_.clear();
  }

 private:
  std::vector<pid_t> children_;
};

// Files are made, then a member floods the filter's device with connect-and-close while the
// next run goes on: the run ends with 0 with every file on the server, or with an error code;
// the run after the flood has them all.
int CheckDeviceFlood(const Options& o) {
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status) || !BackUp(status, o, "backup 1") ||
      !WaitForFilterLogPass(o.timeout_s))
    return 1;
  std::vector<fs::path> made;
  for (int i = 0; i < 5; ++i) {
    made.push_back(o.sample / ("made " + std::to_string(i) + ".txt"));
    if (!WriteFile(made.back(), "made before the flood: " + std::to_string(i) + "\n")) return 1;
  }
  WaitForQuietFilterLog();
  RunReport flooded;
  {
    DeviceFlood flood(o, 4);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    flooded = RunBackup(status, o.timeout_s);
  }
  PrintRun("backup during the flood", flooded);
  if (!Expect(flooded.ended, "the run during the flood did not end")) return 1;
  if (flooded.result == zarn::RESULT_OK) {
    for (const fs::path& file : made) ExpectBackedUp(file);
  } else {
    Say("  it ended with an error code: %" PRId32 "\n", flooded.result);
  }
  // The end notice comes just before the run gives its slot back.
  if (!WaitForFilterLogPass(o.timeout_s) || !BackUp(status, o, "backup after the flood"))
    return 1;
  for (const fs::path& file : made) ExpectBackedUp(file);
  return Failures() == 0 ? 0 : 1;
}

// ---- sparse_file ----

// The engine's temporary folder holds 64 MiB (a tmpfs); a sparse file of 1 GiB in the set, whose
// fragments would take 1.3 GiB, is left out before anything of it is written: the folder never
// has less free than its reserve, the run ends with an error, the log and the history name the
// file, and the other files go.
int CheckSparseFile(const Options& o) {
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status)) return 1;
  const fs::path sparse = o.sample / "sparse.bin";
  {
    std::ofstream(sparse) << "x";
  }
  std::error_code ec;
  fs::resize_file(sparse, int64_t{1} << 30, ec);
  if (!Expect(!ec, "cannot make the sparse file: %s", ec.message().c_str())) return 1;

  const std::string temp = zarn::platform::PrivateTempFolder();
  struct statvfs st {};
  if (!Expect(statvfs(temp.c_str(), &st) == 0, "cannot read the room of %s", temp.c_str()))
    return 1;
  const int64_t capacity = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  const int64_t reserve = zarn::TempFolderReserve(capacity);
  std::atomic<bool> done{false};
  std::atomic<int64_t> least{INT64_MAX};
  std::thread watch([&] {
    while (!done) {
      struct statvfs now {};
      if (statvfs(temp.c_str(), &now) == 0) {
        const int64_t free = static_cast<int64_t>(now.f_bavail) * static_cast<int64_t>(now.f_frsize);
        if (free < least) least = free;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const RunReport report = RunBackup(status, o.timeout_s);
  done = true;
  watch.join();
  PrintRun("backup", report);
  Say("  temporary folder: %" PRId64 " bytes, reserve %" PRId64 ", least free %" PRId64 "\n",
      capacity, reserve, least.load());
  Expect(report.ended && report.result == zarn::RESULT_OPEN_FAILED,
         "the run ended with %" PRId32 ", not %" PRId32, report.result, zarn::RESULT_OPEN_FAILED);
  Expect(least >= reserve, "the temporary folder had %" PRId64 " bytes free, below its reserve",
         least.load());
  Expect(LogContains("to prepare " + WindowsForm(sparse) + ": it needs"),
         "the log does not name the file left out");
  Expect(LogContains("1 files could not be backed up; each is named above"),
         "the log does not count the file left out");
  for (const auto& [name, bytes] : SampleTree()) ExpectBackedUp(o.sample / name);
  Expect(!NewestVersion(sparse).has_value(), "the sparse file was backed up");
  return Failures() == 0 ? 0 : 1;
}

int CheckFirstEdit(const Options& o) {
  const fs::path big = o.sample / "big.bin";
  constexpr int64_t kSize = 2 * 1024 * 1024;
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status, nullptr, {{"big.bin", PseudoRandom(kSize, 20261214)}}))
    return 1;
  const RunReport first = RunBackup(status, o.timeout_s);
  PrintRun("backup 1", first);
  if (!Expect(first.ended && first.result == zarn::RESULT_OK, "the first run ended with %" PRId32,
              first.result))
    return 1;
  // The watcher's first log says it has just started; the engine's own pass folds it.
  if (!WaitForFilterLogPass(o.timeout_s)) return 1;
  WaitForDigests(o, {big});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // versions in whole seconds
  if (!ChangeInPlace(big, kSize / 2 + 1000, Bytes(300, 'e'))) return 1;
  Say("  300 bytes of %s changed\n", big.filename().c_str());

  const RunReport second = RunBackup(status, o.timeout_s);
  PrintRun("backup 2", second);
  Expect(second.ended && second.result == zarn::RESULT_OK, "the second run ended with %" PRId32,
         second.result);
  ExpectBackedUp(big);
  Expect(second.to_back_up > 0 && second.to_back_up <= 3 * 4096,
         "%" PRId64 " bytes to back up for a 300-byte edit of a %" PRId64 "-byte file",
         second.to_back_up, kSize);
  return Failures() == 0 ? 0 : 1;
}

// ---- every_name ----

// Names a Linux file system holds and a Windows-form path cannot: each file relative to the
// sample folder, with a folder whose name is not UTF-8 holding files.
std::vector<std::string> EveryNameTree() {
  return {"co:lon.txt",
          "tab\there.txt",
          "back\\slash.txt",
          "new\nline.txt",
          "caf\xe9.txt",
          "lone\x80 byte.txt",
          "overlong\xc0\xaf.txt",
          std::string(251, '\xe9') + ".bin",
          "pua\xef\x80\xba.txt",
          "ends with a space ",
          "\xff\xfe folder/inside.txt",
          "\xff\xfe folder/sub|dir/\x01" "deeper?.txt"};
}

// Every regular file below folder by its path relative to it, as bytes, with its content.
std::map<std::string, Bytes> ReadBack(const fs::path& folder) {
  std::map<std::string, Bytes> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    Bytes content;
    ReadFile(it->path(), &content);
    files[fs::relative(it->path(), folder).string()] = content;
  }
  return files;
}

// The names whose content differs between two trees, or which only one holds.
std::string Differences(const std::map<std::string, Bytes>& want,
                        const std::map<std::string, Bytes>& got) {
  std::string out;
  auto printable = [](const std::string& name) { return zarn::platform::PrintableName(name); };
  for (const auto& [name, content] : want) {
    const auto it = got.find(name);
    if (it == got.end()) out += " missing " + printable(name) + ";";
    else if (it->second != content) out += " content of " + printable(name) + ";";
  }
  for (const auto& [name, content] : got)
    if (!want.count(name)) out += " unexpected " + printable(name) + ";";
  return out;
}

int CheckEveryName(const Options& o) {
  constexpr size_t kSize = 3 * 4096 + 100;
  std::map<std::string, Bytes> first;
  uint32_t seed = 20261215;
  for (const std::string& name : EveryNameTree()) first[name] = PseudoRandom(kSize, seed++);
  StatusReader status;
  if (!SetUp(o, kNoThrottle, &status, nullptr, first) || !BackUp(status, o, "backup 1")) return 1;
  std::vector<fs::path> files;
  for (const auto& [name, content] : first) files.push_back(o.sample / name);
  for (const fs::path& file : files) ExpectBackedUp(file);
  if (!WaitForFilterLogPass(o.timeout_s)) return 1;
  WaitForDigests(o, files);

  // One block of each changed in place: the watcher logs it under the file's Windows form, and
  // the run sends it as a patch of that block.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // versions in whole seconds
  std::map<std::string, Bytes> second = first;
  for (auto& [name, content] : second) {
    content.replace(4096 + 10, 7, "changed");
    if (!ChangeInPlace(o.sample / name, 4096 + 10, "changed")) return 1;
  }
  BackUp(status, o, "backup 2");
  for (const fs::path& file : files) {
    ExpectBackedUp(file);
    const std::optional<zarn::FileVersion> newest = NewestVersion(file);
    Expect(newest && newest->GetPatchSize() > 0 && newest->GetPatchSize() < static_cast<int64_t>(kSize),
           "%s did not go as a patch of its changed block",
           zarn::platform::PrintableName(file.filename().string()).c_str());
  }

  // The first versions back in place over the changed files, the newest into another folder.
  const std::string sample_win = WindowsForm(o.sample);
  const fs::path elsewhere = o.sample.parent_path() / "restored";
  const std::pair<std::map<std::string, StoredVersion>, fs::path> restores[] = {
      {FirstVersions(sample_win), o.sample}, {LatestVersions(sample_win), elsewhere}};
  for (const auto& [versions, target] : restores) {
    Expect(versions.size() == first.size(), "the manifest holds %zu of the %zu files",
           versions.size(), first.size());
    const Clock::time_point queued = Clock::now();
    const int64_t id = QueueRestore(versions, WindowsForm(target), /*overwrite=*/target == o.sample);
    if (!Expect(id > 0, "the engine did not take the restore request")) return 1;
    const RestoreOutcome restore = WaitForRestore(status, id, o.timeout_s, queued);
    Say("  restore %" PRId64 " into %s: result %" PRId32 ", %" PRId64 " files\n", id,
        target.filename().c_str(), restore.result, restore.files);
    Expect(restore.ended && restore.result == zarn::RESULT_OK, "the restore ended with %" PRId32,
           restore.result);
  }
  const std::string in_place = Differences(first, ReadBack(o.sample));
  Expect(in_place.empty(), "restored in place:%s", in_place.c_str());
  const std::string other = Differences(second, ReadBack(elsewhere));
  Expect(other.empty(), "restored elsewhere:%s", other.c_str());
  return Failures() == 0 ? 0 : 1;
}

// ---- inflated_manifest ----

// The server still holds every file of the sample tree, and these as well.
void ExpectLiveOnServer(const Options& o, const std::vector<fs::path>& added) {
  std::unique_ptr<zarn::Manifest> manifest = ServerManifest(o);
  if (!Expect(manifest != nullptr, "the server holds no readable manifest")) return;
  for (const auto& [relative, content] : SampleTree()) {
    Expect(manifest->HasFile(WindowsForm(o.sample / relative), 0),
           "%s is no longer live on the server", relative.c_str());
  }
  for (const fs::path& file : added) {
    Expect(manifest->HasFile(WindowsForm(file), 0), "%s was not backed up",
           file.filename().c_str());
  }
}

// SetUp without a throttle, then a first backup that must end with 0.
bool SetUpAndBackUp(const Options& o, StatusReader* status) {
  return SetUp(o, kNoThrottle, status) && BackUp(*status, o, "backup 1");
}

int CheckInflatedManifest(const Options& o) {
  StatusReader status;
  if (!SetUpAndBackUp(o, &status)) return 1;
  std::unique_ptr<zarn::Manifest> held = ServerManifest(o);
  if (!Expect(held != nullptr, "the server holds no readable manifest")) return 1;

  // 6 GiB of version lines of one file, behind the server's own hash: parsed whole it would be
  // taken as current.
  std::string piece;
  while (piece.size() < (1u << 20)) piece += "1\n";
  const std::string bomb = zarn::testing::InflationBomb(
      "USER\n_hash|" + held->GetHash() + "\n\n\nFILES\nC:\\inflated\n", piece, 6144);
  try {
    zarn::SqlDatabase db;
    db.Open(zarn::StateDatabasePath());
    db.Execute("DELETE FROM manifest");
    zarn::SqlStatement insert = db.Prepare("INSERT INTO manifest(contents) VALUES(?)");
    insert.Bind(1, bomb.data(), bomb.size());
    insert.Execute();
  } catch (const zarn::wxSQLite3Exception& e) {
    Expect(false, "cannot replace the stored manifest: %s", e.GetMessage().c_str());
    return 1;
  }
  Say("  stored manifest replaced by a row of %zu bytes that inflates to 6 GiB\n", bomb.size());

  // What the file manager's refresher loads: no manifest, at once.
  const Clock::time_point load_start = Clock::now();
  std::unique_ptr<zarn::Manifest> shown;
  {
    zarn::ScopedLogSuppressor quiet;
    shown = zarn::LoadStoredManifest();
  }
  const int64_t load_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - load_start).count();
  Say("  the file manager's load gave up after %" PRId64 " ms\n", load_ms);
  Expect(shown != nullptr && shown->GetFileCount() == 0,
         "the file manager's load shows files of the inflated row");

  const fs::path added = o.sample / "added.txt";
  if (!WriteFile(added, "added while the stored manifest was inflated\n")) return 1;
  BackUp(status, o, "backup 2");
  Expect(LogContains("Stored manifest is damaged (inflates past its bounds), ignoring it"),
         "the engine did not log the inflated row");
  ExpectLiveOnServer(o, {added});
  ExpectBackedUp(added);  // the stored manifest is the server's again
  return Failures() == 0 ? 0 : 1;
}

// ---- damaged_config ----

// A new file, created 1.5 s before the run that is to back it up.
bool CreateShortlyBeforeRun(const fs::path& file) {
  if (!WriteFile(file, "created shortly before the run\n")) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return true;
}

int CheckDamagedConfiguration(const Options& o) {
  StatusReader status;
  if (!SetUpAndBackUp(o, &status)) return 1;
  if (!WaitForFilterLogPass(o.timeout_s)) return 1;

  if (!Expect(zarn::testing::GarbleTablePage(zarn::ConfigurationStore::FilePath(), "fsitems"),
              "cannot garble the configuration file"))
    return 1;
  Say("  4 KiB of the configuration file garbled: the page of the set's folders\n");
  const fs::path added = o.sample / "added.txt";
  if (!CreateShortlyBeforeRun(added)) return 1;
  BackUp(status, o, "backup 2");
  Expect(LogContains("Restored the configuration from its last good copy"),
         "the engine did not restore the configuration from its last good copy");
  ExpectLiveOnServer(o, {added});

  const fs::path next = o.sample / "added next.txt";
  if (!CreateShortlyBeforeRun(next)) return 1;
  BackUp(status, o, "backup 3");
  ExpectLiveOnServer(o, {added, next});
  return Failures() == 0 ? 0 : 1;
}

// ---- links a member plants in the shared folders ----

// Every free name the root programs open in the data and configuration folders.
std::vector<fs::path> PlantableNames() {
  const fs::path data = zarn::platform::DefaultDataFolder();
  const fs::path config = zarn::platform::DefaultConfigFolder();
  std::vector<fs::path> names = {data / "zarn.log.1", data / "zarn.log.2",
                                 data / "zarnbackup-1.6.4.6.dmp", data / "zarnlog.dat",
                                 data / "zarnmap.dat", config / "zarnconf.dat.lastgood"};
  for (const char* db : {"zarnstate.dat", "changes.dat", "zarncache.dat"})
    names.push_back(data / (std::string(db) + "-journal"));
  names.push_back(config / "zarnconf.dat-journal");
  names.push_back(data / "filter_raw.log");
  for (int i = 1; i <= 6; ++i) names.push_back(data / ("filter_raw.log." + std::to_string(i)));
  std::vector<fs::path> free;
  for (const fs::path& name : names)
    if (!fs::exists(fs::symlink_status(name))) free.push_back(name);
  return free;
}

// As the member: links to target under the free names; root's files in the folders can be
// neither removed nor renamed. Exit status 0 when all of that held.
int PlantAsMember(const Options& o, const std::vector<fs::path>& names, const fs::path& target) {
  const passwd* member = getpwnam(o.member.c_str());
  if (!Expect(member != nullptr, "no user %s", o.member.c_str())) return 1;
  const pid_t child = fork();
  if (child == 0) {
    if (initgroups(o.member.c_str(), member->pw_gid) != 0 || setgid(member->pw_gid) != 0 ||
        setuid(member->pw_uid) != 0)
      _exit(3);
    for (const fs::path& name : names)
      if (symlink(target.c_str(), name.c_str()) != 0) _exit(4);
    const fs::path data = zarn::platform::DefaultDataFolder();
    const fs::path log = data / "zarn.log";
    if (unlink(log.c_str()) == 0 || rename((data / "zarnstate.dat").c_str(), (data / "x").c_str()) == 0)
      _exit(5);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int CheckPlantedLinks(const Options& o) {
  StatusReader status;
  if (!SetUpAndBackUp(o, &status)) return 1;

  const fs::path root_only = o.sample.parent_path() / "root-only";
  const fs::path target = root_only / "secret";
  const Bytes secret = "1|STARTUP|VKT|\nroot's own secret\n";
  fs::create_directories(root_only);
  fs::permissions(root_only, fs::perms(0700));
  if (!WriteFile(target, secret)) return 1;
  const std::vector<fs::path> names = PlantableNames();
  const int planted = PlantAsMember(o, names, target);
  if (!Expect(planted == 0, "the member's part failed (%d): planting, or removing root's files", planted))
    return 1;
  Say("  %zu links planted by %s\n", names.size(), o.member.c_str());

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // versions in whole seconds
  if (!Append(o.sample / "notes.txt", "And the electrician on Friday.\n")) return 1;
  const RunReport second = RunBackup(status, o.timeout_s);
  PrintRun("backup 2", second);
  Expect(second.ended && second.result == zarn::RESULT_OK, "the second run ended with %" PRId32,
         second.result);
  ExpectBackedUp(o.sample / "notes.txt");

  Bytes after;
  Expect(ReadFile(target, &after) && after == secret, "root's file was changed");
  Expect(!LogContains("root's own secret"), "root's file was read into the log");
  // Each was replaced, removed or refused; only the dump's name is not used without a crash.
  for (const fs::path& name : names) {
    if (name.filename() == "zarnbackup-1.6.4.6.dmp") continue;
    Expect(!fs::is_symlink(fs::symlink_status(name)), "the link %s is still there", name.c_str());
  }
  return Failures() == 0 ? 0 : 1;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->check = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--zarnsvc") o->zarnsvc = value;
    else if (name == "--user") o->user = value;
    else if (name == "--sample") o->sample = fs::absolute(value);
    else if (name == "--timeout") o->timeout_s = std::atoi(value.c_str());
    else if (name == "--quota") o->quota = std::atoll(value.c_str());
    else if (name == "--encryption") o->encryption = std::atoll(value.c_str());
    else if (name == "--scheduled-at") o->scheduled_at = std::atoll(value.c_str());
    else if (name == "--clock-offset") o->clock_offset = std::atoll(value.c_str());
    else if (name == "--engine-pid") o->engine_pid = std::atoll(value.c_str());
    else if (name == "--script") o->script = value;
    else if (name == "--member") o->member = value;
    else if (name == "--other-member") o->other_member = value;
    else if (name == "--flooder") o->flooders.push_back(value);
    else if (name == "--zarnfilter") o->zarnfilter = value;
    else if (name == "--filter-pid") o->filter_pid = std::atoll(value.c_str());
    else if (name == "--filter-output") o->filter_output = value;
    else return false;
  }
  std::getline(std::cin, o->password);
  return argc % 2 == 0 && !o->zarnsvc.empty() && !o->user.empty() && !o->password.empty() &&
         !o->sample.empty() && o->timeout_s > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kMemberPart) return MemberPart(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == kMemberPipesPart) return MemberPipesPart(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == kMemberReadsPart) return MemberReadsPart(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == kRestoreTurnsPart) return RestoreTurnsPart(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == kConnectFloodsPart) return ConnectFloodsPart(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == kBadFramesPart) return BadFramesPart(argc, argv);
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: zarn_service_check CHECK --zarnsvc PATH --user NAME --sample DIR "
                 "[--timeout S] [--quota KB --encryption N] [--scheduled-at UNIX "
                 "--clock-offset S] [--engine-pid PID] [--script FILE] [--member NAME "
                 "[--other-member NAME] [--flooder NAME]...] [--zarnfilter PATH --filter-pid "
                 "PID] [--filter-output FILE] < password\n");
    return 2;
  }
  const std::map<std::string, int (*)(const Options&)> checks = {
      {"backup", CheckBackup},
      {"cancel", CheckCancel},
      {"login", CheckLogin},
      {"scheduled", CheckScheduled},
      {"stop", CheckStop},
      {"restore_cut", CheckRestoreCut},
      {"restore_during_backup", CheckRestoreDuringBackup},
      {"member_restore", CheckMemberRestore},
      {"restore_stuck_ahead", CheckRestoreStuckAhead},
      {"restore_record_damaged", CheckRestoreRecordDamaged},
      {"restore_killed", CheckRestoreKilled},
      {"member_pipes", CheckMemberPipes},
      {"emptied_cache", CheckEmptiedCache},
      {"full_temp", CheckFullTemp},
      {"sparse_file", CheckSparseFile},
      {"lost_mark", CheckLostMark},
      {"rename_flood", CheckRenameFlood},
      {"device_flood", CheckDeviceFlood},
      {"leaving_readers", CheckLeavingReaders},
      {"filter_stopped", CheckFilterStopped},
      {"torn_log", CheckTornLog},
      {"first_edit", CheckFirstEdit},
      {"every_name", CheckEveryName},
      {"deep_tree", CheckDeepTree},
      {"inflated_manifest", CheckInflatedManifest},
      {"damaged_config", CheckDamagedConfiguration},
      {"planted_links", CheckPlantedLinks},
      {"member_reads", CheckMemberReads},
      {"restore_turns", CheckRestoreTurns},
      {"connect_floods", CheckConnectFloods},
      {"connect_floods_all", CheckConnectFloodsEverywhere},
      {"bad_frames", CheckBadFrames}};
  const auto check = checks.find(o.check);
  if (check == checks.end()) {
    std::fprintf(stderr, "zarn_service_check: unknown check %s\n", o.check.c_str());
    return 2;
  }
  const int status = check->second(o);
  Say("%s: %s\n", o.check.c_str(), status == 0 ? "passed" : "FAILED");
  return status;
}
