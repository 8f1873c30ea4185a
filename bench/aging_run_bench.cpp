// A state aged over many backup runs, and what a small incremental costs on it. The engine runs
// in this process against the reference server in a child process (so this process's processor
// time is the engine's alone), inside a TempRoot, with the change log written as the watcher
// writes it (the test rig's hand-written log).
//
// Tree: --files files of 1-4 KiB (default 5,000) in folders of 100. Each aging run does a day's
// use in small, then backs up: 10 files edited in one block, 5 appended to, 2 truncated, 5 new,
// 3 deleted and one folder of 100 renamed (its files are new names: sent whole, the old ones
// deleted). At the checkpoints (10, 30, 100, 300 and 1,000 runs, and the last) three probe runs
// each back up the same kind of change, 20 files edited in one block and 10 appended to; the
// median of their engine processor time and wall time is printed, with the sizes of what
// history can make grow (manifest, state, change and cache files, the set description) and the
// processor time of the manifest's load and store as a run makes them, which every run does
// once each (the rest of the probe is what does not grow with the manifest), and of the whole
// row's store, which a run makes when the row has no room left or the engine knows nothing of
// it (its first run).
//
//   aging_run_bench [--files=N] [--runs=N]     (defaults 5,000 and 300; --runs=1000 for the goal)
//
// Goal: the probe after 1,000 runs within 2x of the probe after 10 (processor time).
// Set ZARN_AGING_PAUSE=<run> to stop before the probes of that checkpoint until a line is read
// from standard input (to attach a profiler to this process).
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brivane/backup_thread.h"
#include "brivane/read_rights_record.h"
#include "brivane/server_connection.h"
#include "brivane/ssl_socket.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/message_queue.h"
#include "core/result_codes.h"
#include "core/scan_cache.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "core/stored_manifest_layout.h"
#include "core/volume_map.h"
#include "engine_support/backup_run_rig.h"
#include "engine_support/paced_clock.h"
#include "platform/clock.h"
#include "engine_support/reference_server_rig.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

constexpr int kPerFolder = 100;
constexpr int64_t kBlock = 4096;

