// The filter daemon under load, run in-process on a temporary root whose only volume is "/".
//
// Load: --hot-files files (default 1,000) of --file-kib KiB in folders of 100, each
// modification rewriting one 4096-byte block with unique bytes (open, pwrite, close), paced at
// --rate per second (0: as fast as one thread can) for --seconds. Afterwards the log must name
// each modified block in a WRITE range logged no earlier than the block's last modification
// began, and hold no STARTUP beyond the first (a lost-event marker).
//
// Memory: --files empty files (default 1,000,000) in folders of --per-folder (default 1,000),
// created before the daemon starts, then watched; a few thousand of them are then modified.
// VmHWM is reset before the phase (clear_refs 5), so it is the phase's own peak.
//
// Background digesting: --digest-files files (default 256) of --digest-kib KiB (default 1024)
// exist before the daemon starts; it digests them at --digest-rate MiB/s (0: no limit; default
// the daemon's own limit) while the load above runs on the hot files. Figures: the digesting's
// throughput and processor time, and the load's recorded rate and misses beside it. The files
// are fresh, so they are read from the page cache: the figures are the digesting's own cost.
//
// Long use (not in "all"): --tree-files files of 2 KiB (default 20,000) in folders of 100,
// then --rounds rounds (default 1,000), each a day's use in small: 30 files rewritten in one
// block, 20 new files, 10 deleted and one folder of 100 renamed, the log switched after each as
// the engine's pass does. Every 50 rounds, once the log is quiet, the heap in use (mallinfo2)
// and the resident size: a leak is a slope, a plateau a level.
//
// Plain main rather than Google Benchmark: the figures are a sustained rate and a peak, not the
// time of a repeatable call. Usage:
//   filter_daemon_bench [--phase=load|memory|digest|rounds|all] [--files=N] [--per-folder=N]
//                       [--rate=N] [--seconds=N] [--hot-files=N] [--file-kib=N]
//                       [--digest-files=N] [--digest-kib=N] [--digest-rate=MIB]
//                       [--tree-files=N] [--rounds=N]
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/filter_device.h"
#include "core/filter_list.h"
#include "platform/system_root.h"
#include "platform/utf16.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "zarnfilter/filter_daemon.h"

namespace zarn::filter {
namespace {

constexpr char kRootOnlyMountInfo[] = "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
constexpr int kBlock = 4096;

struct Options {
  std::string phase = "all";
  int64_t files = 1000000;
  int64_t per_folder = 1000;
  int64_t rate = 10000;
  int64_t seconds = 10;
  int64_t hot_files = 1000;
  int64_t file_kib = 16;
  int64_t digest_files = 256;
  int64_t digest_kib = 1024;
  int64_t digest_rate = -1;  // MiB/s; -1: the daemon's default
  int64_t tree_files = 20000;
  int64_t rounds = 1000;
};

using Steady = std::chrono::steady_clock;

double SecondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

int64_t ReadProcNumber(const std::string& path) {
  std::ifstream in(path);
  int64_t value = -1;
  in >> value;
  return value;
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
int64_t StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

void ResetPeak() {
  malloc_trim(0);  // what an earlier phase freed is not this phase's
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0 || write(fd, "5", 1) != 1)
    std::printf("  (cannot reset VmHWM: the peak includes earlier phases)\n");
  if (fd >= 0) close(fd);
}

void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
}

void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  MakeFolder(path);
}

std::string FileName(const std::string& top, int64_t index, int64_t per_folder) {
  return top + "/d" + std::to_string(index / per_folder) + "/f" + std::to_string(index);
}

