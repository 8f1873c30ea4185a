// One first backup run of many files against the reference server, in-process over TLS on
// loopback inside a TempRoot, set up as the end-to-end backup run test does. Prints the wall
// time, the bytes sent and the process's peak resident memory over the run alone (the peak is
// reset just before the run starts). Goal: the run's peak resident memory under 100 MiB.
// The reference server runs in this process, so its memory counts in the figure too.
//
//   backup_run_bench [--total-bytes=N] [--files=N]    (defaults: 1 GiB, 10000 files)
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "brivane/backup_thread.h"
#include "brivane/manifest_sync.h"
#include "brivane/server_connection.h"
#include "brivane/ssl_socket.h"
#include "core/change_database.h"
#include "core/configuration_store.h"
#include "core/data_keys.h"
#include "core/filter_log_updater.h"
#include "core/install_keys.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/pipe_message.h"
#include "core/result_codes.h"
#include "core/scan_cache.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "core/tests/fake_filter_log_environment.h"
#include "core/tests/key_file_fixture.h"
#include "core/volume_map.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "server/reference_server.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

constexpr char kUser[] = "alice@example.com";
constexpr char kPassword[] = "secret";
constexpr char kMachine[] = "machine-1";

// As in the end-to-end test: sleeps advance a fake clock and really wait only 0.5 ms, so the
// engine's fixed waits between steps do not swamp the figure.
class PacedClock : public platform::Clock {
 public:
  int64_t NowUnix() override { return fake_.NowUnix(); }
  int64_t NowUnixMs() override { return fake_.NowUnixMs(); }
  int64_t TickMs() override { return fake_.TickMs(); }
  void SleepMs(int64_t ms) override {
    fake_.SleepMs(ms);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }

 private:
  platform::FakeClock fake_;
};

std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

// The change watcher's log names files on the real volume map, as the daemon does.
class VolumeMapEnvironment : public testing::FakeFilterLogEnvironment {
 public:
  bool IsKnownVolumeDevice(const std::string& device) override {
    return zarn::IsKnownVolumeDevice(device);
  }
  VolumeFile SplitVolumePath(const std::string& path) override {
    return zarn::SplitVolumePath(path);
  }
  std::string JoinVolumePath(const VolumeFile& v) override { return zarn::JoinVolumePath(v); }
  VolumeFile NormalizeVolumePath(const VolumeFile& v) override { return v; }
  void AddToScanCache(const std::vector<std::string>& paths) override {
    AddCachedSetPaths(paths);
    AddCachedFsPaths(paths);
  }
  void RemoveFromScanCache(const std::vector<std::string>& paths) override {
    const std::unordered_set<std::string> set(paths.begin(), paths.end());
    RemoveCachedSetPaths(set);
    RemoveCachedFsPaths(set);
  }
};

bool ParseOption(const char* arg, const char* name, int64_t* value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  char* end = nullptr;
  *value = std::strtoll(arg + length + 1, &end, 10);
  return end != arg + length + 1 && *end == '\0' && *value > 0;
}

// Mixed sizes, log-uniform over three decades, scaled to sum to exactly `total`.
std::vector<int64_t> FileSizes(int64_t total, int64_t count) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> exponent(0.0, std::log(1000.0));
  std::vector<double> weights(static_cast<size_t>(count));
  double sum = 0;
  for (double& w : weights) sum += (w = std::exp(exponent(random)));
  std::vector<int64_t> sizes(weights.size());
  int64_t assigned = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sizes[i] = static_cast<int64_t>(static_cast<double>(total) * weights[i] / sum);
    assigned += sizes[i];
  }
  sizes.back() += total - assigned;
  return sizes;
}

// Writes the tree: content is pseudo-random (no two files alike) so nothing is deduplicated.
bool WriteTree(const std::string& top, const std::vector<int64_t>& sizes) {
  std::vector<char> buffer(1 << 20);
  std::mt19937_64 random(42);
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(buffer.data() + i, &v, 8);
  }
  for (size_t f = 0; f < sizes.size(); ++f) {
    const std::string dir = top + "/d" + std::to_string(f / 500);
    std::filesystem::create_directories(dir);
    std::FILE* out = std::fopen((dir + "/f" + std::to_string(f) + ".bin").c_str(), "wb");
    if (out == nullptr) return false;
    const uint64_t tag = f * 0x9E3779B97F4A7C15ull;
    int64_t left = sizes[f];
    size_t offset = (f * 4099) % (buffer.size() / 2);
    while (left > 0) {
      const size_t n = static_cast<size_t>(
          std::min<int64_t>(left, static_cast<int64_t>(buffer.size() - offset)));
      std::memcpy(buffer.data() + offset, &tag, std::min<size_t>(8, n));
      if (std::fwrite(buffer.data() + offset, 1, n, out) != n) {
        std::fclose(out);
        return false;
      }
      left -= static_cast<int64_t>(n);
      offset = 0;
    }
    if (std::fclose(out) != 0) return false;
  }
  return true;
}

