// Restore through the running service, and the idle service's processor use.
//
// Run by bench/restore_service_bench.sh, which starts the reference server, zarninstall, the
// filter daemon and the engine (zarnsvc /f) in a temporary ZARN_ROOT, as the demo does, and
// passes the account's password on standard input (first line):
//
//   restore_service_bench --user=NAME --service-pid=PID [--mib=1024] [--idle-seconds=30]
//                         [benchmark flags]  < password
//
//   BM_DecipherBlocks: single-core Blowfish-ECB deciphering in cache, the reference speed.
//   BM_IdleService/reader:R: the engine's processor time (utime+stime from /proc) over the idle
//     period, configured and with no job, without (R=0) and with (R=1) a status pipe reader.
//   BM_RestoreThroughService: one file of --mib MiB is backed up once through the engine, then
//     each iteration queues a restore request as the shell extension does (rows in the state
//     database) and is timed from the queuing to the request's end notice. Counters:
//       ref_MBps      the deciphering speed measured just before and just after, in the same
//                     process: the better of the two, so that a busy moment does not flatter
//       service_MBps  content bytes / (queued -> request ended)
//       client_MBps   content bytes / the file's restore time the engine records (from the
//                     file's header arriving to the file placed): the engine's own share
//       pickup_s      queued -> the engine's start notice (it looks for requests every 500 ms)
//       rebuild_s     start notice -> the file's first byte: mostly the reference server
//                     rebuilding the whole content from its fragments before it sends anything
//       ratio, client_ratio   service_MBps and client_MBps over ref_MBps
//       reported_bytes        sum of the progress notices ("bytes written")
#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brivane/blowfish_ecb.h"
#include "brivane/restore_files.h"
#include "core/parameters.h"
#include "core/pipe_message.h"
#include "core/sql_database.h"
#include "core/sql_exception.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "engine_session.h"

namespace zarn {
namespace {

using demo::Clock;
namespace fs = demo::fs;

struct Options {
  std::string user;
  std::string password;
  pid_t service_pid = 0;
  int64_t mib = 1024;
  int idle_seconds = 30;
};
Options g_options;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path Root() {
  const char* root = std::getenv("ZARN_ROOT");
  return root != nullptr ? fs::path(root) : fs::path();
}

// The stored settings as zarn_demo makes them, with uploads unthrottled: the default schedule
// caps them at 1 Mbit/s, and a line that never matches means no limit; without the activity
// test nothing halves that.
bool Configure(const std::string& sample_win, std::string* error) {
  if (!demo::ConfigureEngine(g_options.user, g_options.password, sample_win)) {
    *error = "cannot configure the engine (see above)";
    return false;
  }
  SetThrottleSchedule("86401:86401:0");
  SetZarnSend(false);
  return true;
}

// The reader waits up to 20 s for the pipe and its first snapshot.
bool Connect(demo::StatusReader& reader) {
  return reader.Connect(Clock::now() + std::chrono::seconds(20));
}

struct Setup {
  bool configured = false;
  std::string error;
  fs::path sample_file;
  std::string sample_win;
  bool backed_up = false;
  double backup_s = 0;
};

Setup& TheSetup() {
  static Setup setup = [] {
    Setup s;
    const fs::path sample = Root() / "home/bench/sample";
    fs::create_directories(sample);
    s.sample_win = demo::WindowsForm(sample);
    s.sample_file = sample / "big.bin";
    if (s.sample_win.empty()) {
      s.error = "the sample folder has no Windows-form name";
      return s;
    }
    s.configured = Configure(s.sample_win, &s.error);
    return s;
  }();
  return setup;
}

// Deterministic incompressible filler, written in 4 MiB pieces.
bool WriteSample(const fs::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> piece(512 * 1024);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t left = size; left > 0 && out;) {
    for (uint64_t& v : piece) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    const auto n = static_cast<std::streamsize>(
        std::min<int64_t>(left, static_cast<int64_t>(piece.size() * sizeof(uint64_t))));
    out.write(reinterpret_cast<const char*>(piece.data()), n);
    left -= n;
  }
  out.close();
  return static_cast<bool>(out);
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream ia(a, std::ios::binary);
  std::ifstream ib(b, std::ios::binary);
  if (!ia || !ib) return false;
  std::vector<char> ba(4 << 20);
  std::vector<char> bb(4 << 20);
  for (;;) {
    ia.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    ib.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (ia.gcount() != ib.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(ia.gcount())) != 0) return false;
    if (ia.gcount() == 0 || !ia || !ib) return ia.eof() && ib.eof();
  }
}