// Creates files [0, count) below top, folders of per_folder, on several threads.
void CreateFiles(const std::string& top, int64_t count, int64_t per_folder, int64_t size) {
  const int64_t folders = (count + per_folder - 1) / per_folder;
  for (int64_t d = 0; d < folders; ++d) MakeFolder(top + "/d" + std::to_string(d));
  const std::string content(static_cast<size_t>(size), 'x');
  std::atomic<int64_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int64_t i; (i = next.fetch_add(1)) < count;) {
        const std::string path = FileName(top, i, per_folder);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || (size > 0 && write(fd, content.data(), content.size()) != size)) {
          std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
          std::exit(1);
        }
        close(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// The daemon in a fresh root, logging the folder top (created) on volume 1.
class DaemonUnderTest {
 public:
  DaemonUnderTest() {
    MakeFolders(top_);
    MakeFolders(root_.Under("var/lib/zarn/data"));
    MakeFolders(platform::WindowsFolder());
  }
  ~DaemonUnderTest() {
    if (daemon_) daemon_->Stop();
  }
  const std::string& top() const { return top_; }
  const std::string& log() const { return log_; }

  // Switches the daemon to a fresh log and removes the one it wrote, as the engine's pass does.
  bool RotateLog() {
    const std::string fresh = log_ + "." + std::to_string(++log_serial_ % 2);
    std::string previous;
    if (!SwitchFilterLogFile(platform::ToWindowsPath(fresh).value_or(""), &previous)) return false;
    std::optional<std::string> old = platform::ToPosixPath(previous);
    if (old) unlink(old->c_str());
    return true;
  }

  // digest_rate: bytes a second for the background digesting (-1: the default; 0: no limit).
  bool Start(int64_t digest_rate = -1) {
    FilterDaemonOptions options = DefaultFilterDaemonOptions();
    if (digest_rate >= 0) options.digest_bytes_per_s = digest_rate;
    daemon_ = std::make_unique<FilterDaemon>(options);
    std::string error;
    if (!daemon_->Start(&error)) {
      std::fprintf(stderr, "daemon: %s\n", error.c_str());
      return false;
    }
    std::string previous;
    return SwitchFilterLogFile(platform::ToWindowsPath(log_).value_or(""), &previous) &&
           WriteFilterList({platform::ToWindowsPath(top_).value_or("")});
  }
  void Stop() { daemon_->Stop(); }
  bool BackgroundIdle() const { return daemon_->BackgroundIdle(); }

 private:
  zarn::testing::TempRoot root_;
  platform::FakeVolumes volumes_{kRootOnlyMountInfo};
  platform::ScopedVolumesOverride use_volumes_{volumes_};
  const std::string top_ = root_.Under("home/bench");
  const std::string log_ = root_.Under("var/lib/zarn/data/filter_raw.log");
  int log_serial_ = 0;
  std::unique_ptr<FilterDaemon> daemon_;
};

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits until the log has stopped growing for quiet_ms; the time of its last growth.
Steady::time_point WaitForQuietLog(const std::string& log, int quiet_ms) {
  int64_t size = FileSize(log);
  Steady::time_point last = Steady::now();
  while (Steady::now() - last < std::chrono::milliseconds(quiet_ms)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t now = FileSize(log);
    if (now != size) {
      size = now;
      last = Steady::now();
    }
  }
  return last;
}

struct LogSummary {
  int64_t lines = 0;
  int64_t writes = 0;
  int64_t startups = 0;  // the first is the start of logging; more are lost-event markers
  int64_t shutdowns = 0;
};

int64_t UnixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One modification: block key (file * blocks + block) and when it began (Unix ms).
struct Modification {
  int64_t key;
  int64_t ms;
};

// Reads the log; for each block in *latest, the time of the last WRITE range naming it (lines
// of "...\d<folder>\f<index>" files).
LogSummary ReadLog(const std::string& log, int64_t files, int64_t blocks,
                   std::unordered_map<int64_t, int64_t>* latest) {
  LogSummary s;
  std::ifstream in(log, std::ios::binary);
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string bytes = raw.str();
  const std::string text =
      platform::DecodeUtf16Le(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    ++s.lines;
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
      f.push_back(line.substr(start, bar - start));
    f.push_back(line.substr(start));
    if (f.size() >= 2 && f[1] == "STARTUP") ++s.startups;
    if (f.size() >= 2 && f[1] == "SHUTDOWN") ++s.shutdowns;
    if (f.size() != 5 || f[3] != "WRITE") continue;
    ++s.writes;
    const size_t name = f[2].rfind("\\f");
    if (name == std::string::npos) continue;
    const int64_t file = std::atoll(f[2].c_str() + name + 2);
    uint32_t high = 0, low = 0, length = 0;
    if (file < 0 || file >= files ||
        std::sscanf(f[4].c_str(), "%8" SCNx32 "-%8" SCNx32 "/%8" SCNx32, &high, &low, &length) != 3)
      continue;
    const int64_t offset = static_cast<int64_t>(high) << 32 | low;
    const int64_t ms = std::atoll(f[0].c_str()) / 10000 - 11644473600000;
    for (int64_t b = offset / kBlock; b < blocks && b * kBlock < offset + length; ++b) {
      auto it = latest->find(file * blocks + b);
      if (it != latest->end()) it->second = std::max(it->second, ms);
    }
  }
  return s;
}

struct Drive {
  int64_t done = 0;
  double seconds = 0;
};

// Rewrites random blocks of files [0, files) at rate per second (0: unpaced) for seconds;
// records each modification.
Drive Modify(const std::string& top, int64_t files, int64_t per_folder, int64_t blocks,
             int64_t rate, int64_t seconds, std::vector<Modification>* modified) {
  std::mt19937_64 random(42);
  std::vector<char> data(kBlock);
  Drive d;
  const Steady::time_point start = Steady::now();
  const Steady::time_point end = start + std::chrono::seconds(seconds);
  while (true) {
    const Steady::time_point now = Steady::now();
    if (now >= end) break;
    if (rate > 0) {
      const int64_t due = static_cast<int64_t>(std::chrono::duration<double>(now - start).count() *
                                               static_cast<double>(rate));
      if (d.done >= due) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
    }
    const int64_t file = static_cast<int64_t>(random() % static_cast<uint64_t>(files));
    const int64_t block = static_cast<int64_t>(random() % static_cast<uint64_t>(blocks));
    std::snprintf(data.data(), data.size(), "modification %" PRId64, d.done);
    const std::string path = FileName(top, file, per_folder);
    modified->push_back({file * blocks + block, UnixMsNow()});
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, data.data(), data.size(), block * kBlock) != kBlock) {
      std::fprintf(stderr, "cannot modify %s: %s\n", path.c_str(), std::strerror(errno));
      std::exit(1);
    }
    close(fd);
    ++d.done;
  }
  d.seconds = SecondsSince(start);
  return d;
}

