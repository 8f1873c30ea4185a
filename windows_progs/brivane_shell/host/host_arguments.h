// The host's command line: "explorer.exe [--restore] [--background FOLDER] [PATH...]" with POSIX
// paths as a file manager passes them. Without --restore the context menu pops up at the pointer;
// with it the restore item is chosen at once (the file manager's own "restore" action).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brivane_shell/host/context_menu_host.h"

namespace zarn {

struct HostArguments {
  bool restore = false;
  ShellSelection selection;
  std::vector<std::string> skipped;  // paths that have no Windows form
};

// nullopt with *error for an unknown option or nothing to act on.
std::optional<HostArguments> ParseHostArguments(const std::vector<std::string>& args,
                                                std::string* error);

}  // namespace zarn
