#include "brivane_shell/host/host_arguments.h"

#include "platform/windows_path.h"

namespace zarn {

std::optional<HostArguments> ParseHostArguments(const std::vector<std::string>& args,
                                                std::string* error) {
  HostArguments parsed;
  auto windows = [&](const std::string& path) -> std::optional<std::string> {
    std::optional<std::string> w = platform::ToWindowsPath(path);
    if (!w) parsed.skipped.push_back(path);
    return w;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--restore") {
      parsed.restore = true;
    } else if (a == "--background") {
      if (i + 1 >= args.size()) {
        *error = "--background needs a folder";
        return std::nullopt;
      }
      if (std::optional<std::string> w = windows(args[++i])) parsed.selection.background_folder = *w;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      *error = "unknown option " + a;
      return std::nullopt;
    } else if (std::optional<std::string> w = windows(a)) {
      parsed.selection.items.push_back(*w);
    }
  }
  if (parsed.selection.items.empty() && parsed.selection.background_folder.empty()) {
    *error = "no file or folder to act on";
    return std::nullopt;
  }
  return parsed;
}

}  // namespace zarn