struct Verdict {
  int64_t missed_blocks = 0;
  int64_t lost_markers = 0;
};

Verdict Check(const std::string& log, int64_t files, int64_t blocks,
              const std::vector<Modification>& modified) {
  // Every modification is reported when a WRITE range names its block no earlier than the
  // last modification of that block began.
  std::unordered_map<int64_t, int64_t> last_modified, last_written;
  for (const Modification& m : modified) {
    int64_t& ms = last_modified[m.key];
    ms = std::max(ms, m.ms);
    last_written[m.key] = -1;
  }
  LogSummary s = ReadLog(log, files, blocks, &last_written);
  Verdict v;
  v.lost_markers = std::max<int64_t>(0, s.startups - 1);
  for (const auto& [key, ms] : last_modified)
    if (last_written[key] < ms) ++v.missed_blocks;
  std::printf("  log: %" PRId64 " lines, %" PRId64 " WRITE, %" PRId64 " STARTUP, %" PRId64
              " SHUTDOWN\n",
              s.lines, s.writes, s.startups, s.shutdowns);
  return v;
}

bool RunLoad(const Options& o) {
  std::printf("load: %" PRId64 " files of %" PRId64 " KiB, target %" PRId64
              " modifications/s for %" PRId64 " s\n",
              o.hot_files, o.file_kib, o.rate, o.seconds);
  ResetPeak();
  DaemonUnderTest d;
  const int64_t blocks = std::max<int64_t>(1, o.file_kib * 1024 / kBlock);
  CreateFiles(d.top(), o.hot_files, 100, blocks * kBlock);
  if (!d.Start()) return false;
  std::vector<Modification> modified;
  modified.reserve(static_cast<size_t>(std::max<int64_t>(o.rate, 20000) * o.seconds));
  const Steady::time_point start = Steady::now();
  const Drive drive = Modify(d.top(), o.hot_files, 100, blocks, o.rate, o.seconds, &modified);
  const Steady::time_point caught_up = WaitForQuietLog(d.log(), 1000);
  const double busy = std::chrono::duration<double>(caught_up - start).count();
  d.Stop();
  const int64_t hwm = StatusKib("VmHWM");  // before the log is read in
  std::printf("  driven: %" PRId64 " modifications in %.2f s = %.0f/s\n", drive.done,
              drive.seconds, static_cast<double>(drive.done) / drive.seconds);
  std::printf("  daemon: log settled %.2f s after the start = %.0f modifications/s recorded\n",
              busy, static_cast<double>(drive.done) / busy);
  const Verdict v = Check(d.log(), o.hot_files, blocks, modified);
  std::printf("  lost-event markers: %" PRId64 ", modifications without a later WRITE range: %" PRId64
              "\n",
              v.lost_markers, v.missed_blocks);
  std::printf("  VmHWM %" PRId64 " KiB\n", hwm);
  return v.lost_markers == 0 && v.missed_blocks == 0;
}

