// shell_check_prepare: the backup history the extension's end-to-end check restores from. Run as
// root against the engine of run_shell_check.sh: it writes a sample tree owned by the member who
// will use the file manager, sets the engine up for it and runs three backups, the report
// changing between them (three versions), and prints the contents of each version.
//
//   shell_check_prepare --user NAME --member NAME --sample DIR --versions DIR  < password
//
// DIR of --versions receives report.v1 .. report.v3 (the three versions of docs/report.txt).
#include <pwd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "engine_session.h"

using namespace zarn::demo;

int main(int argc, char** argv) {
  std::string user, member, password;
  fs::path sample, versions;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--user") user = value;
    else if (name == "--member") member = value;
    else if (name == "--sample") sample = value;
    else if (name == "--versions") versions = value;
  }
  std::getline(std::cin, password);
  const passwd* account = getpwnam(member.c_str());
  if (user.empty() || password.empty() || !account || sample.empty() || versions.empty()) {
    std::fprintf(stderr, "usage: shell_check_prepare --user NAME --member NAME --sample DIR "
                         "--versions DIR < password\n");
    return 2;
  }
  const Bytes reports[3] = {"Quarterly report, first draft.\n" + PseudoRandom(30000, 1),
                            "Quarterly report, second draft.\n" + PseudoRandom(31000, 2),
                            "Quarterly report, final.\n" + PseudoRandom(32000, 3)};
  if (!WriteTree(sample, {{"notes.txt", "Call the plumber on Tuesday.\n"},
                          {"docs/report.txt", reports[0]},
                          {"docs/report.txt.bak", "an old copy\n"},
                          {"data/large.bin", PseudoRandom(3 << 20, 4)}}))
    return 1;
  StatusReader status;
  if (!status.Connect(Clock::now() + std::chrono::seconds(60))) {
    Say("The engine's status pipe did not answer.\n");
    return 1;
  }
  if (!ConfigureEngine(user, password, WindowsForm(sample))) return 1;
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      // Versions are stamped in whole seconds: each run falls in a later one.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      WriteFile(sample / "docs/report.txt", reports[run]);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const RunReport report = RunBackup(status, 120);
    PrintRun(("backup " + std::to_string(run + 1)).c_str(), report);
    if (!report.ended || report.result != 0) return 1;
    if (!WriteFile(versions / ("report.v" + std::to_string(run + 1)), reports[run])) return 1;
  }
  Say("report versions: %" PRId64 "\n", CountVersions(WindowsForm(sample / "docs/report.txt")));
  // The member's own tree, as a user's files are.
  for (const auto& entry : fs::recursive_directory_iterator(sample)) {
    if (chown(entry.path().c_str(), account->pw_uid, account->pw_gid) != 0) return 1;
  }
  if (chown(sample.c_str(), account->pw_uid, account->pw_gid) != 0) return 1;
  if (chown(sample.parent_path().c_str(), account->pw_uid, account->pw_gid) != 0) return 1;
  return 0;
}
