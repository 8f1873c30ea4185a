/*
 * Reads ZARN_CHECK_* and ZARN_BUILD_DIR on each call, with an unset variable read as empty.
 */
#include "check_environment.h"

#include <cstdlib>
#include <fstream>

namespace zarn::testing {

std::string CheckEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

CheckAccount AccountOfCheck() {
  CheckAccount account;
  account.user = CheckEnv("ZARN_CHECK_USER");
  // An unset variable opens an empty path, so the read fails and the password stays empty.
  std::ifstream secret(CheckEnv("ZARN_CHECK_PASSWORD_FILE"));
  std::getline(secret, account.password);
  return account;
}

std::string CheckHome() { return CheckEnv("ZARN_CHECK_HOME"); }

std::string BuiltProgram(const std::string& relative) {
  std::string build = CheckEnv("ZARN_BUILD_DIR");
  // A relative default, resolved from the working directory.
  if (build.empty()) build = "build";
  return build + "/" + relative;
}

}  // namespace zarn::testing
