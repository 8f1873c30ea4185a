// backup_e2e_bench: the driver of backup_e2e_bench.sh. Against a running engine (zarnsvc), filter
// daemon and reference server in one ZARN_ROOT, it sets up one backup set over a tree it writes,
// then times a first backup, a settle backup and incremental backups after a share of the files
// changed, from the status pipe. One key: value line per figure, for the script to collect.
//
//   backup_e2e_bench --user NAME --tree DIR --files N (--total-bytes N | --file-bytes MIN:MAX)
//                    (--change-files N | --change-percent P) [--incrementals N]
//                    [--timeout SECONDS] [--restore 1] [--engine-pid PID] [--server-pid PID]
//                    [--peer-command PATH]  < password
//
// --file-bytes: sizes uniform between MIN and MAX instead of log-uniform to a total.
// --restore 1: after the first backup, restores its versions of every file into DIR.restored
//   (a request queued as the shell extension does), times it and checks the bytes.
// --engine-pid, --server-pid: each timed step also reports the engine's and the server's
//   processor time and the engine's peak resident memory (its high-water mark is reset before
//   each step, which needs root).
// --peer-command: run as "PATH STEP TREE" after each timed step of ours (first, restore,
//   settle, incrementalN) on the same tree; what it prints joins this report.
// --idle-seconds N: at the end, the engine's processor use over N idle seconds (needs
//   --engine-pid).
//
// The tree is written after the folder is watched, so that the filter digests every file as it
// appears: a later in-place edit is then logged as the blocks it touched, as for files that
// have been edited once since installation. Files alternate between compressible text and
// random bytes; sizes are log-uniform over three decades, scaled to the total.
// Half of the changed files get 100 bytes overwritten in the middle, the other half 1 KiB
// appended; changed files are spread evenly over the tree and differ from run to run.
// Uploads are not throttled (an empty throttle schedule).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/parameters.h"
#include "core/pipe_message.h"
#include "engine_session.h"
#include "process_usage.h"
#include "engine_support/file_sizes.h"
#include "platform/windows_path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string user;
  std::string password;
  fs::path tree;
  int64_t files = 0;
  int64_t total_bytes = 0;
  int64_t change_files = 0;
  double change_percent = 0;
  int64_t min_file_bytes = 0;
  int64_t max_file_bytes = 0;
  int incrementals = 1;
  int timeout_s = 3600;
  bool restore = false;
  pid_t engine_pid = 0;
  pid_t server_pid = 0;
  std::string peer_command;
  int idle_seconds = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- The tree ---------------------------------------------------------------------------------

fs::path FilePath(const fs::path& tree, int64_t f) {
  return tree / ("d" + std::to_string(f / 500)) /
         ("f" + std::to_string(f) + (f % 2 == 0 ? ".txt" : ".bin"));
}

// Text that compresses about 3:1: words from a small vocabulary in random order.
void FillText(std::mt19937_64& random, std::string* out) {
  static const char* const kWords[] = {"backup", "server ", "manifest", "block ", "the ",
                                       "of ",    "changes\n", "folder ", "version ", "and "};
  for (size_t i = 0; i < out->size();) {
    const char* word = kWords[random() % 10];
    for (; *word != '\0' && i < out->size(); ++word) (*out)[i++] = *word;
  }
}

void FillRandom(std::mt19937_64& random, std::string* out) {
  for (size_t i = 0; i < out->size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(out->data() + i, &v, std::min<size_t>(8, out->size() - i));
  }
}

std::vector<int64_t> FileSizes(const Options& o) {
  if (o.max_file_bytes == 0) return zarn::testing::LogUniformFileSizes(o.total_bytes, o.files);
  std::mt19937_64 random(7);
  std::vector<int64_t> sizes(static_cast<size_t>(o.files));
  const auto span = static_cast<uint64_t>(o.max_file_bytes - o.min_file_bytes + 1);
  for (int64_t& size : sizes) size = o.min_file_bytes + static_cast<int64_t>(random() % span);
  return sizes;
}

bool WriteTree(const Options& o, int64_t* total) {
  const std::vector<int64_t> sizes = FileSizes(o);
  *total = 0;
  for (int64_t size : sizes) *total += size;
  std::mt19937_64 random(42);
  std::string content;
  for (int64_t f = 0; f < o.files; ++f) {
    const fs::path path = FilePath(o.tree, f);
    if (f % 500 == 0) fs::create_directories(path.parent_path());
    content.resize(static_cast<size_t>(sizes[static_cast<size_t>(f)]));
    if (f % 2 == 0) FillText(random, &content);
    else FillRandom(random, &content);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    if (std::fclose(out) != 0 || !ok) return false;
  }
  return true;
}

