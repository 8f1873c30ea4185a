// The host's command line: "explorer.exe [--restore] [--background FOLDER] [PATH...]" with POSIX
// paths as a file manager passes them, any bytes. Without --restore the context menu pops up at
// the pointer; with it the restore item is chosen at once (the file manager's own "restore"
// action).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brivane_shell/host/context_menu_host.h"

namespace zarn {

struct HostArguments {
  bool restore = false;
  ShellSelection selection;
};

// args: each argument's bytes as the command line holds them (a name need not be UTF-8); each
// path is mapped to its Windows form as every reader of names maps it. A path that is not
// absolute has none: it goes to *skipped, and the caller tells the user. nullopt with *error for
// an unknown option or nothing left to act on.
std::optional<HostArguments> ParseHostArguments(const std::vector<std::string>& args,
                                                std::string* error,
                                                std::vector<std::string>* skipped);

// What the user is told of items left out (translated): at most kSkippedItemsShown of them, as
// a file manager shows their names, one a line.
inline constexpr size_t kSkippedItemsShown = 10;
std::string SkippedItemsText(const std::vector<std::string>& skipped);

}  // namespace zarn
