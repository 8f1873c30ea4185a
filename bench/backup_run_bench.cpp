// One first backup run of many files against the reference server, in-process over TLS on
// loopback inside a TempRoot, set up by the same rigs as the end-to-end backup run test. Prints the wall
// time, the bytes sent and the process's peak resident memory over the run alone (the peak is
// reset just before the run starts). Goal: the run's peak resident memory under 100 MiB.
// The reference server runs in this process, so its memory counts in the figure too.
//
//   backup_run_bench [--total-bytes=N] [--files=N]    (defaults: 1 GiB, 10000 files)
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brivane/backup_thread.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/pipe_message.h"
#include "core/result_codes.h"
#include "engine_support/backup_run_rig.h"
#include "engine_support/file_sizes.h"
#include "engine_support/paced_clock.h"
#include "engine_support/reference_server_rig.h"
#include "platform/clock.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

bool ParseOption(const char* arg, const char* name, int64_t* value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  char* end = nullptr;
  *value = std::strtoll(arg + length + 1, &end, 10);
  return end != arg + length + 1 && *end == '\0' && *value > 0;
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
  testing::TempDataFolder data_folder;
  const testing::TempRoot& root = data_folder.root();
  ScopedLogSuppressor quiet;
  if (!testing::CreateEngineDatabases()) {
    std::fprintf(stderr, "cannot open the state database\n");
    return 1;
  }
  testing::ReferenceServerRig server(root.Under("refserver"), /*fixed_time=*/true);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "reference server: %s\n", error.c_str());
    return 1;
  }
  testing::PacedClock clock;
  platform::ScopedClockOverride use_clock(clock);
  testing::BackupRunRig rig(root, server);
  const std::string& top = rig.top();

  if (!WriteTree(top, testing::LogUniformFileSizes(total, count))) {
    std::fprintf(stderr, "cannot write the files\n");
    return 1;
  }
  testing::WriteFileOrDie(data_folder.File("zarn.log"), "Starting backup\n");
  rig.WriteOneSetConfiguration({"bin"});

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
    BackupThread run(status, rig.Services());
    result = run.Run();
  }
  const auto stop = std::chrono::steady_clock::now();
  const int64_t peak_kib = StatusKib("VmHWM");
  done = true;
  drainer.join();
  drain();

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
