// zarn_large_file_check: one file larger than 4 GiB through the real engine and server, every
// version restored and compared.
//
//   zarn_large_file_check --user NAME --folder DIR --restore-to DIR [--size BYTES]
//                         [--timeout SECONDS] [--engine-pid PID] [--server-pid PID]  < password
//
// With the folder watched, it writes one file of pseudo-random bytes (--size, default 5 GiB)
// and backs it up; then edits it at 4 GiB + 123 and at 1 GiB - 5, appends to it, truncates it
// to 4 GiB + 1 and to 4 GiB - 1, with a backup after each change. Then it restores every version
// the manifest holds, one request each, into a folder of its own below the restore folder, and
// compares each with the file as it was backed up (size and SHA-256), removing it after. Each
// step reports its time, what the engine sent, and the peak resident memory of the engine and
// of the server during the step (their high-water marks are started afresh, which needs root).
//
// The engine, the filter daemon and the reference server must already run under the same
// ZARN_ROOT, set up by zarninstall. Exit status 0 only when every backup succeeded and every
// version came back identical.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/parameters.h"
#include "core/pipe_message.h"
#include "engine_session.h"
#include "process_usage.h"

namespace {

using namespace zarn::demo;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

struct Options {
  std::string user;
  std::string password;
  fs::path folder;
  fs::path restore_to;
  int64_t size = 5 * kGiB;
  int timeout_s = 3600;
  pid_t engine_pid = 0;
  pid_t server_pid = 0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak memory of the engine and the server over one step, and its time.
class StepUsage {
 public:
  explicit StepUsage(const Options& o) : o_(o), start_(Clock::now()) {
    ResetPeakResident(o.engine_pid);
    ResetPeakResident(o.server_pid);
  }
  std::string Report() const {
    char text[160];
    std::snprintf(text, sizeof text, "%.1f s; peak memory: engine %.1f MiB, server %.1f MiB",
                  Seconds(Clock::now() - start_), PeakResidentKib(o_.engine_pid) / 1024.0,
                  PeakResidentKib(o_.server_pid) / 1024.0);
    return text;
  }

 private:
  const Options& o_;
  Clock::time_point start_;
};

// Writes `length` pseudo-random bytes at `offset`, a MiB at a time; `seed` tells writes apart.
bool WriteRandom(const fs::path& path, int64_t offset, int64_t length, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint64_t> piece(kMiB / 8);
  uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
  bool written = true;
  for (int64_t done = 0; written && done < length;) {
    for (uint64_t& word : piece) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const auto n = static_cast<size_t>(std::min<int64_t>(kMiB, length - done));
    written = ::pwrite(fd, piece.data(), n, offset + done) == static_cast<ssize_t>(n);
    done += static_cast<int64_t>(n);
  }
  return ::close(fd) == 0 && written;
}

bool Truncate(const fs::path& path, int64_t size) {
  std::error_code error;
  fs::resize_file(path, static_cast<uintmax_t>(size), error);
  return !error;
}

// The SHA-256 of a file in hexadecimal, empty when it cannot be read.
std::string FileDigest(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<char> piece(4 * kMiB);
  ssize_t n = 0;
  while ((n = ::read(fd, piece.data(), piece.size())) > 0) {
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

struct Version {
  std::string label;
  int64_t size = 0;
  std::string digest;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--user") o->user = value;
    else if (name == "--folder") o->folder = fs::absolute(value);
    else if (name == "--restore-to") o->restore_to = fs::absolute(value);
    else if (name == "--size") o->size = std::atoll(value);
    else if (name == "--timeout") o->timeout_s = std::atoi(value);
    else if (name == "--engine-pid") o->engine_pid = static_cast<pid_t>(std::atoi(value));
    else if (name == "--server-pid") o->server_pid = static_cast<pid_t>(std::atoi(value));
    else return false;
  }
  std::getline(std::cin, o->password);
  // Every change lies below the size: the largest edit ends at 4 GiB + 223.
  return argc % 2 == 1 && !o->user.empty() && !o->password.empty() && !o->folder.empty() &&
         !o->restore_to.empty() && o->size > 4 * kGiB + 223 && o->timeout_s > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: zarn_large_file_check --user NAME --folder DIR --restore-to DIR\n"
                 "         [--size BYTES (over 4 GiB + 223)] [--timeout SECONDS]\n"
                 "         [--engine-pid PID] [--server-pid PID]  < password\n");
    return 2;
  }
  const fs::path file = o.folder / "large.bin";
  const std::string folder_win = WindowsForm(o.folder);
  const std::string file_win = WindowsForm(file);
  if (folder_win.empty() || file_win.empty() || WindowsForm(o.restore_to).empty()) {
    Say("The folders must have Windows-form names.\n");
    return 1;
  }

