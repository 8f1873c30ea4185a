// zarn_sample_home: the files a desktop user starts from in scripts/try.sh. Run as root after the
// installation: writes Documents, Pictures, Music and Desktop files into the member's home, as the
// member's own (the wizard offers the default sets of those folders).
//
//   zarn_sample_home --user NAME --member NAME --home DIR  < password
#include "engine_session.h"
#include "preparation.h"

int main(int argc, char** argv) {
  const std::optional<zarn::testing::Preparation> prep = zarn::testing::ReadPreparation(argc, argv);
  if (!prep) return 2;
  return zarn::demo::WriteSampleHome(prep->home) && zarn::testing::GiveToMember(*prep, prep->home) ? 0 : 1;
}
