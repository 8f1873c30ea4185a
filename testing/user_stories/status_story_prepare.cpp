// status_story_prepare: what the status program's user story starts from. Run as root against the
// engine of run_desktop_check.sh before the member opens the window: two files in the member's
// sample folder, the engine set up with one backup set of it, and the upload held to a slow rate
// so that a backup is still sending when the story looks.
//
//   status_story_prepare --user NAME --member NAME --home DIR  < password
#include <chrono>
#include <filesystem>

#include "core/parameters.h"
#include "engine_session.h"
#include "preparation.h"

using namespace zarn::demo;

int main(int argc, char** argv) {
  const std::optional<zarn::testing::Preparation> prep = zarn::testing::ReadPreparation(argc, argv);
  if (!prep) return 2;
  const fs::path sample = prep->home / "sample";
  // Each a good ten seconds of upload at the rate below.
  if (!WriteTree(sample, {{"first.bin", PseudoRandom(400000, 21)}, {"second.bin", PseudoRandom(400000, 22)}}) ||
      !zarn::testing::GiveToMember(*prep, prep->home))
    return 1;
  StatusReader status;
  if (!ConfigureEngineWhenUp(status, prep->user, prep->password, WindowsForm(sample))) return 1;
  zarn::SetThrottleSchedule("0:86400:400000");
  return 0;
}