  StatusReader status;
  fs::create_directories(o.folder);
  if (!status.Connect(Clock::now() + std::chrono::seconds(60)) ||
      !ConfigureEngine(o.user, o.password, folder_win)) {
    Say("The engine's status pipe did not answer, or the set-up failed.\n");
    return 1;
  }
  // Only an empty schedule lets uploads go as fast as they can.
  zarn::SetThrottleSchedule("");
  // The watcher's first log says it has just started, which makes the run that folds it send
  // changed files whole: a pass takes it before the file is there.
  WaitForFilterLogPass(60);

  // Each change, then a backup; the watcher digests the file as it is written, so that later
  // changes are logged as the blocks they touch.
  const int64_t appended = 3 * kMiB + 17;
  const std::vector<std::pair<std::string, std::function<bool()>>> changes = {
      {"whole file", [&] { return WriteRandom(file, 0, o.size, 1); }},
      {"edit at 4 GiB + 123", [&] { return WriteRandom(file, 4 * kGiB + 123, 100, 2); }},
      {"edit at 1 GiB - 5", [&] { return WriteRandom(file, kGiB - 5, 10, 3); }},
      {"append", [&] { return WriteRandom(file, o.size, appended, 4); }},
      {"truncate to 4 GiB + 1", [&] { return Truncate(file, 4 * kGiB + 1); }},
      {"truncate to 4 GiB - 1", [&] { return Truncate(file, 4 * kGiB - 1); }},
  };
  std::vector<Version> versions;
  for (const auto& [label, change] : changes) {
    // Versions are stamped in whole seconds: each backup must fall in a later second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const Clock::time_point changed = Clock::now();
    if (!change()) {
      Say("Cannot change %s (%s).\n", file.c_str(), label.c_str());
      return 1;
    }
    WaitForQuietFilterLog();
    const double logged = Seconds(Clock::now() - changed);
    Version v{label, static_cast<int64_t>(fs::file_size(file)), FileDigest(file)};
    Say("%zu. %s: %" PRId64 " bytes, written and logged by the watcher in %.1f s\n",
        versions.size() + 1, label.c_str(), v.size, logged);
    const StepUsage usage(o);
    const RunReport run = RunBackup(status, o.timeout_s);
    Say("   backup: result %" PRId32 ", %" PRId64 " bytes to back up (%s), %" PRId64
        " bytes of fragments sent; %s\n",
        run.result, run.to_back_up, run.to_back_up < v.size / 2 ? "a patch" : "the whole file",
        run.bytes_sent, usage.Report().c_str());
    if (!run.ended || run.result != 0) {
      Say("RESULT: the backup after \"%s\" did not succeed.\n", label.c_str());
      return 1;
    }
    versions.push_back(v);
  }

  const std::vector<StoredVersion> stored = AllVersions(file_win);
  if (stored.size() != versions.size()) {
    Say("RESULT: the manifest holds %zu versions of %s, not %zu.\n", stored.size(),
        file_win.c_str(), versions.size());
    return 1;
  }
  bool all_equal = true;
  for (size_t i = 0; i < stored.size(); ++i) {
    const fs::path target = o.restore_to / ("version" + std::to_string(i + 1));
    const StepUsage usage(o);
    const Clock::time_point queued = Clock::now();
    const int64_t restore_id = QueueRestore({{"large.bin", stored[i]}}, WindowsForm(target));
    const RestoreOutcome restore =
        restore_id == 0 ? RestoreOutcome() : WaitForRestore(status, restore_id, o.timeout_s, queued);
    const std::string usage_text = usage.Report();
    const fs::path restored = target / "large.bin";
    std::error_code error;
    const auto size = static_cast<int64_t>(fs::file_size(restored, error));
    const bool equal = !error && size == versions[i].size && FileDigest(restored) == versions[i].digest;
    all_equal = all_equal && restore.ended && restore.result == 0 && equal;
    Say("restore of version %zu (%s): result %" PRId32 ", %s; %s\n", i + 1,
        versions[i].label.c_str(), restore.result,
        error ? "MISSING" : equal ? "identical" : "DIFFERS", usage_text.c_str());
    fs::remove_all(target, error);
  }
  Say("RESULT: %s\n", all_equal ? "every version restored identical"
                                : "a version did NOT come back identical");
  return all_equal ? 0 : 1;
}