bool RunMemory(const Options& o) {
  const int64_t folders = (o.files + o.per_folder - 1) / o.per_folder;
  const int64_t max_watches = ReadProcNumber("/proc/sys/fs/inotify/max_user_watches");
  std::printf("memory: %" PRId64 " files in %" PRId64 " folders; fs.inotify.max_user_watches = %" PRId64
              "\n",
              o.files, folders, max_watches);
  if (max_watches >= 0 && folders + 16 > max_watches) {
    std::printf("  skipped: %" PRId64 " watches needed, the limit is %" PRId64 "\n", folders + 16,
                max_watches);
    return true;
  }
  DaemonUnderTest d;
  Steady::time_point start = Steady::now();
  CreateFiles(d.top(), o.files, o.per_folder, 0);
  std::printf("  created in %.1f s\n", SecondsSince(start));
  ResetPeak();
  const int64_t before = StatusKib("VmRSS");
  start = Steady::now();
  if (!d.Start()) return false;
  std::printf("  watched in %.1f s (VmRSS before %" PRId64 " KiB, after %" PRId64 " KiB)\n",
              SecondsSince(start), before, StatusKib("VmRSS"));
  std::vector<Modification> modified;
  modified.reserve(static_cast<size_t>(std::max<int64_t>(o.rate, 20000) * 2));
  const Drive drive = Modify(d.top(), o.files, o.per_folder, 1, o.rate, 2, &modified);
  WaitForQuietLog(d.log(), 1000);
  d.Stop();
  std::printf("  then %" PRId64 " modifications of random files at %.0f/s\n", drive.done,
              static_cast<double>(drive.done) / drive.seconds);
  const int64_t hwm = StatusKib("VmHWM");
  const Verdict v = Check(d.log(), o.files, 1, modified);
  std::printf("  lost-event markers: %" PRId64 ", modifications without a later WRITE range: %" PRId64
              "\n",
              v.lost_markers, v.missed_blocks);
  std::printf("  VmHWM %" PRId64 " KiB (%.1f MiB) with %" PRId64 " files watched\n", hwm,
              static_cast<double>(hwm) / 1024.0, o.files);
  return v.lost_markers == 0 && v.missed_blocks == 0 && hwm < 64 * 1024;
}

