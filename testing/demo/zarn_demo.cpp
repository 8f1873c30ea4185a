// zarn_demo: drives a running engine through one backup-and-restore story and reports it.
//
//   zarn_demo --user NAME --sample DIR --restore-to DIR [--timeout SECONDS]  < password
//   zarn_demo --change N --sample DIR [--timeout SECONDS]
//   zarn_demo --restore-versions --sample DIR --restore-to DIR [--timeout SECONDS]
//
// The account's password is the first line of standard input (never an argument).
// It sets the engine up through the stores, as the configuration program does (account,
// encryption type, "configured", one backup set of a sample tree it creates, the watched-folder
// list), runs a backup, changes two files, runs an incremental backup, queues a restore of the
// first version into a new folder (rows in the state database, as the shell extension does),
// waits for it and compares the restored files with the first version byte for byte.
//
// The second form goes on with the story of DIR: it writes the story's version N (3 or more) of
// the two files that change and backs them up, so that each installation an administrator moves
// between (an upgrade, a downgrade) adds versions of its own.
//
// The third form backs nothing up: it restores every version the stored manifest holds of the
// story's files, version i into version<i>/ below the restore folder, and compares each with what
// the story wrote, so that an installation changed since shows that every version stays
// restorable with the key it has. Run by a member, the engine may answer of a version that no
// record says the member could read it (root may have it): the last line names those versions,
// and the exit status is 3 when there are any and every other version came back.
//
// The engine (zarnsvc), the filter daemon and the reference server must already run under the
// same ZARN_ROOT, and zarninstall must have set the root up (the second form needs no filter
// daemon). Exit status 0 only when every restored file equals its version.

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <iostream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/manifest.h"
#include "core/pipe_message.h"
#include "core/restore_request_client.h"
#include "core/sql_database.h"
#include "core/sql_exception.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "engine_session.h"

namespace {

using namespace zarn::demo;
using zarn::RestoreRequestAnswer;

struct Options {
  bool restore_versions = false;
  int change = 0;  // the story's version the second form writes
  std::string user;
  std::string password;
  fs::path sample;
  fs::path restore_to;
  int timeout_s = 60;
};

// The sample tree: relative path -> contents.
std::map<std::string, Bytes> SampleFiles() {
  std::map<std::string, Bytes> files;
  files["notes.txt"] = "Shopping: bread, milk, tea.\nCall the plumber on Tuesday.\n";
  files["docs/report.txt"] = "Quarterly report\n================\nAll figures are in order.\n";
  files["data/measurements.bin"] = PseudoRandom(300 * 1024, 20261213);
  return files;
}

// The story's version n of the sample tree (1: SampleFiles). Each later one changes 100 bytes in
// one block of the binary file, a block further on each time, and adds a line to the notes; the
// report stays as it is.
std::map<std::string, Bytes> StoryVersion(int n) {
  std::map<std::string, Bytes> files = SampleFiles();
  for (int k = 2; k <= n; ++k) {
    Bytes& data = files.at("data/measurements.bin");
    const size_t start = static_cast<size_t>(150 + 10 * (k - 2)) * 1024 % (data.size() - 100);
    for (size_t i = start; i < start + 100; ++i) data[i] = static_cast<char>(~data[i]);
    files.at("notes.txt") += k == 2 ? "Pay the electricity bill.\n" : "Note " + std::to_string(k) + ".\n";
  }
  return files;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--restore-versions") {
    o->restore_versions = true;
    ++i;
  } else if (i + 1 < argc && std::string(argv[i]) == "--change") {
    o->change = std::atoi(argv[i + 1]);
    if (o->change < 3) return false;
    i += 2;
  }
  if ((argc - i) % 2 != 0) return false;
  for (; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--user") o->user = value;
    else if (name == "--sample") o->sample = value;
    else if (name == "--restore-to") o->restore_to = value;
    else if (name == "--timeout") o->timeout_s = std::atoi(value.c_str());
    else return false;
  }
  if (o->sample.empty() || o->timeout_s <= 0) return false;
  if (o->change > 0) return o->user.empty() && o->restore_to.empty();
  if (o->restore_to.empty()) return false;
  if (o->restore_versions) return o->user.empty();
  std::getline(std::cin, o->password);
  return !o->password.empty() && !o->user.empty();
}

