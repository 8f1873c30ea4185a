/*
 * Turns a FileRow into the text of a column and orders two rows by a column. Both go through the
 * row's item(), so the first text or comparison of a row is what loads its ShellItem. Names,
 * folders and types are ordered by CompareFolded, and sizes and times as numbers. The list's date
 * column uses the pattern that FileListDateTimePattern builds from the locale.
 */
#include "brivane_configuration/set_file_list_model.h"

#include "core/translation.h"
#include "gui/display_formats.h"
#include "platform/display_path.h"
#include <algorithm>

namespace zarn {
namespace {

// Case-insensitive order of UTF-8 texts by their ASCII letters folded; other bytes compare as
// they are (the file system's names are compared exactly everywhere else).
int CompareFolded(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII capitals are folded. The bytes of multi-byte UTF-8 characters are 0x80 or above
    // and compare unchanged, so an accented capital does not match its small letter.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter sorts first: "abc" comes before "abcd".
  // Equal sizes with no differing byte give 0.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Compares rather than returning a - b, which could overflow int64_t or lose bits when narrowed to
// int.
int CompareNumbers(int64_t a, int64_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

}  // namespace

std::string FolderOfPath(const std::string& path) {
  // Example: "C:\data\a.txt" gives "C:\data\". A path without any backslash gives an empty folder.
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileRowText(const FileRow& row, int column, const std::string& date_time_pattern) {
  const ShellItem& item = row.item();
  switch (column) {
    case kFileName: return item.GetDisplayName();
    // The text shows only the folder, but CompareFileRows orders this column by the full path, so
    // rows of one folder are ordered by file name.
    case kFileFolder: return platform::DisplayPath(FolderOfPath(item.GetFileSystemPath()));
    case kFileSize: return FormatKilobytes(item.GetSize());
    case kFileType: {
      const std::string& type = item.GetTypeName();
      // Only the generic type name goes through Tr; type names from the shell are shown as given.
      return type == ShellItem::kGenericTypeName ? Tr(type) : type;
    }
    case kFileModified: return FormatLocalTime(item.GetModificationTime(), date_time_pattern);
    default: return std::string();
  }
}

int CompareFileRows(const FileRow& a, const FileRow& b, int column) {
  switch (column) {
    case kFileName: return CompareFolded(a.item().GetDisplayName(), b.item().GetDisplayName());
    case kFileFolder:
      return CompareFolded(a.item().GetFileSystemPath(), b.item().GetFileSystemPath());
    case kFileSize: return CompareNumbers(a.item().GetSize(), b.item().GetSize());
    case kFileType: return CompareFolded(a.item().GetTypeName(), b.item().GetTypeName());
    case kFileModified:
      return CompareNumbers(a.item().GetModificationTime(), b.item().GetModificationTime());
    default: return 1;
  }
}

std::string FileListDateTimePattern() { return GetDateFormatPattern() + " " + GetTimeFormatPattern(); }

}  // namespace zarn
