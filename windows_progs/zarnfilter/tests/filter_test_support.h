// Shared fixture pieces for the filter's tests: a temporary root whose only volume is "/", a
// fixed clock (so every log line's time is known), and log reading.
#pragma once

#include <string>
#include <vector>

namespace zarn::filter::testing {

inline constexpr char kRootOnlyMountInfo[] = "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
inline constexpr char kVolume1[] = "\\Device\\HarddiskVolume1";

std::string WindowsOf(const std::string& posix);
// The path on volume 1 ("C:\x\y" -> "\x\y").
std::string OnVolume(const std::string& posix);
void MakeFolders(const std::string& posix);
void WriteAt(const std::string& posix, int64_t offset, const std::string& data, bool append = false);
// The log's lines (UTF-16LE decoded, without line ends); empty when it does not exist.
std::vector<std::string> ReadLogLines(const std::string& posix);
// Polls until the log has at least n lines or 5 s passed; returns what it has.
std::vector<std::string> WaitForLines(const std::string& posix, size_t n);
// Writes the record of the file at posix, as it is now, in the per-file form of earlier
// versions under folder (folder_records.h); returns the record's path.
std::string WriteFolderFormRecord(const std::string& folder, const std::string& posix);

}  // namespace zarn::filter::testing