// Even-numbered change slots edit in place, odd ones append; `round` shifts the choice so that
// each incremental run changes other files.
bool ChangeFiles(const Options& o, int64_t count, int round, int64_t* bytes_written) {
  const int64_t step = std::max<int64_t>(1, o.files / count);
  std::mt19937_64 random(1000 + static_cast<uint64_t>(round));
  std::string chunk;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t f = (i * step + round * 7 + 3) % o.files;
    const fs::path path = FilePath(o.tree, f);
    const bool append = i % 2 == 1;
    std::FILE* file = std::fopen(path.c_str(), append ? "ab" : "r+b");
    if (file == nullptr) return false;
    chunk.resize(append ? 1024 : 100);
    FillRandom(random, &chunk);
    if (!append) {
      const auto size = static_cast<int64_t>(fs::file_size(path));
      std::fseek(file, static_cast<long>(std::max<int64_t>(0, size / 2 - 50)), SEEK_SET);
    }
    const bool ok = std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
    if (std::fclose(file) != 0 || !ok) return false;
    *bytes_written += static_cast<int64_t>(chunk.size());
  }
  return true;
}

// --- Processes ----------------------------------------------------------------------------------

using zarn::demo::CpuSeconds;
using zarn::demo::PeakResidentKib;
using zarn::demo::ResetPeakResident;

// Processor time and peak memory over one timed step.
class StepUsage {
 public:
  explicit StepUsage(const Options& o)
      : o_(o), engine_(CpuSeconds(o.engine_pid)), server_(CpuSeconds(o.server_pid)) {
    ResetPeakResident(o.engine_pid);
  }
  void Report(const char* label) const {
    if (o_.engine_pid > 0) {
      std::printf("%s_engine_cpu_seconds: %.3f\n", label, CpuSeconds(o_.engine_pid) - engine_);
      std::printf("%s_engine_peak_kib: %" PRId64 "\n", label, PeakResidentKib(o_.engine_pid));
    }
    if (o_.server_pid > 0) {
      std::printf("%s_server_cpu_seconds: %.3f\n", label, CpuSeconds(o_.server_pid) - server_);
    }
    std::fflush(stdout);
  }

 private:
  const Options& o_;
  double engine_;
  double server_;
};

void RunPeers(const Options& o, const std::string& step) {
  if (o.peer_command.empty()) return;
  std::fflush(stdout);
  if (zarn::demo::RunProgram({o.peer_command, step, o.tree.string()}, o.timeout_s) != 0) {
    std::fprintf(stderr, "the peer command failed at %s\n", step.c_str());
  }
}

// --- The engine -------------------------------------------------------------------------------

// A run as the status pipe shows it, with the moment each phase was first seen.
struct Run {
  zarn::demo::RunReport report;
  double seconds = 0;
  std::vector<std::pair<const char*, double>> phases;
};

const char* PhaseName(uint32_t code) {
  switch (code) {
    case zarn::MSG_PHASE_SCANNING: return "scan";
    case zarn::MSG_PHASE_CONNECTING: return "manifest";
    case zarn::MSG_PHASE_BUILD_SET: return "filter_log_and_set";
    case zarn::MSG_PHASE_ANALYZING: return "file_states";
    case zarn::MSG_PHASE_CHANGES: return "changes";
    case zarn::MSG_DELETIONS_START: return "transfer";
    default: return nullptr;
  }
}

Run TimedBackup(zarn::demo::StatusReader& status, int timeout_s) {
  Run run;
  if (!zarn::demo::SendEngineCommand(zarn::MSG_BACKUP_START)) return run;
  const Clock::time_point start = Clock::now();
  // The sender commits each batch between COMMIT_START and COMMIT_DONE; the run's end steps
  // begin with a COMMIT_START that no COMMIT_DONE follows.
  double end_steps = -1;
  zarn::demo::FollowOptions options;
  options.on_message = [&](const zarn::PipeMessage& m) {
    const double at = Seconds(Clock::now() - start);
    const char* phase = PhaseName(m.code);
    if (phase != nullptr &&
        (run.phases.empty() || std::strcmp(run.phases.back().first, phase) != 0)) {
      run.phases.emplace_back(phase, at);
    }
    if (m.code == zarn::MSG_COMMIT_START && end_steps < 0) end_steps = at;
    if (m.code == zarn::MSG_COMMIT_DONE) end_steps = -1;
    if (m.code == zarn::MSG_BACKUP_STOP) {
      if (end_steps >= 0) run.phases.emplace_back("end_steps", end_steps);
      run.seconds = at;
    }
  };
  run.report = zarn::demo::FollowBackup(status, timeout_s, options);
  return run;
}

