// What the set file list shows of one file, and how it orders and toggles rows. Toolkit-free;
// one thread (the GUI thread) uses a row at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brivane_configuration/model/shell_item.h"
#include "core/folder_tree.h"

namespace zarn {

// The list's columns.
enum FileListColumn { kFileName = 0, kFileFolder = 1, kFileSize = 2, kFileType = 3, kFileModified = 4 };
inline constexpr int kFileListColumns = 5;

// One row: a path until it is drawn or sorted; its ShellItem is made on first need.
class FileRow {
 public:
  explicit FileRow(std::string path) : path_(std::move(path)) {}
  FileRow(const FileRow& other) : path_(other.path_) {
    if (other.item_) item_ = std::make_unique<ShellItem>(*other.item_);
  }
  FileRow& operator=(const FileRow& other) {
    if (this != &other) {
      path_ = other.path_;
      item_ = other.item_ ? std::make_unique<ShellItem>(*other.item_) : nullptr;
    }
    return *this;
  }
  FileRow(FileRow&&) noexcept = default;
  FileRow& operator=(FileRow&&) noexcept = default;

  const std::string& path() const { return path_; }
  const ShellItem& item() const {
    if (!item_) item_ = std::make_unique<ShellItem>(path_);
    return *item_;
  }
  bool loaded() const { return item_ != nullptr; }

 private:
  std::string path_;
  mutable std::unique_ptr<ShellItem> item_;
};

// The folder of a path with its volume and a trailing separator ("C:\home\alice\").
std::string FolderOfPath(const std::string& path);

// The text of a column. The type name "File" (no file type) and " KB" are translated; dates use
// date_time_pattern (a strftime pattern in local time).
std::string FileRowText(const FileRow& row, int column, const std::string& date_time_pattern);

// <0, 0, >0 as a sorts before, with, after b in ascending order of the column. Names, folders and
// types compare without regard to case; another column compares every pair as "after".
int CompareFileRows(const FileRow& a, const FileRow& b, int column);

// The check box of a row in the given state: checked for 6 and 7.
inline bool FileStateChecked(int32_t state) {
  return state == FOLDER_CONTENTS_INCLUDED || state == FOLDER_INCLUDED;
}

// The locale's short date, a blank and its time picture, as a strftime pattern.
std::string FileListDateTimePattern();

}  // namespace zarn