bool ParseOption(const char* arg, const char* name, int64_t* value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  char* end = nullptr;
  *value = std::strtoll(arg + length + 1, &end, 10);
  return end != arg + length + 1 && *end == '\0' && *value > 0;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int64_t SizeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The reference server in a child process, started before this process has any thread.
class ServerProcess {
 public:
  bool Start(const std::string& folder, std::string* error) {
    int ports[2];
    int hold[2];
    if (pipe(ports) != 0 || pipe(hold) != 0) {
      *error = "pipe";
      return false;
    }
    child_ = fork();
    if (child_ < 0) {
      *error = "fork";
      return false;
    }
    if (child_ == 0) {
      close(ports[0]);
      close(hold[1]);
      int status = 1;
      {
        testing::ReferenceServerRig rig(folder, /*fixed_time=*/true);
        std::string why;
        if (rig.Start(&why)) {
          const std::string line = std::to_string(rig.server().data_port()) + " " +
                                   std::to_string(rig.server().web_port()) + "\n";
          if (write(ports[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char byte;
            while (read(hold[0], &byte, 1) > 0) {
            }
            status = 0;
          }
        } else {
          std::fprintf(stderr, "reference server: %s\n", why.c_str());
        }
      }
      _exit(status);  // the parent owns the temporary root
    }
    close(ports[1]);
    close(hold[0]);
    hold_ = hold[1];
    char text[64] = {};
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof text) - 1) {
      const ssize_t n = read(ports[0], text + got, sizeof text - 1 - static_cast<size_t>(got));
      if (n <= 0) break;
      got += n;
      if (std::memchr(text, '\n', static_cast<size_t>(got))) break;
    }
    close(ports[0]);
    if (std::sscanf(text, "%d %d", &data_port_, &web_port_) != 2) {
      *error = "the server did not start";
      return false;
    }
    std::ifstream ca(folder + "/certs/ca.pem", std::ios::binary);
    SetTrustedCaBundle(std::string(std::istreambuf_iterator<char>(ca), {}));
    return true;
  }
  ~ServerProcess() {
    if (hold_ >= 0) close(hold_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  std::function<std::unique_ptr<ServerConnection>()> Connector() const {
    const int data = data_port_;
    const int web = web_port_;
    return [data, web] {
      return std::make_unique<ServerConnection>("localhost", data, true, "localhost", web, true,
                                                true);
    };
  }

 private:
  pid_t child_ = -1;
  int hold_ = -1;
  int data_port_ = 0;
  int web_port_ = 0;
};

// The tree and the change log lines the watcher would write for what is done to it.
class AgingTree {
 public:
  AgingTree(const std::string& top, int64_t files) : top_(top), random_(42) {
    for (int64_t i = 0; i < files; ++i) {
      if (i % kPerFolder == 0) folders_.push_back({"d" + std::to_string(i / kPerFolder), {}});
      const std::string name = "f" + std::to_string(i) + ".bin";
      Write(folders_.back().name + "/" + name, Bytes(1024 + Pick(3072)));
      folders_.back().files.push_back(name);
    }
  }

  std::vector<std::string> TakeLines() { return std::move(lines_); }
  size_t FileCount() const {
    size_t count = 0;
    for (const Folder& folder : folders_) count += folder.files.size();
    return count;
  }

  void EditBlock() {
    const std::string file = AnyFile();
    const int64_t size = SizeOf(Posix(file));
    if (size == 0) return;
    const int64_t offset = Pick(size);
    const std::string bytes = Bytes(std::min<int64_t>(100, size - offset));
    WriteAt(file, offset, bytes);
    const int64_t block = offset / kBlock * kBlock;
    Log(file, "WRITE", WriteParam(block, std::min(kBlock, size - block)));
  }
  void Append() {
    const std::string file = AnyFile();
    const int64_t size = SizeOf(Posix(file));
    WriteAt(file, size, Bytes(1024));
    const int64_t block = size / kBlock * kBlock;
    Log(file, "WRITE", WriteParam(block, size + 1024 - block));
  }
  void Truncate() {
    const std::string file = AnyFile();
    const int64_t size = SizeOf(Posix(file));
    if (size < 2) return;
    std::filesystem::resize_file(Posix(file), size / 2);
    char param[64];
    std::snprintf(param, sizeof param, "00000000-%08" PRIX64 "/00000000-%08" PRIX64,
                  static_cast<uint64_t>(size), static_cast<uint64_t>(size / 2));
    Log(file, "TRUNCATE", param);
  }
  void Create() {
    Folder& folder = folders_[static_cast<size_t>(Pick(static_cast<int64_t>(folders_.size())))];
    const std::string name = "n" + std::to_string(++serial_) + ".bin";
    const std::string file = folder.name + "/" + name;
    const std::string bytes = Bytes(1024 + Pick(3072));
    Write(file, bytes);
    folder.files.push_back(name);
    Log(file, "CREATE");
    Log(file, "WRITE", WriteParam(0, static_cast<int64_t>(bytes.size())));
  }
  void Delete() {
    Folder& folder = folders_[static_cast<size_t>(Pick(static_cast<int64_t>(folders_.size())))];
    if (folder.files.empty()) return;
    const size_t k = static_cast<size_t>(Pick(static_cast<int64_t>(folder.files.size())));
    const std::string file = folder.name + "/" + folder.files[k];
    std::filesystem::remove(Posix(file));
    folder.files.erase(folder.files.begin() + static_cast<std::ptrdiff_t>(k));
    Log(file, "DELETE");
  }
  void RenameFolder() {
    Folder& folder = folders_[static_cast<size_t>(Pick(static_cast<int64_t>(folders_.size())))];
    const std::string renamed = "r" + std::to_string(++serial_);
    std::filesystem::rename(Posix(folder.name), Posix(renamed));
    Log(folder.name, "RENAME");
    folder.name = renamed;
    Log(folder.name, "CREATE");
    for (const std::string& name : folder.files) Log(folder.name + "/" + name, "CREATE");
  }

 private:
  struct Folder {
    std::string name;
    std::vector<std::string> files;
  };

  int64_t Pick(int64_t n) { return static_cast<int64_t>(random_() % static_cast<uint64_t>(n)); }
  std::string Bytes(int64_t n) {
    std::string bytes(static_cast<size_t>(n), '\0');
    for (char& c : bytes) c = static_cast<char>(random_());
    return bytes;
  }
  std::string Posix(const std::string& relative) const { return top_ + "/" + relative; }
  std::string AnyFile() {
    for (;;) {
      const Folder& folder =
          folders_[static_cast<size_t>(Pick(static_cast<int64_t>(folders_.size())))];
      if (!folder.files.empty())
        return folder.name + "/" +
               folder.files[static_cast<size_t>(Pick(static_cast<int64_t>(folder.files.size())))];
    }
  }
  void Write(const std::string& relative, const std::string& bytes) {
    testing::WriteFileOrDie(Posix(relative), bytes);
  }
  void WriteAt(const std::string& relative, int64_t offset, const std::string& bytes) {
    const int fd = open(Posix(relative).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), offset) !=
                      static_cast<ssize_t>(bytes.size())) {
      std::fprintf(stderr, "cannot write %s\n", relative.c_str());
      std::exit(1);
    }
    close(fd);
  }
  static std::string WriteParam(int64_t offset, int64_t length) {
    char param[64];
    const auto u = [](int64_t n) { return static_cast<uint64_t>(n); };
    std::snprintf(param, sizeof param, "%08" PRIX64 "-%08" PRIX64 "/%08" PRIX64, u(offset >> 32),
                  u(offset & 0xFFFFFFFF), u(length));
    return param;
  }
  void Log(const std::string& relative, const char* op, const std::string& param = {}) {
    const VolumePath v = SplitVolumePath(*platform::ToWindowsPath(Posix(relative)));
    // Times only need to be in order and before the run's cut-off.
    std::string line = std::to_string(++time_) + "|" + v.device + "|" + v.path + "|" + op;
    if (!param.empty()) line += "|" + param;
    lines_.push_back(std::move(line));
  }

  std::string top_;
  std::mt19937_64 random_;
  std::vector<Folder> folders_;
  std::vector<std::string> lines_;
  int64_t serial_ = 0;
  int64_t time_ = 1000;
};

struct RunCost {
  int32_t result = 0;
  double cpu = 0;
  double wall = 0;
};

RunCost Backup(testing::BackupRunRig& rig) {
  MessageQueue status;
  RunCost cost;
  const double cpu = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  {
    BackupThread run(status, rig.Services());
    cost.result = run.Run();
  }
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = CpuSeconds() - cpu;
  while (status.Front() != nullptr) status.Pop();
  return cost;
}

int64_t StoredManifestBytes() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  return db.QueryInt("SELECT COALESCE(SUM(length(contents)), 0) FROM manifest");
}