// Writes the sample file and backs it up once; returns false with setup.error on failure.
bool BackUpOnce(Setup& setup) {
  if (setup.backed_up) return true;
  if (!setup.configured) return false;
  const int64_t size = g_options.mib << 20;
  if (!WriteSample(setup.sample_file, size)) {
    setup.error = "cannot write the sample file";
    return false;
  }
  demo::StatusReader status;
  if (!Connect(status)) {
    setup.error = "the engine's status pipe did not answer";
    return false;
  }
  const Clock::time_point start = Clock::now();
  if (!demo::SendEngineCommand(MSG_BACKUP_START)) {
    setup.error = "the engine's command pipe cannot be opened";
    return false;
  }
  const Clock::time_point deadline = start + std::chrono::minutes(30);
  std::unique_ptr<PipeMessageBase> message;
  while (const PipeMessage* m = status.NextNotice(deadline, &message)) {
    if (m->code != MSG_BACKUP_STOP) continue;
    if (m->result != 0) {
      setup.error = "the backup ended with result " + std::to_string(m->result);
      return false;
    }
    setup.backup_s = SecondsSince(start);
    setup.backed_up = true;
    return true;
  }
  setup.error = "no end of the backup within 30 minutes";
  return false;
}

struct RequestEnd {
  bool ended = false;
  int64_t result = -1;
  int64_t file_restore_ms = -1;  // the engine's own figure for the file
};

RequestEnd ReadRequestEnd(int64_t restore_id) {
  RequestEnd end;
  try {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    SqlStatement query = db.Prepare(
        "SELECT r.end_time IS NOT NULL, r.result, f.restore_time FROM restores r "
        "JOIN restore_files f ON f.restore_id = r.restore_id WHERE r.restore_id=?");
    query.Bind(1, restore_id);
    SqlResultSet row = query.Query();
    if (row.Next()) {
      end.ended = row.GetInt(0) != 0;
      end.result = row.GetInt64(1);
      end.file_restore_ms = row.GetInt64(2);
    }
  } catch (const wxSQLite3Exception&) {
  }
  return end;
}

// Bytes per second of DecipherBlocks on 1 MiB in cache, over about a second.
double DecipherBytesPerSecond() {
  BF_KEY key;
  const std::string secret = "reference key";
  BF_set_key(&key, static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(secret.data()));
  std::vector<uint8_t> data(1 << 20, 0x5a);
  int64_t bytes = 0;
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < 1.0) {
    DecipherBlocks(key, data.data(), data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
    bytes += static_cast<int64_t>(data.size());
  }
  return static_cast<double>(bytes) / SecondsSince(start);
}

void BM_DecipherBlocks(benchmark::State& state) {
  BF_KEY key;
  BF_set_key(&key, 3, reinterpret_cast<const unsigned char*>("key"));
  std::vector<uint8_t> data(1 << 20, 0x5a);
  for (auto _ : state) {
    DecipherBlocks(key, data.data(), data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_DecipherBlocks)->UseRealTime();

// Processor time of a process so far, in clock ticks (utime + stime), or -1.
int64_t ProcessTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are counted from its ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    size_t space = text.find(' ', at);
    if (space == std::string::npos) space = text.size();
    fields.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() < 13) return -1;  // fields 3.. ; utime is 14, stime 15
  return std::strtoll(fields[11].c_str(), nullptr, 10) + std::strtoll(fields[12].c_str(), nullptr, 10);
}

