// Special folders and the percent-token notation of stored folder paths.
//
// Stored folder rows may hold "%my documents%\Work" or a registry reference
// "%HKLM\Software\X\Folder|fallback%"; ResolveShellFolderName turns them into the current
// user's paths. Keywords compare after lower-casing. Any thread.
#pragma once

#include <optional>
#include <string>

namespace zarn {

struct ShellFolderKeyword {
  const char* keyword;
  int csidl;
};
// The keywords in table order, ended by {nullptr, 0}.
extern const ShellFolderKeyword ShellFolderKeywords[];

// The special folder of a CSIDL number (no trailing "\"), or nullopt when there is none here.
std::optional<std::string> GetSpecialFolderPath(int csidl);

// Expands every %token%: a registry reference (key path, "\", value name, "|", fallback) gives
// the value or else the expanded fallback; a keyword gives its special folder in long form;
// anything else (and "%%" outside a token) gives nothing. Inside a token "%%" is one "%". An
// unclosed "%" ends the expansion with the text as it stands. Inserted values are expanded in
// turn, except a value that holds its own token (it would never end).
std::string ResolveShellFolderName(const std::string& text);

}  // namespace zarn