void Report(const char* label, const Run& run) {
  std::printf("%s_result: %" PRId32 "\n", label, run.report.result);
  std::printf("%s_seconds: %.3f\n", label, run.seconds);
  std::printf("%s_bytes_to_back_up: %" PRId64 "\n", label, run.report.to_back_up);
  std::printf("%s_files_uploaded: %" PRId64 "\n", label, run.report.files_sent);
  std::printf("%s_bytes_sent: %" PRId64 "\n", label, run.report.bytes_sent);
  std::string phases;
  for (size_t i = 0; i < run.phases.size(); ++i) {
    const double end = i + 1 < run.phases.size() ? run.phases[i + 1].second : run.seconds;
    char item[96];
    std::snprintf(item, sizeof item, "%s%s=%.3f", i == 0 ? "" : " ", run.phases[i].first,
                  end - run.phases[i].second);
    phases += item;
  }
  std::printf("%s_phase_seconds: %s\n", label, phases.c_str());
  std::fflush(stdout);
}

struct RestoreRun {
  bool ended = false;
  int32_t result = -1;
  double seconds = 0;
  int64_t files = 0;
  int64_t bytes = 0;
};

// Restores the versions of the first backup into `target` and follows it to its end notice.
RestoreRun TimedRestore(zarn::demo::StatusReader& status, const std::string& tree_win,
                        const fs::path& target, int timeout_s) {
  RestoreRun run;
  const std::map<std::string, zarn::demo::StoredVersion> versions =
      zarn::demo::FirstVersions(tree_win);
  const std::string target_win = zarn::demo::WindowsForm(target);
  const Clock::time_point start = Clock::now();
  if (versions.empty() || target_win.empty() ||
      zarn::demo::QueueRestore(versions, target_win) == 0) {
    return run;
  }
  const Clock::time_point deadline = start + std::chrono::seconds(timeout_s);
  std::unique_ptr<zarn::PipeMessageBase> message;
  while (const zarn::PipeMessage* m = status.NextNotice(deadline, &message)) {
    if (m->code == zarn::MSG_RESTORE_FILE_DONE) ++run.files;
    if (m->code == zarn::MSG_RESTORE_STOP) {
      run.ended = true;
      run.result = m->result;
      break;
    }
  }
  run.seconds = Seconds(Clock::now() - start);
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(target, error)) {
    if (entry.is_regular_file(error)) run.bytes += static_cast<int64_t>(entry.file_size(error));
  }
  return run;
}

