// What run_desktop_check.sh hands a preparation program, which runs as root before the check:
//   PROGRAM --user NAME --member NAME --home DIR  < password
// the account on the reference server (its password on standard input), and the member of group
// zarn who will use the windows, with its home.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zarn::testing {

struct Preparation {
  std::string user;
  std::string password;
  std::string member;
  uid_t member_uid = 0;
  gid_t member_gid = 0;
  std::filesystem::path home;
};

// The arguments and the password; nullopt, after the usage line on standard error, when one is
// missing or the member is unknown.
std::optional<Preparation> ReadPreparation(int argc, char** argv);

// Gives the member folder and everything below it (links themselves, never what they point to),
// as a user's own files are. False when one cannot be given.
bool GiveToMember(const Preparation& preparation, const std::filesystem::path& folder);

}  // namespace zarn::testing
