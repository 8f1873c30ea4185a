// File types by extension, from the desktop's shared MIME-info database: the "globs2" file of
// each MIME folder names the type of a "*.ext" pattern, and "<type>.xml" beside it holds the
// type's description. Stands in for the shell's file-type registry.
//
// Only plain extension patterns ("*.txt") are used; patterns with more wildcards and literal
// names are not file types by extension. Extensions match without regard to case (ASCII)
// unless the pattern is marked case-sensitive. Of several patterns for one extension the one
// with the highest weight wins, and a folder listed earlier wins over later ones.
//
// Everything is read on first use and kept; any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

class MimeTypes {
 public:
  // mime_folders: POSIX paths of "mime" folders, most important first.
  explicit MimeTypes(std::vector<std::string> mime_folders);
  MimeTypes(const MimeTypes&) = delete;
  MimeTypes& operator=(const MimeTypes&) = delete;

  // The MIME type of an extension given without its dot ("txt" -> "text/plain"); nullopt when
  // none is known or the extension is empty.
  std::optional<std::string> TypeOfExtension(std::string_view extension);
  // The type's description in the default language ("plain text document"); empty when the
  // database holds none.
  std::string Description(const std::string& type);

 private:
  struct Glob {
    int weight = 0;
    std::string type;
  };
  void LoadGlobs();  // under lock_

  std::vector<std::string> folders_;
  std::mutex lock_;
  bool loaded_ = false;
  std::map<std::string, Glob> folded_;          // lower-case extension -> type
  std::map<std::string, Glob> case_sensitive_;  // exact extension -> type
  std::map<std::string, std::string> descriptions_;
};

// The desktop's MIME folders: $XDG_DATA_HOME/mime (default ~/.local/share/mime), then "mime" in
// each folder of $XDG_DATA_DIRS (default /usr/local/share and /usr/share).
std::vector<std::string> SystemMimeFolders();

}  // namespace zarn::platform