void BM_IdleService(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.configured || g_options.service_pid <= 0) {
    state.SkipWithError(setup.configured ? "no --service-pid" : setup.error.c_str());
    return;
  }
  demo::StatusReader reader;
  if (state.range(0) != 0 && !Connect(reader)) {
    state.SkipWithError("the engine's status pipe did not answer");
    return;
  }
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double busy_s = 0;
  double wall_s = 0;
  for (auto _ : state) {
    // Let start-up and the configuration's effects settle first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t before = ProcessTicks(g_options.service_pid);
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_options.idle_seconds));
    const int64_t after = ProcessTicks(g_options.service_pid);
    wall_s += SecondsSince(start);
    if (before < 0 || after < 0) {
      state.SkipWithError("cannot read the engine's /proc/PID/stat");
      return;
    }
    busy_s += static_cast<double>(after - before) * tick;
    state.SetIterationTime(SecondsSince(start));
  }
  state.counters["cpu_s"] = busy_s;
  state.counters["cpu_pct_of_core"] = 100.0 * busy_s / wall_s;
}
BENCHMARK(BM_IdleService)->ArgName("reader")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_RestoreThroughService(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!BackUpOnce(setup)) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  // Backed up once: its first version is the one.
  const std::map<std::string, demo::StoredVersion> versions = demo::FirstVersions(setup.sample_win);
  const auto version = versions.find("big.bin");
  if (version == versions.end()) {
    state.SkipWithError("the stored manifest does not list the sample file");
    return;
  }
  const int64_t content = version->second.size;
  double reference = DecipherBytesPerSecond();
  double total_s = 0;
  double client_s = 0;
  double pickup_s = 0;
  double rebuild_s = 0;
  int64_t reported = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path target_folder = Root() / ("home/bench/restored" + std::to_string(round++));
    const fs::path target = target_folder / "big.bin";
    demo::StatusReader status;
    if (!Connect(status)) {
      state.SkipWithError("the engine's status pipe did not answer");
      return;
    }
    const Clock::time_point start = Clock::now();
    const int64_t restore_id = demo::QueueRestore({*version}, demo::WindowsForm(target_folder));
    if (restore_id == 0) {
      state.SkipWithError("cannot queue the restore");
      return;
    }
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> first_byte;
    std::optional<Clock::time_point> end;
    std::unique_ptr<PipeMessageBase> message;
    int64_t progress = 0;
    const Clock::time_point deadline = start + std::chrono::minutes(20);
    while (const PipeMessage* m = status.NextNotice(deadline, &message)) {
      if (m->code == MSG_RESTORE_START && !started) started = Clock::now();
      if (m->code == MSG_RESTORE_FILE && !first_byte) first_byte = Clock::now();
      if (m->code == MSG_RESTORE_PROGRESS) progress += m->amount;
      if (m->code == MSG_RESTORE_STOP) {
        end = Clock::now();
        break;
      }
    }
    const RequestEnd outcome = ReadRequestEnd(restore_id);
    if (!end || !outcome.ended || outcome.result != 0) {
      state.SkipWithError("the restore did not end with success");
      return;
    }
    const double seconds = std::chrono::duration<double>(*end - start).count();
    state.SetIterationTime(seconds);
    total_s += seconds;
    client_s += static_cast<double>(outcome.file_restore_ms) / 1000.0;
    if (started) pickup_s += std::chrono::duration<double>(*started - start).count();
    if (started && first_byte) {
      rebuild_s += std::chrono::duration<double>(*first_byte - *started).count();
    }
    reported = progress;

    state.PauseTiming();
    const bool same = SameContent(setup.sample_file, target);
    fs::remove_all(target_folder);
    state.ResumeTiming();
    if (!same) {
      state.SkipWithError("the restored file differs from the original");
      return;
    }
  }
  reference = std::max(reference, DecipherBytesPerSecond());
  const double rounds = static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(content) * rounds;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ref_MBps"] = reference / 1e6;
  state.counters["service_MBps"] = bytes / total_s / 1e6;
  state.counters["client_MBps"] = bytes / client_s / 1e6;
  state.counters["ratio"] = bytes / total_s / reference;
  state.counters["client_ratio"] = bytes / client_s / reference;
  state.counters["pickup_s"] = pickup_s / rounds;
  state.counters["rebuild_s"] = rebuild_s / rounds;
  state.counters["backup_s"] = setup.backup_s;
  state.counters["reported_bytes"] = static_cast<double>(reported);
}
BENCHMARK(BM_RestoreThroughService)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// Takes this program's own flags out of argv; the rest go to the benchmark library.
bool TakeOptions(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&arg](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
      return arg.substr(prefix.size());
    };
    if (auto v = value("--user")) g_options.user = *v;
    else if (auto p = value("--service-pid")) g_options.service_pid = std::atoi(p->c_str());
    else if (auto m = value("--mib")) g_options.mib = std::atoll(m->c_str());
    else if (auto s = value("--idle-seconds")) g_options.idle_seconds = std::atoi(s->c_str());
    else argv[kept++] = argv[i];
  }
  *argc = kept;
  std::getline(std::cin, g_options.password);
  return !g_options.user.empty() && !g_options.password.empty() && g_options.mib > 0 &&
         g_options.idle_seconds > 0 && !Root().empty();
}

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) {
  if (!zarn::TakeOptions(&argc, argv)) {
    std::fprintf(stderr,
                 "usage: ZARN_ROOT=... restore_service_bench --user=NAME --service-pid=PID "
                 "[--mib=N] [--idle-seconds=N] [benchmark flags] < password\n"
                 "(normally run through bench/restore_service_bench.sh)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
