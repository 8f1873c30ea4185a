// Windows-form paths at the platform boundary. Above the platform layer every path is
// Windows-form ("C:\home\alice\report.doc"); drive "C:" is the POSIX root "/". Other fixed file
// systems are reached as folders below C: (their mount points). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::platform {

// "/home/alice/a.txt" -> "C:\home\alice\a.txt"; "/" -> "C:\". nullopt when a component holds
// a character a Windows-form path cannot carry ("\", "|", ":", a control character) or the text
// is not valid UTF-8, or the path is not absolute. Such names are skipped by callers, never
// mangled into another name.
std::optional<std::string> ToWindowsPath(std::string_view posix_path);

// "C:\home\alice\a.txt" (drive letter in either case) -> "/home/alice/a.txt"; "C:" and "C:\" ->
// "/". nullopt for any other drive, a relative path or a component holding "/".
std::optional<std::string> ToPosixPath(std::string_view windows_path);

// True when a single POSIX name can be carried in a Windows-form path and the line formats.
bool IsRepresentableName(std::string_view name);

// Path identity follows the file system: exact comparison (POSIX names are case-sensitive).
// Every comparison of two paths for identity goes through here.
bool SamePath(std::string_view a, std::string_view b);

// True when path is folder or lies below it, compared by whole components: "C:\a\b" is within
// "C:\a" and "C:\a\" but never within "C:\a\b2". "C:" and "C:\" hold every C: path.
bool PathIsWithin(std::string_view path, std::string_view folder);

}  // namespace zarn::platform
