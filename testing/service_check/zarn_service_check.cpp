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
//   filter_stopped  changes made while the filter daemon is stopped (the one of --filter-pid,
//              stopped by SIGTERM and started again from --zarnfilter) are backed up by the next
//              run: a block changed in place as a patch, a file grown, one deleted, one created.
//   torn_log   a stray byte in the filter's raw log (a torn write) between two changes: both
//              changed files are backed up by the next run.
//   first_edit a 300-byte edit of a 2 MiB file right after the first backup goes as a patch of
//              its changed blocks, not of every block.
//
// The reference server, zarninstall and the filter daemon must be set up under the same
// ZARN_ROOT; for every check but "stop" without --engine-pid the engine (zarnsvc /f) must run
// too. Exit status 0 when
// the check passed; each failed expectation is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/date_text.h"
#include "core/filter_device.h"
#include "core/machine_id.h"
#include "core/manifest.h"
#include "core/parameters.h"
#include "core/pipe_io.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/sql_exception.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "core/text_helpers.h"
#include "engine_session.h"
#include "platform/named_pipe.h"
#include "platform/service_control.h"
#include "platform/system_root.h"

namespace {

using namespace zarn::demo;
using zarn::PipeMessage;

constexpr char kServiceName[] = "ZarnBackup";
// Bits per second for the checks that follow a whole run: slow enough that a reader can join
// in the middle of the upload, fast enough to end in a few seconds.
constexpr char kSlowThrottle[] = "0:86400:400000";
constexpr char kPausedThrottle[] = "0:86400:0";
constexpr char kNoThrottle[] = "0:86400:-1";

struct Options {
  std::string check;
  std::string zarnsvc;
  std::string user;
  std::string password;
  fs::path sample;
  int timeout_s = 60;
  int64_t quota = 0;
  int64_t encryption = 0;
  int64_t scheduled_at = 0;
  int64_t clock_offset = 0;
  int64_t engine_pid = 0;
  std::string zarnfilter;
  int64_t filter_pid = 0;
};

int g_failures = 0;

bool Expect(bool condition, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Expect(bool condition, const char* format, ...) {
  if (condition) return true;
  ++g_failures;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Say("FAILED: %s\n", text);
  return false;
}

Clock::time_point After(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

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

bool LogContains(const std::string& text) {
  Bytes log;
  return ReadFile(zarn::platform::DefaultDataFolder() + "/zarn.log", &log) &&
         log.find(text) != std::string::npos;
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
  return g_failures == 0 ? 0 : 1;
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
  return g_failures == 0 ? 0 : 1;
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
  return g_failures == 0 ? 0 : 1;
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
  return g_failures == 0 ? 0 : 1;
}

// ---- stop ----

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
    if (!Expect(zarn::platform::RegisterService(kServiceName, o.zarnsvc,
                                                zarn::platform::ServiceStartType::kDemand,
                                                "Zarn Remote Backup"),
                "cannot register the service"))
      return 1;
    const int started = zarn::platform::StartService(kServiceName, o.timeout_s * 1000);
    if (!Expect(started == zarn::platform::kServiceErrorNone, "the service did not start: %d",
                started))
      return 1;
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
  return g_failures == 0 ? 0 : 1;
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

// Where the filter daemon keeps its digests of a file: once there, the file's next change is
// logged as the blocks that changed (and a change while the daemon is stopped can be found).
fs::path DigestRecord(const fs::path& file) {
  const std::string path = file.string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(path.data(), path.size(), digest, &length, EVP_sha256(), nullptr);
  const std::string hex = zarn::HexLower(digest, length);
  return fs::path(zarn::platform::UnderRoot("var/lib/zarn/filter/digests")) / hex.substr(0, 2) / hex;
}

// Waits for them; what a file without digests costs is left to the checks that follow.
void WaitForDigests(const Options& o, const std::vector<fs::path>& files) {
  const Clock::time_point deadline = After(o.timeout_s);
  for (const fs::path& file : files) {
    while (!fs::exists(DigestRecord(file)) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(DigestRecord(file)))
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

// The filter daemon as a child of this check; it ends with the check.
class FilterDaemonProcess {
 public:
  ~FilterDaemonProcess() { Stop(); }
  bool Start(const std::string& program, int timeout_s) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!Expect(pid_ > 0, "cannot start %s", program.c_str())) return false;
    const Clock::time_point deadline = After(timeout_s);
    while (zarn::GetFilterStatus() != 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Expect(zarn::GetFilterStatus() == 0, "the restarted filter daemon does not answer");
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

  FilterDaemonProcess filter;
  if (!filter.Start(o.zarnfilter, o.timeout_s)) return 1;
  const RunReport second = RunBackup(status, o.timeout_s);
  PrintRun("backup 2", second);
  Expect(second.ended && second.result == zarn::RESULT_OK, "the second run ended with %" PRId32,
         second.result);
  for (const fs::path& file : {data, notes, gone, created}) ExpectBackedUp(file);
  // The block changed in place goes as a patch (two blocks at most), not as the whole file.
  Expect(second.to_back_up < 6 * 4096, "%" PRId64 " bytes to back up for four small changes",
         second.to_back_up);
  filter.Stop();
  return g_failures == 0 ? 0 : 1;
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
  return g_failures == 0 ? 0 : 1;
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
  return g_failures == 0 ? 0 : 1;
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
    else if (name == "--zarnfilter") o->zarnfilter = value;
    else if (name == "--filter-pid") o->filter_pid = std::atoll(value.c_str());
    else return false;
  }
  std::getline(std::cin, o->password);
  return argc % 2 == 0 && !o->zarnsvc.empty() && !o->user.empty() && !o->password.empty() &&
         !o->sample.empty() && o->timeout_s > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: zarn_service_check backup|cancel|login|scheduled|stop|filter_stopped|"
                 "torn_log|first_edit --zarnsvc PATH --user NAME --sample DIR [--timeout S] "
                 "[--quota KB --encryption N] [--scheduled-at UNIX --clock-offset S] "
                 "[--engine-pid PID] [--zarnfilter PATH --filter-pid PID] < password\n");
    return 2;
  }
  const std::map<std::string, int (*)(const Options&)> checks = {
      {"backup", CheckBackup},       {"cancel", CheckCancel},
      {"login", CheckLogin},         {"scheduled", CheckScheduled},
      {"stop", CheckStop},           {"filter_stopped", CheckFilterStopped},
      {"torn_log", CheckTornLog},    {"first_edit", CheckFirstEdit}};
  const auto check = checks.find(o.check);
  if (check == checks.end()) {
    std::fprintf(stderr, "zarn_service_check: unknown check %s\n", o.check.c_str());
    return 2;
  }
  const int status = check->second(o);
  Say("%s: %s\n", o.check.c_str(), status == 0 ? "passed" : "FAILED");
  return status;
}
