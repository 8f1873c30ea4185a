// shell_check_prepare: the backup history the extension's end-to-end check restores from. Run as
// root against the engine of run_desktop_check.sh: it writes a sample tree owned by the member who
// will use the file manager, sets the engine up for it and runs three backups, the report
// changing between them (three versions), and keeps the contents of each version.
//
//   shell_check_prepare --user NAME --member NAME --home DIR  < password
//
// DIR receives sample/ and versions/ (report.v1 .. report.v3, the three versions of
// docs/report.txt), owned by the member; the temporary root a folder "rootonly" of root's that
// the member may read but not write. sample/odd holds the unusual names of odd_tree.h.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine_session.h"
#include "odd_tree.h"
#include "preparation.h"

using namespace zarn::demo;

int main(int argc, char** argv) {
  const std::optional<zarn::testing::Preparation> prep = zarn::testing::ReadPreparation(argc, argv);
  if (!prep) return 2;
  const fs::path home = prep->home, sample = home / "sample", versions = home / "versions";
  const Bytes reports[3] = {"Quarterly report, first draft.\n" + PseudoRandom(30000, 1),
                            "Quarterly report, second draft.\n" + PseudoRandom(31000, 2),
                            "Quarterly report, final.\n" + PseudoRandom(32000, 3)};
  if (!WriteTree(sample, {{"notes.txt", "Call the plumber on Tuesday.\n"},
                          {"docs/report.txt", reports[0]},
                          {"docs/report.txt.bak", "an old copy\n"},
                          {"data/large.bin", PseudoRandom(3 << 20, 4)}}) ||
      !WriteTree(sample / zarn::testing::kOddFolder, zarn::testing::OddTree(sample)))
    return 1;
  StatusReader status;
  if (!ConfigureEngineWhenUp(status, prep->user, prep->password, WindowsForm(sample))) return 1;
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
  // The member's own tree, as a user's files are; a folder of root's that the member may read
  // but not write.
  const fs::path root_only = fs::path(std::getenv("ZARN_ROOT")) / "rootonly";
  fs::create_directories(root_only);
  fs::permissions(root_only, fs::perms(0755));
  return zarn::testing::GiveToMember(*prep, home) ? 0 : 1;
}
