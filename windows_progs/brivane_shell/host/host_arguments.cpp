/*
 * Turns the command line into HostArguments and words the warning about items left out. Every path
 * passes through the windows lambda, which maps it with ToWindowsPath and records a failure in
 * *skipped. Options may appear anywhere, and a later --background replaces an earlier one.
 */
#include "brivane_shell/host/host_arguments.h"

#include "core/translation.h"
#include "gui/text_format.h"
#include "platform/display_path.h"
#include "platform/windows_path.h"

namespace zarn {

std::optional<HostArguments> ParseHostArguments(const std::vector<std::string>& args,
                                                std::string* error,
                                                std::vector<std::string>* skipped) {
  HostArguments parsed;
  auto windows = [&](const std::string& path) -> std::optional<std::string> {
    std::optional<std::string> w = platform::ToWindowsPath(path);
    // A skipped path never ends parsing, so *skipped can be filled even when nullopt is returned.
    if (!w) skipped->push_back(path);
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
      // ++i consumes the folder, so even a folder written as "--restore" is taken as a path.
      if (std::optional<std::string> w = windows(args[++i])) parsed.selection.background_folder = *w;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      *error = "unknown option " + a;
      return std::nullopt;
    } else if (std::optional<std::string> w = windows(a)) {
      parsed.selection.items.push_back(*w);
    }
  }
  // Also the error when every path given was skipped.
  if (parsed.selection.items.empty() && parsed.selection.background_folder.empty()) {
    *error = "no file or folder to act on";
    return std::nullopt;
  }
  return parsed;
}

std::string SkippedItemsText(const std::vector<std::string>& skipped) {
  std::string text = Tr("These items were left out: only an item named by its full path can be "
                        "restored.");
  for (size_t i = 0; i < skipped.size() && i < kSkippedItemsShown; ++i) {
    // Each name as a file manager shows it, whatever its bytes.
    const std::string_view path = skipped[i];
    std::string shown;
    size_t start = 0;
    for (;;) {
      const size_t slash = path.find('/', start);
      // npos for the last segment makes substr run to the end. For "a/b" the segments are "a" and
      // "b", each converted on its own and joined again with '/'.
      const size_t length = slash == std::string_view::npos ? slash : slash - start;
      shown += platform::DisplayName(platform::ToWindowsName(path.substr(start, length)));
      if (slash == std::string_view::npos) break;
      shown += '/';
      start = slash + 1;
    }
    text += "\n" + shown;
  }
  // With 13 skipped items, 10 are listed and then "and 3 more".
  if (skipped.size() > kSkippedItemsShown) {
    const int more = static_cast<int>(skipped.size() - kSkippedItemsShown);
    text += "\n" + FormatText(Tr("and %d more"), more);
  }
  return text;
}

}  // namespace zarn