double ProcessCpuSeconds() {
  rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool RunDigest(const Options& o) {
  const int64_t bytes = o.digest_files * o.digest_kib * 1024;
  std::printf("digest: %" PRId64 " files of %" PRId64 " KiB (%.0f MiB) digested in the background"
              " at %s, beside the load on %" PRId64 " hot files at %" PRId64 "/s\n",
              o.digest_files, o.digest_kib, static_cast<double>(bytes) / (1 << 20),
              o.digest_rate < 0    ? "the default limit"
              : o.digest_rate == 0 ? "no limit"
                                   : (std::to_string(o.digest_rate) + " MiB/s").c_str(),
              o.hot_files, o.rate);
  DaemonUnderTest d;
  const int64_t blocks = std::max<int64_t>(1, o.file_kib * 1024 / kBlock);
  CreateFiles(d.top(), o.hot_files, 100, blocks * kBlock);
  const std::string cold = d.top() + "/cold";
  MakeFolder(cold);
  CreateFiles(cold, o.digest_files, 100, o.digest_kib * 1024);
  const double cpu_before = ProcessCpuSeconds();
  const Steady::time_point start = Steady::now();
  if (!d.Start(o.digest_rate < 0 ? -1 : o.digest_rate * 1024 * 1024)) return false;
  std::vector<Modification> modified;
  modified.reserve(static_cast<size_t>(std::max<int64_t>(o.rate, 20000) * o.seconds));
  const Drive drive = Modify(d.top(), o.hot_files, 100, blocks, o.rate, o.seconds, &modified);
  const Steady::time_point caught_up = WaitForQuietLog(d.log(), 1000);
  while (!d.BackgroundIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double digest_s = SecondsSince(start);
  const double cpu = ProcessCpuSeconds() - cpu_before;
  d.Stop();
  int64_t records = 0;
  int64_t disk = 0;
  const std::string database = platform::UnderRoot("var/lib/zarn/filter/digests.db");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (stat((database + suffix).c_str(), &st) == 0)
      disk += static_cast<int64_t>(st.st_blocks) * 512;
  }
  BlockDigestStore store(database);
  store.ListRecords([&records](const std::string&) {
    ++records;
    return true;
  });
  const double busy = std::chrono::duration<double>(caught_up - start).count();
  std::printf("  driven: %" PRId64 " modifications in %.2f s = %.0f/s; log settled %.2f s after "
              "the start = %.0f/s recorded\n",
              drive.done, drive.seconds, static_cast<double>(drive.done) / drive.seconds, busy,
              static_cast<double>(drive.done) / busy);
  const int64_t all_bytes = bytes + o.hot_files * blocks * kBlock;
  std::printf("  digesting done %.2f s after the start: %.0f MiB/s over %.0f MiB; process "
              "processor time %.2f s (%.2f s per GiB)\n",
              digest_s, static_cast<double>(all_bytes) / (1 << 20) / digest_s,
              static_cast<double>(all_bytes) / (1 << 20), cpu,
              cpu / (static_cast<double>(all_bytes) / (1 << 30)));
  std::printf("  %" PRId64 " records, %.1f MiB on disk (%.1f KiB a file)\n", records,
              static_cast<double>(disk) / (1 << 20),
              records ? static_cast<double>(disk) / 1024 / static_cast<double>(records) : 0.0);
  const Verdict v = Check(d.log(), o.hot_files, blocks, modified);
  std::printf("  lost-event markers: %" PRId64 ", modifications without a later WRITE range: %" PRId64
              "\n",
              v.lost_markers, v.missed_blocks);
  return v.lost_markers == 0 && v.missed_blocks == 0;
}

void WriteWhole(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  close(fd);
}

bool RunRounds(const Options& o) {
  constexpr int64_t kPerFolder = 100;
  constexpr int64_t kFileBytes = 2048;
  std::printf("rounds: %" PRId64 " files of 2 KiB in folders of 100, %" PRId64
              " rounds of 30 rewritten, 20 new, 10 deleted and a folder renamed\n",
              o.tree_files, o.rounds);
  DaemonUnderTest d;
  CreateFiles(d.top(), o.tree_files, kPerFolder, kFileBytes);
  // Folder names, and the files of each (names within the folder).
  std::vector<std::string> folders;
  std::vector<std::vector<std::string>> names;
  for (int64_t i = 0; i < o.tree_files; ++i) {
    if (i % kPerFolder == 0) {
      folders.push_back("d" + std::to_string(i / kPerFolder));
      names.emplace_back();
    }
    names.back().push_back("f" + std::to_string(i));
  }
  if (!d.Start()) return false;
  while (!d.BackgroundIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::mt19937_64 random(7);
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  std::string block(kBlock, 'x');
  int64_t serial = 0;
  const Steady::time_point start = Steady::now();
  for (int64_t round = 1; round <= o.rounds; ++round) {
    for (int i = 0; i < 30; ++i) {
      const size_t f = pick(folders.size());
      if (names[f].empty()) continue;
      const std::string path = d.top() + "/" + folders[f] + "/" + names[f][pick(names[f].size())];
      std::snprintf(block.data(), block.size(), "round %" PRId64 " edit %d", round, i);
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || pwrite(fd, block.data(), 100, 0) != 100) return false;
      close(fd);
    }
    for (int i = 0; i < 20; ++i) {
      const size_t f = pick(folders.size());
      const std::string name = "n" + std::to_string(++serial);
      WriteWhole(d.top() + "/" + folders[f] + "/" + name, std::string(kFileBytes, 'n'));
      names[f].push_back(name);
    }
    for (int i = 0; i < 10; ++i) {
      const size_t f = pick(folders.size());
      if (names[f].empty()) continue;
      const size_t k = pick(names[f].size());
      unlink((d.top() + "/" + folders[f] + "/" + names[f][k]).c_str());
      names[f].erase(names[f].begin() + static_cast<std::ptrdiff_t>(k));
    }
    const size_t f = pick(folders.size());
    const std::string renamed = "r" + std::to_string(round);
    if (rename((d.top() + "/" + folders[f]).c_str(), (d.top() + "/" + renamed).c_str()) != 0)
      return false;
    folders[f] = renamed;
    WaitForQuietLog(d.log(), 200);
    if (!d.RotateLog()) return false;
    if (round % 50 == 0 || round == 1) {
      while (!d.BackgroundIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const struct mallinfo2 heap = mallinfo2();
      std::printf("  round %5" PRId64 " (%.0f s): heap in use %8.2f MiB, resident %8.2f MiB\n",
                  round, SecondsSince(start), static_cast<double>(heap.uordblks) / (1 << 20),
                  static_cast<double>(StatusKib("VmRSS")) / 1024.0);
    }
  }
  d.Stop();
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    int64_t* number = key == "--files"       ? &o->files
                      : key == "--per-folder" ? &o->per_folder
                      : key == "--rate"       ? &o->rate
                      : key == "--seconds"    ? &o->seconds
                      : key == "--hot-files"  ? &o->hot_files
                      : key == "--file-kib"   ? &o->file_kib
                      : key == "--digest-files" ? &o->digest_files
                      : key == "--digest-kib"   ? &o->digest_kib
                      : key == "--digest-rate"  ? &o->digest_rate
                      : key == "--tree-files"   ? &o->tree_files
                      : key == "--rounds"       ? &o->rounds
                                              : nullptr;
    if (key == "--phase" && (value == "load" || value == "memory" || value == "digest" ||
                             value == "rounds" || value == "all")) {
      o->phase = value;
    } else if (number && !value.empty()) {
      *number = std::atoll(value.c_str());
      if (*number < 0 || (*number == 0 && number != &o->rate && number != &o->digest_rate))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace zarn::filter

int main(int argc, char** argv) {
  zarn::filter::Options options;
  if (!zarn::filter::ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--phase=load|memory|digest|rounds|all] [--files=N] "
                 "[--per-folder=N] [--rate=N] [--seconds=N] [--hot-files=N] [--file-kib=N] "
                 "[--digest-files=N] [--digest-kib=N] [--digest-rate=MIB] [--tree-files=N] "
                 "[--rounds=N]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when the output is a file
  zarn::testing::LogCapture quiet;  // the daemon's own warnings would flood the output
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  if (options.phase == "load" || options.phase == "all") ok = zarn::filter::RunLoad(options) && ok;
  if (options.phase == "memory" || options.phase == "all")
    ok = zarn::filter::RunMemory(options) && ok;
  if (options.phase == "digest" || options.phase == "all")
    ok = zarn::filter::RunDigest(options) && ok;
  if (options.phase == "rounds") ok = zarn::filter::RunRounds(options) && ok;
  std::printf("%s in %.1f s\n", ok ? "goals met" : "GOALS MISSED",
              zarn::filter::SecondsSince(start));
  return ok ? 0 : 1;
}