enum class VersionRestore { kIdentical, kOnlyRoot, kFailed };

// Restores version n of every file into target and compares each with expected. kOnlyRoot when
// the engine answers that no record says its requester could read them.
VersionRestore RestoreAndCompare(StatusReader& status, const Options& o, size_t n,
                                 const std::map<std::string, StoredVersion>& versions,
                                 const std::map<std::string, Bytes>& expected, const fs::path& target) {
  if (versions.size() != expected.size()) {
    Say("   the manifest holds %zu of the %zu files\n", versions.size(), expected.size());
    return VersionRestore::kFailed;
  }
  const Clock::time_point queued = Clock::now();
  RestoreRequestAnswer answer = RestoreRequestAnswer::kNoAnswer;
  const int64_t restore_id = QueueRestore(versions, WindowsForm(target), false, &answer);
  if (answer == RestoreRequestAnswer::kUnrecorded) {
    Say("   version %zu: only root may have it (no record says this user could read it)\n", n);
    return VersionRestore::kOnlyRoot;
  }
  if (restore_id == 0) return VersionRestore::kFailed;
  const RestoreOutcome restore = WaitForRestore(status, restore_id, o.timeout_s, queued);
  if (!restore.ended || restore.result != 0) {
    Say("   the restore of version %zu %s\n", n, restore.ended ? "failed" : "did not end in time");
    return VersionRestore::kFailed;
  }
  bool all_equal = true;
  for (const auto& [relative, bytes] : expected) {
    Bytes restored;
    const bool equal = ReadFile(target / relative, &restored) && restored == bytes;
    all_equal = all_equal && equal;
    Say("   %-24s version %zu %s\n", relative.c_str(), n, equal ? "restored, identical" : "DIFFERS OR MISSING");
  }
  return all_equal ? VersionRestore::kIdentical : VersionRestore::kFailed;
}

std::string Numbers(const std::vector<size_t>& numbers) {
  std::string text;
  for (size_t n : numbers) text += (text.empty() ? "" : " ") + std::to_string(n);
  return text.empty() ? "none" : text;
}

int RestoreVersions(const Options& o) {
  const std::string sample_win = WindowsForm(o.sample);
  if (sample_win.empty() || WindowsForm(o.restore_to).empty()) {
    Say("The sample and restore folders must have Windows-form names.\n");
    return 1;
  }
  StatusReader status;
  if (!status.Connect(Clock::now() + std::chrono::seconds(o.timeout_s))) {
    Say("   The engine's status pipe did not answer.\n");
    return 1;
  }
  // Every version of each file, oldest first: version i of a file is the story's version i.
  std::map<std::string, std::vector<StoredVersion>> stored;
  size_t most = 0;
  for (const auto& [relative, first] : FirstVersions(sample_win)) {
    stored[relative] = AllVersions(first.manifest_path);
    most = std::max(most, stored[relative].size());
  }
  std::vector<size_t> restored;
  std::vector<size_t> only_root;
  bool ok = most > 0;
  for (size_t i = 1; i <= most && ok; ++i) {
    const std::map<std::string, Bytes> story = StoryVersion(static_cast<int>(i));
    std::map<std::string, StoredVersion> versions;
    std::map<std::string, Bytes> expected;
    for (const auto& [relative, all] : stored) {
      if (all.size() < i) continue;
      versions[relative] = all[i - 1];  // by the manifest's relative path, "\" between names
      std::string name = relative;
      std::replace(name.begin(), name.end(), '\\', '/');
      expected[name] = story.count(name) ? story.at(name) : Bytes();
    }
    switch (RestoreAndCompare(status, o, i, versions, expected, o.restore_to / ("version" + std::to_string(i)))) {
      case VersionRestore::kIdentical: restored.push_back(i); break;
      case VersionRestore::kOnlyRoot: only_root.push_back(i); break;
      case VersionRestore::kFailed: ok = false; break;
    }
  }
  if (!ok) {
    Say("RESULT: a version could NOT be restored\n");
    return 1;
  }
  Say("RESULT: versions restored byte for byte: %s; only root's: %s\n", Numbers(restored).c_str(),
      Numbers(only_root).c_str());
  return only_root.empty() ? 0 : 3;
}