bool Configure(const Options& o, const std::string& tree_win) {
  if (!zarn::demo::ConfigureEngine(o.user, o.password, tree_win)) return false;
  // The default schedule holds uploads to 1 Mbit/s even at "no limit"; only an empty one lets
  // the engine send as fast as it can, which is what is measured here.
  zarn::SetThrottleSchedule("");
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--user") o->user = value;
    else if (name == "--tree") o->tree = fs::absolute(value);
    else if (name == "--files") o->files = std::atoll(value);
    else if (name == "--total-bytes") o->total_bytes = std::atoll(value);
    else if (name == "--file-bytes") {
      if (std::sscanf(value, "%" SCNd64 ":%" SCNd64, &o->min_file_bytes, &o->max_file_bytes) != 2)
        return false;
    } else if (name == "--restore") o->restore = std::atoi(value) != 0;
    else if (name == "--engine-pid") o->engine_pid = static_cast<pid_t>(std::atoi(value));
    else if (name == "--server-pid") o->server_pid = static_cast<pid_t>(std::atoi(value));
    else if (name == "--peer-command") o->peer_command = value;
    else if (name == "--idle-seconds") o->idle_seconds = std::atoi(value);
    else if (name == "--change-files") o->change_files = std::atoll(value);
    else if (name == "--change-percent") o->change_percent = std::atof(value);
    else if (name == "--incrementals") o->incrementals = std::atoi(value);
    else if (name == "--timeout") o->timeout_s = std::atoi(value);
    else return false;
  }
  std::getline(std::cin, o->password);
  return argc % 2 == 1 && !o->user.empty() && !o->password.empty() && !o->tree.empty() &&
         o->files > 0 && (o->total_bytes > 0) != (o->max_file_bytes > 0) &&
         o->min_file_bytes <= o->max_file_bytes && (o->change_files > 0) != (o->change_percent > 0) &&
         o->incrementals > 0 && o->timeout_s > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: backup_e2e_bench --user NAME --tree DIR --files N\n"
                 "         (--total-bytes N | --file-bytes MIN:MAX)\n"
                 "         (--change-files N | --change-percent P) [--incrementals N]\n"
                 "         [--timeout SECONDS] [--restore 1] [--engine-pid PID]\n"
                 "         [--server-pid PID] [--peer-command PATH] [--idle-seconds N]\n"
                 "         < password\n");
    return 2;
  }
  const std::optional<std::string> tree_win = zarn::platform::ToWindowsPath(o.tree.string());
  const char* root = std::getenv("ZARN_ROOT");
  if (!tree_win || root == nullptr) {
    std::fprintf(stderr, "the tree needs a Windows-form name and ZARN_ROOT must be set\n");
    return 1;
  }
  const int64_t changes =
      o.change_files > 0 ? o.change_files
                         : std::max<int64_t>(1, std::llround(o.files * o.change_percent / 100));

  zarn::demo::StatusReader status;
  fs::create_directories(o.tree);
  if (!status.Connect(Clock::now() + std::chrono::seconds(60)) || !Configure(o, *tree_win)) {
    std::fprintf(stderr, "the engine's status pipe did not answer, or set-up failed\n");
    return 1;
  }
  const Clock::time_point write_start = Clock::now();
  int64_t total_bytes = 0;
  if (!WriteTree(o, &total_bytes)) {
    std::fprintf(stderr, "cannot write the tree at %s\n", o.tree.c_str());
    return 1;
  }
  zarn::demo::WaitForQuietFilterLog();
  std::printf("files: %" PRId64 "\n", o.files);
  std::printf("total_bytes: %" PRId64 "\n", total_bytes);
  std::printf("tree_write_and_digest_seconds: %.3f\n", Seconds(Clock::now() - write_start));
  std::fflush(stdout);

  std::optional<StepUsage> usage(o);
  const Run first = TimedBackup(status, o.timeout_s);
  Report("first", first);
  usage->Report("first");
  if (!first.report.ended || first.report.result != 0) return 1;
  RunPeers(o, "first");
  if (o.restore) {
    const fs::path target = o.tree.string() + ".restored";
    usage.emplace(o);
    const RestoreRun restore = TimedRestore(status, *tree_win, target, o.timeout_s);
    std::printf("restore_result: %" PRId32 "\n", restore.result);
    std::printf("restore_seconds: %.3f\n", restore.seconds);
    std::printf("restore_files: %" PRId64 "\n", restore.files);
    std::printf("restore_bytes: %" PRId64 "\n", restore.bytes);
    usage->Report("restore");
    std::error_code error;
    fs::remove_all(target, error);
    if (!restore.ended || restore.result != 0 || restore.bytes != total_bytes) {
      std::fprintf(stderr, "the restore failed or brought back other bytes\n");
      return 1;
    }
    RunPeers(o, "restore");
  }
  // The watcher's first log begins with STARTUP: the run after it resends what may have been
  // missed. A real user meets that once, on the day of installation; settle it unmeasured.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const Run settle = TimedBackup(status, o.timeout_s);
  Report("settle", settle);
  if (!settle.report.ended || settle.report.result != 0) return 1;
  RunPeers(o, "settle");

  std::printf("changed_files: %" PRId64 "\n", changes);
  for (int round = 1; round <= o.incrementals; ++round) {
    // Versions are stamped in whole seconds: the next run must fall in a later second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    int64_t written = 0;
    if (!ChangeFiles(o, changes, round, &written)) {
      std::fprintf(stderr, "cannot change the files\n");
      return 1;
    }
    zarn::demo::WaitForQuietFilterLog();
    usage.emplace(o);
    const Run incremental = TimedBackup(status, o.timeout_s);
    const std::string label = "incremental" + std::to_string(round);
    std::printf("%s_bytes_changed: %" PRId64 "\n", label.c_str(), written);
    Report(label.c_str(), incremental);
    usage->Report(label.c_str());
    if (!incremental.report.ended || incremental.report.result != 0) return 1;
    RunPeers(o, label);
  }
  if (o.idle_seconds > 0 && o.engine_pid > 0) {
    const double before = CpuSeconds(o.engine_pid);
    std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
    std::printf("idle_engine_cpu_percent: %.2f\n",
                100 * (CpuSeconds(o.engine_pid) - before) / o.idle_seconds);
  }
  return 0;
}
