/*
 * Parses the preparation program's name-value argument pairs and its password line, and looks up
 * the member's uid and gid in the passwd database. It then hands a folder tree to that member.
 * GiveToMember relies on the ids that ReadPreparation filled in.
 */
#include "preparation.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace zarn::testing {

std::optional<Preparation> ReadPreparation(int argc, char** argv) {
  Preparation p;
  // Arguments are read in pairs, unknown names are skipped, and an unpaired last argument is
  // dropped.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--user") p.user = value;
    else if (name == "--member") p.member = value;
    else if (name == "--home") p.home = value;
  }
  // The password is read before any check, so it is consumed even when the arguments fall short.
  std::getline(std::cin, p.password);
  const passwd* account = getpwnam(p.member.c_str());
  if (p.user.empty() || p.password.empty() || !account || p.home.empty()) {
    std::fprintf(stderr, "usage: %s --user NAME --member NAME --home DIR < password\n", argv[0]);
    return std::nullopt;
  }
  p.member_uid = account->pw_uid;
  p.member_gid = account->pw_gid;
  return p;
}

bool GiveToMember(const Preparation& preparation, const std::filesystem::path& folder) {
  auto give = [&](const std::filesystem::path& path) {
    // lchown changes a link itself and never its target.
    return lchown(path.c_str(), preparation.member_uid, preparation.member_gid) == 0;
  };
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!give(entry.path())) return false;
  }
  // A failed iteration is only seen here, after the loop; the top folder is given last.
  return !error && give(folder);
}

}  // namespace zarn::testing