// The state history can make grow, and what the stored manifest costs a run: every run loads
// and parses it once and compresses and stores it once (median of three of each).
// Returns the manifest's load and store time.
double PrintState(const testing::TempDataFolder& data, size_t files_on_disk,
                  StoredManifestLayout& layout) {
  size_t files = 0;
  size_t live = 0;
  size_t versions = 0;
  std::vector<double> load;
  std::vector<double> store;
  std::vector<double> write;
  std::vector<double> whole;
  std::vector<double> sweep;
  size_t text_bytes = 0;
  size_t heap_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t heap_before = mallinfo2().uordblks;
    double cpu = CpuSeconds();
    std::unique_ptr<Manifest> manifest = LoadStoredManifestIfAny(&layout);
    load.push_back(CpuSeconds() - cpu);
    if (!manifest) return 0;
    heap_bytes = mallinfo2().uordblks - heap_before;
    cpu = CpuSeconds();
    text_bytes = 0;
    manifest->WriteInPieces([&text_bytes](std::string_view piece) { text_bytes += piece.size(); });
    write.push_back(CpuSeconds() - cpu);
    cpu = CpuSeconds();
    StoreManifest(*manifest, &layout);
    store.push_back(CpuSeconds() - cpu);
    // The whole row as a new one; the next run's load finds it is not the row the engine
    // knows, so the row as the runs write it comes back with the next run.
    if (i == 2) {
      StoredManifestLayout none;
      cpu = CpuSeconds();
      StoreManifest(*manifest, &none);
      whole.push_back(CpuSeconds() - cpu);
    }
    // What a run's prune of the read-rights record cost when it looked at every path.
    cpu = CpuSeconds();
    ReadRightsRecord().Prune(*manifest, /*every_path=*/true, platform::CurrentClock().NowUnix());
    sweep.push_back(CpuSeconds() - cpu);
    if (i > 0) continue;
    manifest->ForEachFile([&](const ManifestFile& file) {
      ++files;
      live += file.GetNewest().IsLive() ? 1 : 0;
      versions += file.GetVersions().size();
    });
  }
  for (std::vector<double>* times : {&load, &store, &write, &sweep, &whole}) {
    std::sort(times->begin(), times->end());
  }
  std::printf("    manifest %zu files (%zu live), %zu versions, %zu KiB of text, %" PRId64
              " KiB stored (%zu sealed units): load %.3f s, store %.3f s (the whole row %.3f s; "
              "the text's writing %.3f s); read-rights prune of every path %.3f s; parsed, it "
              "takes %zu KiB of heap\n",
              files, live, versions, text_bytes / 1024, StoredManifestBytes() / 1024,
              layout.sealed.size(), load[1], store[1], whole[0], write[1], sweep[1],
              heap_bytes / 1024);
  std::printf("    scan cache rows %zu set, %zu fs (%zu files on disk); KiB: state %" PRId64
              ", changes %" PRId64 ", cache %" PRId64 ", set description %" PRId64 "\n",
              ScanCache::Load(ScanKind::kSet).size(), ScanCache::Load(ScanKind::kFs).size(),
              files_on_disk, SizeOf(data.File("zarnstate.dat")) / 1024,
              SizeOf(data.File("changes.dat")) / 1024, SizeOf(data.File("zarncache.dat")) / 1024,
              SizeOf(data.File("zarnmap.dat")) / 1024);
  return load[1] + store[1];
}

