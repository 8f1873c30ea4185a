// conf_check_prepare: what the configuration program's end-to-end check starts from. Run as root
// against the engine of run_desktop_check.sh, before the member of group zarn opens the window: the
// member's sample tree (kept, taken out, and a picture folder for a new set), the engine set up
// with one backup set of the sample folder, no cache quota, and yesterday's scheduled run.
//
//   conf_check_prepare --user NAME --member NAME --home DIR  < password
//
// DIR receives sample/ and pictures/, owned by the member.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "core/parameters.h"
#include "engine_session.h"
#include "preparation.h"

using namespace zarn::demo;

int main(int argc, char** argv) {
  const std::optional<zarn::testing::Preparation> prep = zarn::testing::ReadPreparation(argc, argv);
  if (!prep) return 2;
  const fs::path home = prep->home;
  const fs::path sample = home / "sample", pictures = home / "pictures";
  if (!WriteTree(sample, {{"keep/notes.txt", "Call the plumber.\n"},
                          {"keep/report.doc", PseudoRandom(120000, 7)},
                          {"skip/old.txt", "Last year's list.\n"}}))
    return 1;
  // The new set's rules take JPEG pictures modified within the last 30 days.
  if (!WriteTree(pictures, {{"beach.jpg", PseudoRandom(3000, 11)},
                            {"trip/hills.jpg", PseudoRandom(2000, 12)},
                            {"trip/2019.jpg", PseudoRandom(2500, 13)},
                            {"scan.png", PseudoRandom(1500, 14)}}))
    return 1;
  fs::last_write_time(pictures / "trip/2019.jpg", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  // The member's own files, as a user's are.
  if (!zarn::testing::GiveToMember(*prep, home)) return 1;

  StatusReader status;
  if (!ConfigureEngineWhenUp(status, prep->user, prep->password, WindowsForm(sample))) return 1;
  zarn::SetCacheQuota(-1);
  // Yesterday's scheduled run: a daily schedule is next due today.
  zarn::SetLastScheduledBackup(static_cast<int64_t>(std::time(nullptr)) - 86400);
  return 0;
}
