// What run_desktop_check.sh hands the program it runs (ZARN_CHECK_*: the account on the reference
// server, the home of the member who uses the windows, the server's failure script), and the
// programs the build made. Any thread.
#pragma once

#include <string>

namespace zarn::testing {

// The variable's value; empty when it is not set.
std::string CheckEnv(const char* name);

struct CheckAccount {
  std::string user;
  std::string password;  // empty when the password file cannot be read
};
// The account the reference server holds for this run.
CheckAccount AccountOfCheck();

// The member's home (ZARN_CHECK_HOME), a POSIX path below the temporary root.
std::string CheckHome();

// A program of the build by its path below the build folder (ZARN_BUILD_DIR), e.g.
// "windows_progs/brivane_status/zarnstat".
std::string BuiltProgram(const std::string& relative);

}  // namespace zarn::testing
