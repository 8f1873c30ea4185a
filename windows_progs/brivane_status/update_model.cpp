/*
 * Decides what to do with an update message and builds the only command such a message may start.
 * DecideUpdate and DeclinedVersionToStore are pure. TrustedInstallerCommand rebuilds the expected
 * installer path from the version, compares the message's command with it exactly, and then checks
 * the file on disk. RunUpdateInstaller launches only what that check returns.
 */
#include "brivane_status/update_model.h"

#include <cstdio>

#include "core/install_paths.h"
#include "core/log.h"
#include "platform/process_launch.h"
#include "platform/windows_path.h"

namespace zarn {

UpdateAction DecideUpdate(const UpdatePipeMessage& u, bool auto_update, int64_t last_ignored) {
  if (auto_update) return UpdateAction::kRunNow;
  // The unsigned version is compared as int64_t against the stored declined version.
  if (u.required || static_cast<int64_t>(u.version) != last_ignored) return UpdateAction::kPrompt;
  return UpdateAction::kNothing;
}

std::optional<int64_t> DeclinedVersionToStore(const UpdatePipeMessage& u) {
  if (u.required) return std::nullopt;
  return static_cast<int64_t>(u.version);
}

std::optional<std::vector<std::string>> TrustedInstallerCommand(const UpdatePipeMessage& u) {
  char name[64];
  // Writes the four 16-bit words low word first, so 0x0000000500060001 gives zarn-1_6_5_0.exe. At
  // most five digits per word keeps the name within 32 bytes.
  std::snprintf(name, sizeof name, "zarn-%u_%u_%u_%u.exe",
                static_cast<unsigned>(u.version & 0xFFFF), static_cast<unsigned>((u.version >> 16) & 0xFFFF),
                static_cast<unsigned>((u.version >> 32) & 0xFFFF), static_cast<unsigned>((u.version >> 48) & 0xFFFF));
  const std::string program = GetFilterListPath(1) + "\\" + name;
  std::vector<std::string> arguments;
  // An exact match with the program alone needs no arguments.
  if (u.command_line == program) {
  } else if (u.command_line == program + " /SILENT") {
    arguments.push_back("/SILENT");
  } else {
    LogError("Refusing to run update command %s", u.command_line.c_str());
    return std::nullopt;
  }
  // The Windows path is converted and checked on disk; a failed conversion is refused like an
  // unprotected file.
  std::optional<std::string> posix = platform::ToPosixPath(program);
  if (!posix || !platform::IsProtectedRootProgram(*posix)) {
    LogError("Refusing to run update installer %s: not a protected file of root", program.c_str());
    return std::nullopt;
  }
  std::vector<std::string> argv = {*posix};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

bool RunUpdateInstaller(const UpdatePipeMessage& u) {
  std::optional<std::vector<std::string>> argv = TrustedInstallerCommand(u);
  return argv && platform::LaunchDetached(*argv);
}

}  // namespace zarn
