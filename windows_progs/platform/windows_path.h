// Windows-form paths at the platform boundary. Above the platform layer every path is
// Windows-form ("C:\home\alice\report.doc"); drive "C:" is the POSIX root "/". Other fixed file
// systems are reached as folders below C: (their mount points). Any thread.
//
// Every POSIX name has a Windows form, and the two map onto each other byte for byte:
// - A character a Windows-form path or the line formats (filter log, manifest, change list)
//   cannot hold, the control characters U+0001 to U+001F and " * : < > ? \ |, becomes the
//   private-use character U+F000 plus its code ("a:b" -> "a" U+F03A "b").
// - A byte that does not begin a well-formed UTF-8 sequence (a Latin-1 byte, a lone
//   continuation byte, an overlong form, a surrogate, a cut sequence) becomes U+F000 plus the
//   byte, U+F080 to U+F0FF, and decoding goes on at the next byte.
// - The private-use characters those two rules produce (the reserved set) are never taken
//   literally from a name: a name that holds one already carries each of its three UTF-8 bytes
//   by the second rule, so no two names share a Windows form. Every other character, other
//   private-use ones included, stands for itself; ordinary names keep the form they always had.
// Going back, each reserved character becomes its byte and everything else stands for itself.
// A stored path that holds a reserved character verbatim (written before these rules, from a
// name that held it) therefore comes back as the byte it stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::platform {

// One POSIX name (any bytes but "/" and NUL) -> its Windows form, valid UTF-8.
std::string ToWindowsName(std::string_view posix_name);
// One Windows-form name -> the POSIX name's bytes; nullopt when it would hold "/" or NUL or be
// empty.
std::optional<std::string> ToPosixName(std::string_view windows_name);

// "/home/alice/a.txt" -> "C:\home\alice\a.txt"; "/" -> "C:\". Each component as ToWindowsName.
// nullopt only when the path is not absolute.
std::optional<std::string> ToWindowsPath(std::string_view posix_path);

// "C:\home\alice\a.txt" (drive letter in either case) -> "/home/alice/a.txt"; "C:" and "C:\" ->
// "/". Each component as ToPosixName. nullopt for any other drive, a relative path or a
// component holding "/" or NUL.
std::optional<std::string> ToPosixPath(std::string_view windows_path);

// A stored Windows-form path as ToWindowsPath gives it today: a name an earlier version stored
// with a character that is now mapped ("What?.txt", now "What" U+F03F ".txt") gets its mapped
// form; separators and everything else stay as they are. A text that is no C: path comes back
// unchanged. Paths read from storage pass through here, so one file never goes by two paths.
std::string CurrentWindowsForm(std::string path);

// Path identity follows the file system: exact comparison (POSIX names are case-sensitive).
// Every comparison of two paths for identity goes through here.
bool SamePath(std::string_view a, std::string_view b);

// True when path is folder or lies below it, compared by whole components: "C:\a\b" is within
// "C:\a" and "C:\a\" but never within "C:\a\b2". "C:" and "C:\" hold every C: path.
bool PathIsWithin(std::string_view path, std::string_view folder);

}  // namespace zarn::platform
