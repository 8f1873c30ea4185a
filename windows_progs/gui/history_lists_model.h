// What the two history lists show and how they sort, without the toolkit: the item text of each
// column of the backup list (one HistoryRow per row) and of the file list (one HistoryDetail per
// row), and the column sort with its directions. The list controls copy from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/history_entry.h"
#include "gui/history_reader.h"

namespace zarn {

enum class ColumnAlign { kLeft, kCentre };

struct ListColumn {
  const char* title;  // translated when shown
  int width;          // a hint in DIPs
  ColumnAlign align;
};

// The nine columns of the backup list and the eight of the file list.
const std::vector<ListColumn>& BackupListColumns();
const std::vector<ListColumn>& DetailsListColumns();

// Item texts. date_time_pattern is the strftime pattern of column 0 (date pattern, " ", time
// pattern of the user's locale).
std::string BackupColumnText(const HistoryRow& row, int column, const std::string& date_time_pattern);
std::string DetailsColumnText(const HistoryDetail& detail, int column);
// "Bad patch detected. ..."; ...: the texts of the detail's flags joined by "; ".
std::string OtherDetailsText(uint32_t flags);
// Bits per second of a file's upload (0 when its send time is 0).
int64_t DetailTransferRate(const HistoryDetail& detail);

enum class SortDirection { kNone = 0, kAscending = 1, kDescending = 2 };

// The sort state of one list: a direction per column and the current sort column.
class ListSort {
 public:
  explicit ListSort(int columns) : directions_(static_cast<size_t>(columns), SortDirection::kNone) {}
  // The direction the next sort of column takes: a click (keep false) sorts ascending unless the
  // column is ascending; a re-sort (keep true) repeats ascending, else sorts descending.
  SortDirection Next(int column, bool keep) const;
  // Records column as the sort column with direction; every other column becomes unsorted.
  void Set(int column, SortDirection direction);
  int column() const { return column_; }
  SortDirection direction(int column) const { return directions_[static_cast<size_t>(column)]; }

 private:
  std::vector<SortDirection> directions_;
  int column_ = 0;
};

// Sorts the rows by the column's key; equal keys keep no particular order. Returns the
// direction used and records it in sort.
SortDirection SortBackupRows(std::vector<HistoryRow>& rows, ListSort& sort, int column, bool keep);
SortDirection SortDetails(std::vector<HistoryDetail>& details, ListSort& sort, int column, bool keep);

}  // namespace zarn