int WriteVersionAndBackUp(const Options& o) {
  StatusReader status;
  if (!status.Connect(Clock::now() + std::chrono::seconds(o.timeout_s))) {
    Say("   The engine's status pipe did not answer.\n");
    return 1;
  }
  // The server stamps versions in whole seconds: this one falls in a later second than the last.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::map<std::string, Bytes> story = StoryVersion(o.change);
  for (const char* changed : {"data/measurements.bin", "notes.txt"}) {
    if (!WriteFile(o.sample / changed, story.at(changed))) return 1;
  }
  Say("   version %d of data/measurements.bin and notes.txt written\n", o.change);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the filter logs the writes
  const RunReport run = RunBackup(status, o.timeout_s);
  PrintRun("backup", run);
  return run.ended && run.result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: zarn_demo --user NAME --sample DIR --restore-to DIR [--timeout SECONDS] "
                 "< password\n"
                 "       zarn_demo --change N --sample DIR [--timeout SECONDS]\n"
                 "       zarn_demo --restore-versions --sample DIR --restore-to DIR [--timeout SECONDS]\n");
    return 2;
  }
  o.sample = fs::absolute(o.sample);
  if (o.change > 0) return WriteVersionAndBackUp(o);
  o.restore_to = fs::absolute(o.restore_to);
  if (o.restore_versions) return RestoreVersions(o);
  const std::string sample_win = WindowsForm(o.sample);
  const std::string target_win = WindowsForm(o.restore_to);
  if (sample_win.empty() || target_win.empty()) {
    Say("The sample and restore folders must have Windows-form names.\n");
    return 1;
  }

  // 1. The sample tree and the configuration.
  const std::map<std::string, Bytes> first = SampleFiles();
  if (!WriteTree(o.sample, first)) return 1;
  // Versions are stamped in whole seconds: the first falls in a later second than the files were
  // made, as for files that were there before their first backup.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::map<std::string, int64_t> first_times;  // what a restore of the first version gives back
  for (const auto& [relative, bytes] : first) first_times[relative] = ModifiedTime(o.sample / relative);
  int64_t first_bytes = 0;
  for (const auto& [relative, bytes] : first) first_bytes += static_cast<int64_t>(bytes.size());
  Say("1. Set-up: sample tree %s, %zu files, %" PRId64 " bytes\n", sample_win.c_str(),
      first.size(), first_bytes);
  StatusReader status;
  if (!status.Connect(Clock::now() + std::chrono::seconds(o.timeout_s))) {
    Say("   The engine's status pipe did not answer.\n");
    return 1;
  }
  if (!ConfigureEngine(o.user, o.password, sample_win)) return 1;
  Say("   account stored (enciphered), default data key, one backup set, folder watched\n");

  // 2. The first backup.
  Say("2. First backup\n");
  const RunReport run1 = RunBackup(status, o.timeout_s);
  PrintRun("backup 1", run1);
  if (!run1.started) {
    Say("MISSING: the engine never started a backup run.\n");
    return 1;
  }
  if (!run1.ended || run1.result != 0) {
    Say("RESULT: the first backup did not succeed; nothing to restore.\n");
    return 1;
  }

  // 3. A change: one block in the middle of the binary file, a line added to the notes. The
  // server stamps versions in whole seconds: the next run must fall in a later second. The
  // watcher's first log says it has just started (which makes the run that folds it send
  // changed files whole): the engine's own pass takes it first, as it does within 10 s of any
  // start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Say("   (waiting for the engine's change-log pass to fold the watcher's first log)\n");
  WaitForFilterLogPass(o.timeout_s);
  const std::map<std::string, Bytes> second = StoryVersion(2);
  const Bytes& changed = second.at("data/measurements.bin");
  WriteFile(o.sample / "data/measurements.bin", changed);
  const std::string& new_notes = second.at("notes.txt");
  WriteFile(o.sample / "notes.txt", new_notes);
  Say("3. Changed: data/measurements.bin (100 bytes in one block), notes.txt (a line added)\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the filter logs the writes

  // 4. The incremental backup.
  Say("4. Incremental backup\n");
  const RunReport run2 = RunBackup(status, o.timeout_s);
  PrintRun("backup 2", run2);
  if (!run2.ended || run2.result != 0) {
    Say("RESULT: the incremental backup did not succeed.\n");
    return 1;
  }
  const auto changed_whole = static_cast<int64_t>(changed.size() + new_notes.size());
  if (run2.to_back_up < changed_whole) {
    Say("   the changed files went as patches of their changed 4096-byte blocks: %" PRId64
        " bytes instead of %" PRId64 " (the watcher had digested the files in the background)\n",
        run2.to_back_up, changed_whole);
  } else {
    Say("   (the changed files went whole, %" PRId64 " bytes: the engine could not trust the\n"
        "    watcher's log to name every change)\n",
        run2.to_back_up);
  }
  const std::map<std::string, StoredVersion> versions = FirstVersions(sample_win);
  for (const auto& [relative, v] : versions) {
    Say("   %-24s %" PRId64 " version(s) on the server\n", relative.c_str(),
        CountVersions(v.manifest_path));
  }
  if (versions.size() != first.size()) {
    Say("RESULT: the manifest holds %zu of the %zu sample files.\n", versions.size(),
        first.size());
    return 1;
  }

  // 5. Restore of the first version into a new folder.
  Say("5. Restore of the first version into %s\n", target_win.c_str());
  const Clock::time_point queued = Clock::now();
  const int64_t restore_id = QueueRestore(versions, target_win);
  if (restore_id == 0) return 1;
  const RestoreOutcome restore = WaitForRestore(status, restore_id, o.timeout_s, queued);
  if (!restore.ended) {
    Say("RESULT: the engine did not finish the restore request within %d s.\n", o.timeout_s);
    return 1;
  }
  Say("   restore request %" PRId64 ": result %" PRId32 "%s, %" PRId64 " files, %" PRId64
      " bytes written\n",
      restore_id, restore.result, restore.result == 0 ? " (OK)" : "", restore.files,
      restore.bytes);
  Say("   picked up %" PRId64 " ms after it was queued\n", restore.picked_up_ms);

  // 6. The check.
  Say("6. Comparison with the first version\n");
  bool all_equal = true;
  for (const auto& [relative, bytes] : first) {
    Bytes restored;
    const bool read = ReadFile(o.restore_to / relative, &restored);
    Bytes current;
    ReadFile(o.sample / relative, &current);
    // A restored file carries its version's time as its modification time.
    const bool timed = ModifiedTime(o.restore_to / relative) == first_times.at(relative);
    const bool equal = read && restored == bytes && timed;
    all_equal = all_equal && equal;
    Say("   %-24s %s%s\n", relative.c_str(),
        !read ? "MISSING" : equal ? "identical to the first version, with its time"
                       : !timed ? "WRONG TIME" : "DIFFERS",
        read && equal && current != bytes ? " (the live file has changed since)" : "");
  }
  Say("RESULT: %s\n", all_equal ? "restored files are byte-identical to the first version, with their times"
                                : "the restore does NOT match the first version");
  return all_equal && restore.result == 0 ? 0 : 1;
}