int Run(int64_t file_count, int64_t runs) {
  testing::TempDataFolder data;
  const testing::TempRoot& root = data.root();
  ServerProcess server;
  std::string error;
  if (!server.Start(root.Under("refserver"), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  ScopedLogSuppressor quiet;
  if (!testing::CreateEngineDatabases()) {
    std::fprintf(stderr, "cannot open the state database\n");
    return 1;
  }
  testing::PacedClock clock;
  platform::ScopedClockOverride use_clock(clock);
  testing::BackupRunRig rig(root, server.Connector());
  AgingTree tree(rig.top(), file_count);
  testing::WriteFileOrDie(data.File("zarn.log"), "Starting backup\n");
  rig.WriteOneSetConfiguration({"bin"});
  const char* pause = std::getenv("ZARN_AGING_PAUSE");
  const int64_t pause_at = pause ? std::atoll(pause) : -1;

  auto start = std::chrono::steady_clock::now();
  RunCost first = Backup(rig);
  std::printf("first backup of %" PRId64 " files: %.2f s wall, engine %.2f s, result %d\n",
              file_count, first.wall, first.cpu, first.result);
  if (first.result != RESULT_OK) return 1;

  double probe_at_10 = 0;
  double probe_last = 0;
  double manifest_at_10 = 0;
  double manifest_last = 0;
  double aging_cpu = 0;
  int64_t aging_since = 0;
  for (int64_t run = 1; run <= runs; ++run) {
    for (int i = 0; i < 10; ++i) tree.EditBlock();
    for (int i = 0; i < 5; ++i) tree.Append();
    for (int i = 0; i < 2; ++i) tree.Truncate();
    for (int i = 0; i < 5; ++i) tree.Create();
    for (int i = 0; i < 3; ++i) tree.Delete();
    tree.RenameFolder();
    rig.control().Log(tree.TakeLines());
    const RunCost aged = Backup(rig);
    if (aged.result != RESULT_OK) {
      std::printf("aging run %" PRId64 " ended %d\n", run, aged.result);
      return 1;
    }
    aging_cpu += aged.cpu;
    ++aging_since;
    const bool checkpoint = run == 10 || run == 30 || run == 100 || run == 300 || run == 1000 ||
                            run == runs;
    if (!checkpoint) continue;
    if (run == pause_at) {
      std::printf("paused before the probes of run %" PRId64 " (pid %d); press Enter\n", run,
                  static_cast<int>(getpid()));
      std::string line;
      std::getline(std::cin, line);
    }
    std::vector<double> cpu;
    std::vector<double> wall;
    for (int probe = 0; probe < 3; ++probe) {
      for (int i = 0; i < 20; ++i) tree.EditBlock();
      for (int i = 0; i < 10; ++i) tree.Append();
      rig.control().Log(tree.TakeLines());
      const RunCost cost = Backup(rig);
      if (cost.result != RESULT_OK) {
        std::printf("probe after %" PRId64 " ended %d\n", run, cost.result);
        return 1;
      }
      cpu.push_back(cost.cpu);
      wall.push_back(cost.wall);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    if (run == 10) probe_at_10 = cpu[1];
    probe_last = cpu[1];
    std::printf("after %5" PRId64 " runs (%.0f s): probe of 30 files: engine %.3f s, wall %.3f s;"
                " aging runs meanwhile: engine %.3f s each\n",
                run,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                cpu[1], wall[1], aging_cpu / static_cast<double>(aging_since));
    aging_cpu = 0;
    aging_since = 0;
    const double manifest = PrintState(data, tree.FileCount(), rig.stored_layout());
    if (run == 10) manifest_at_10 = manifest;
    manifest_last = manifest;
  }
  if (probe_at_10 > 0 && runs >= 1000) {
    const double ratio = probe_last / probe_at_10;
    std::printf("probe after %" PRId64 " runs / after 10: %.2fx (goal: within 2x: %s); without "
                "the manifest's load and store: %.2fx\n",
                runs, ratio, ratio <= 2.0 ? "met" : "NOT met",
                (probe_last - manifest_last) / (probe_at_10 - manifest_at_10));
  }
  return 0;
}

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) {
  int64_t files = 5000;
  int64_t runs = 300;
  for (int i = 1; i < argc; ++i) {
    if (!zarn::ParseOption(argv[i], "--files", &files) &&
        !zarn::ParseOption(argv[i], "--runs", &runs)) {
      std::fprintf(stderr, "usage: %s [--files=N] [--runs=N]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return zarn::Run(files, runs);
}