int64_t StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtoll(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

int Run(int64_t total, int64_t count) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::TempDataFolder data_folder;
  const testing::TempRoot& root = data_folder.root();
  ScopedLogSuppressor quiet;
  {
    if (!OpenStateDatabase()) {
      std::fprintf(stderr, "cannot open the state database\n");
      return 1;
    }
    ChangeDatabase changes;  // creates the schema
    changes.Open();
    changes.Commit();
  }
  const std::string server_dir = root.Under("refserver");
  std::filesystem::create_directories(server_dir);
  refserver::ServerOptions options;
  options.data_dir = server_dir + "/data";
  options.cert_dir = server_dir + "/certs";
  options.now = [] { return int64_t{1700000000}; };
  options.log = nullptr;
  refserver::ReferenceServer server(options);
  std::string error;
  if (!server.Start(&error) || !server.store().AddAccount(kUser, kPassword, -1, 2)) {
    std::fprintf(stderr, "reference server: %s\n", error.c_str());
    return 1;
  }
  PacedClock clock;
  platform::ScopedClockOverride use_clock(clock);
  SetTrustedCaBundle(testing::ReadFileOrDie(options.cert_dir + "/ca.pem"));
  const int data_port = server.data_port();
  const int web_port = server.web_port();
  {
    ServerConnection connection("localhost", data_port, true, "localhost", web_port, true, true);
    int64_t quota = 0;
    int encryption = 0;
    if (connection.GetMachineInfo(kUser, kPassword, kMachine, "box", &quota, &encryption) !=
        RESULT_OK) {
      std::fprintf(stderr, "cannot register the machine\n");
      return 1;
    }
  }

  const std::string config = root.Under("var/lib/zarn/config");
  std::filesystem::create_directories(config);
  platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), Win(config));
  std::filesystem::create_directories(platform::WindowsFolder());
  testing::WriteFileOrDie(platform::WindowsFolder() + "/zarnkeys.dat",
                          FormatInstallKeys(testing::FixedInstallKeys()));
  setenv("TEMP", root.Under("systemp").c_str(), 1);
  std::filesystem::create_directories(root.Under("systemp"));
  EnumerateMountPoints();
  const std::string top = root.Under("home/docs");
  std::filesystem::create_directories(top);
  SetConfigured(true);
  SetEncryptionType(ENCRYPTION_BUILT_IN_KEY);

  if (!WriteTree(top, FileSizes(total, count))) {
    std::fprintf(stderr, "cannot write the files\n");
    return 1;
  }
  testing::WriteFileOrDie(data_folder.File("zarn.log"), "Starting backup\n");
  ConfigurationStore::CreateSchema();
  {
    SqlDatabase db;
    db.Open(ConfigurationStore::FilePath());
    db.Execute("INSERT INTO sets(id,name,user,selected) VALUES(1,'Documents',1,1)");
    db.Execute("INSERT INTO rules(set_id,include,type,extensions,and_op_group) VALUES"
               "(1,1,0,'bin',0)");
    SqlStatement insert = db.Prepare("INSERT INTO fsitems(set_id,include,folder) VALUES(1,1,?)");
    insert.Bind(1, Win(top));
    insert.Execute();
  }

  platform::FakeUserProfiles profiles{{}};
  platform::ScopedUserProfilesOverride use_profiles{profiles};
  testing::FakeFilterControl control;
  VolumeMapEnvironment environment;
  FilterLogUpdater updater{control, environment};

  BackupRunServices services;
  services.account = SyncAccount{kUser, kPassword, kMachine, "box", ENCRYPTION_BUILT_IN_KEY};
  services.make_connection = [data_port, web_port] {
    return std::make_unique<ServerConnection>("localhost", data_port, true, "localhost",
                                              web_port, true, true);
  };
  services.update_filter_log = [&updater](const FilterLogManifest* manifest) {
    return updater.UpdateFilterLog(false, manifest);
  };
  services.check_update = false;

  // The status queue is drained alongside, as the service's pipe would, so it does not grow.
  MessageQueue status;
  std::atomic<bool> done{false};
  int64_t sent = 0;
  auto drain = [&status, &sent] {
    while (status.Front() != nullptr) {
      auto message = status.Pop();
      if (message->FrameCode() != MSG_SEND_PROGRESS) continue;
      if (const auto* pipe = dynamic_cast<const PipeMessage*>(message.get())) sent += pipe->amount;
    }
  };
  std::thread drainer([&] {
    while (!done.load()) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const int64_t resident_before_kib = StatusKib("VmRSS");
  if (!ResetPeakResident()) {
    std::fprintf(stderr, "cannot reset the peak resident memory (/proc/self/clear_refs)\n");
  }
  const auto start = std::chrono::steady_clock::now();
  int32_t result;
  {
    BackupThread run(status, std::move(services));
    result = run.Run();
  }
  const auto stop = std::chrono::steady_clock::now();
  const int64_t peak_kib = StatusKib("VmHWM");
  done = true;
  drainer.join();
  drain();
  unsetenv("TEMP");

  const double seconds = std::chrono::duration<double>(stop - start).count();
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  std::printf("files:              %" PRId64 "\n", count);
  std::printf("bytes backed up:    %" PRId64 " (%.1f MiB)\n", total,
              static_cast<double>(total) / 1048576.0);
  std::printf("run result:         %d\n", result);
  std::printf("wall time:          %.2f s (%.1f MiB/s)\n", seconds,
              static_cast<double>(total) / 1048576.0 / seconds);
  std::printf("bytes sent:         %" PRId64 " (%.1f MiB)\n", sent,
              static_cast<double>(sent) / 1048576.0);
  std::printf("resident before:    %.1f MiB\n", static_cast<double>(resident_before_kib) / 1024.0);
  std::printf("peak resident (run): %.1f MiB  (goal: under 100 MiB: %s)\n", peak_mib,
              peak_mib < 100.0 ? "met" : "NOT met");
  return result == RESULT_OK ? 0 : 1;
}

}  // namespace
}  // namespace zarn

int main(int argc, char** argv) {
  int64_t total = int64_t{1} << 30;
  int64_t count = 10000;
  for (int i = 1; i < argc; ++i) {
    if (!zarn::ParseOption(argv[i], "--total-bytes", &total) &&
        !zarn::ParseOption(argv[i], "--files", &count)) {
      std::fprintf(stderr, "usage: %s [--total-bytes=N] [--files=N]\n", argv[0]);
      return 2;
    }
  }
  return zarn::Run(total, count);
}
