// zarn_sample_home: the files and backup sets a desktop user starts from in scripts/try.sh. Run
// as root after the installation: writes Documents, Pictures and Music into the member's home
// with a backup set of each (none chosen yet: the wizard recommends them), as the member's own.
//
//   zarn_sample_home --user NAME --member NAME --home DIR  < password
#include "engine_session.h"
#include "preparation.h"

int main(int argc, char** argv) {
  const std::optional<zarn::testing::Preparation> prep = zarn::testing::ReadPreparation(argc, argv);
  if (!prep) return 2;
  return zarn::demo::WriteSampleHome(prep->home) && zarn::testing::GiveToMember(*prep, prep->home) ? 0 : 1;
}
