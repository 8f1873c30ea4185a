/*
 * Turns HistoryRow and HistoryDetail records into the texts of each list column, and sorts the
 * arrays by a column's key. ListSort works out the next direction from the column's current one.
 * It records the outcome only after a known column was sorted, so an unknown column leaves the
 * state as it was. Sort keys are the raw values behind the texts (times, counts, flags, paths),
 * not the formatted strings, and equal keys keep no fixed order.
 */
#include "gui/history_lists_model.h"

#include <algorithm>
#include <functional>

#include "core/translation.h"
#include "gui/display_formats.h"
#include "gui/error_table.h"
#include "platform/display_path.h"

namespace zarn {
namespace {

// True only when every bit of flag is set; a flag of 0 always matches.
bool Has(uint32_t flags, uint32_t flag) { return (flags & flag) == flag; }

std::string FileName(const std::string& path) {
  // Only backslashes split the path: a path without one is all file name and has no folder.
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

template <typename T, typename Key>
void SortBy(std::vector<T>& items, SortDirection direction, Key key) {
  // Descending swaps the comparison's arguments. key runs twice per comparison, so a costly key is
  // better computed beforehand, as column 2 of SortBackupRows does.
  if (direction == SortDirection::kAscending)
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  else
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(b) < key(a); });
}

}  // namespace

const std::vector<ListColumn>& BackupListColumns() {
  static const std::vector<ListColumn> columns = {
      {"Start Time", 110, ColumnAlign::kLeft},       {"Duration", 60, ColumnAlign::kLeft},
      {"Result", 90, ColumnAlign::kLeft},            {"Files", 70, ColumnAlign::kLeft},
      {"Size", 70, ColumnAlign::kLeft},              {"Files Encoded", 85, ColumnAlign::kLeft},
      {"Size Encoded", 85, ColumnAlign::kLeft},      {"Files Transferred", 95, ColumnAlign::kLeft},
      {"Size Transferred", 95, ColumnAlign::kLeft}};
  return columns;
}

const std::vector<ListColumn>& DetailsListColumns() {
  static const std::vector<ListColumn> columns = {
      {"File", 150, ColumnAlign::kLeft},          {"Path", 150, ColumnAlign::kLeft},
      {"Encoded", 60, ColumnAlign::kCentre},      {"Transferred", 70, ColumnAlign::kCentre},
      {"Encoding Time", 80, ColumnAlign::kLeft},  {"Transfer Time", 80, ColumnAlign::kLeft},
      {"Transfer Rate", 80, ColumnAlign::kLeft},  {"Other Details", 200, ColumnAlign::kLeft}};
  return columns;
}

std::string BackupColumnText(const HistoryRow& r, int column, const std::string& date_time_pattern) {
  switch (column) {
    case 0: return FormatLocalTime(r.start_ms, date_time_pattern);
    case 1: return FormatClockDuration(r.end_ms - r.start_ms);
    // Result 0 shows the translated word; any other code shows its error page key.
    case 2: return r.result == 0 ? Tr("Success") : GetErrorPageKey(r.result);
    case 3: return std::to_string(r.files);
    case 4: return FormatByteSize(r.size);
    case 5: return std::to_string(r.files_encoded);
    case 6: return FormatByteSize(r.size_encoded);
    case 7: return std::to_string(r.files_transferred);
    case 8: return FormatByteSize(r.size_transferred);
    default: return std::string();
  }
}

int64_t DetailTransferRate(const HistoryDetail& d) {
  // A zero send time returns 0 before any division. Example: patch_size 9000 and send_time 48 give
  // 9000 (already a multiple of 8), plus 16 is 9016, divided by 9 is 1001, times 96 is 96096,
  // divided by 48 is 2002, times 1000 gives 2002000.
  if (d.send_time == 0) return 0;
  // The patch padded to the cipher's 8-byte blocks, spread over 9 data fragments and sent as
  // 12, in bits per second.
  return ((d.patch_size - d.patch_size % 8 + 16) / 9) * 96 / d.send_time * 1000;
}

std::string OtherDetailsText(uint32_t flags) {
  std::vector<std::string> parts;
  if (Has(flags, HISTORY_BAD_PATCH)) parts.push_back(Tr("Bad patch detected. Backing up full file next time"));
  if (Has(flags, HISTORY_SKIPPED_OPEN)) parts.push_back(Tr("File locked during backup"));
  // A snapshot that also failed reports only the failure text below, not success.
  if (Has(flags, HISTORY_SNAPSHOT) && !Has(flags, HISTORY_SNAPSHOT_FAILED))
    parts.push_back(Tr("Successfully opened locked file for backup"));
  if (Has(flags, HISTORY_SNAPSHOT_FAILED)) parts.push_back(Tr("Unable to snapshot drive"));
  if (Has(flags, HISTORY_ALREADY_STORED)) parts.push_back(Tr("File already on Zarn servers"));
  if (Has(flags, HISTORY_FAILED)) parts.push_back(Tr("Unable to open file for backup"));
  if (Has(flags, HISTORY_SEND_ERROR)) parts.push_back(Tr("Error sending data"));
  if (Has(flags, HISTORY_DUPLICATE)) parts.push_back(Tr("Duplicate file"));
  std::string text;
  // The texts follow the order of the checks above, joined by "; " with nothing before the first.
  // No flags gives an empty string.
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

std::string DetailsColumnText(const HistoryDetail& d, int column) {
  const bool encoded = Has(d.flags, HISTORY_ENCODED);
  const bool transferred = Has(d.flags, HISTORY_TRANSFERRED);
  switch (column) {
    case 0: return platform::DisplayName(FileName(d.path));
    case 1: return platform::DisplayPath(FolderOf(d.path));
    case 2: return encoded ? Tr("Yes") : Tr("No");
    case 3: return transferred ? Tr("Yes") : Tr("No");
    case 4: return encoded ? FormatClockDuration(d.prepare_time) : std::string();
    case 5: return transferred ? FormatClockDuration(d.send_time) : std::string();
    case 6:
      // The rate stays empty for a zero send time, where DetailTransferRate would report 0.
      return transferred && d.send_time != 0 ? FormatRate(DetailTransferRate(d)) : std::string();
    case 7: return OtherDetailsText(d.flags);
    default: return std::string();
  }
}

SortDirection ListSort::Next(int column, bool keep) const {
  const bool ascending_now = direction(column) == SortDirection::kAscending;
  // A click on an unsorted or descending column gives ascending, and a click on an ascending one
  // gives descending. keep repeats ascending but turns both descending and unsorted into
  // descending, so the first keep sort of column 0 runs descending.
  return (!keep && !ascending_now) || (keep && ascending_now) ? SortDirection::kAscending
                                                               : SortDirection::kDescending;
}

void ListSort::Set(int column, SortDirection d) {
  // Only one column holds a direction at a time, so the header shows a single arrow. column must
  // be below the count given at construction.
  std::fill(directions_.begin(), directions_.end(), SortDirection::kNone);
  directions_[static_cast<size_t>(column)] = d;
  column_ = column;
}

SortDirection SortBackupRows(std::vector<HistoryRow>& rows, ListSort& sort, int column, bool keep) {
  // The direction is worked out before sorting, but Set records it only after a known column was
  // sorted.
  const SortDirection d = sort.Next(column, keep);
  switch (column) {
    case 0: SortBy(rows, d, [](const HistoryRow& r) { return r.start_ms; }); break;
    case 1: SortBy(rows, d, [](const HistoryRow& r) { return r.end_ms - r.start_ms; }); break;
    case 2: {
      // Keys computed once: the table lookup per comparison would dominate.
      std::vector<std::pair<std::string, HistoryRow*>> keyed;
      // Pairs of key and row pointer are sorted, then the rows are moved into a new vector in pair
      // order. The pointers stay valid because rows is untouched until the final move.
      keyed.reserve(rows.size());
      for (HistoryRow& r : rows) keyed.emplace_back(GetErrorPageKey(r.result), &r);
      // Every row, result 0 included, sorts by its error page key rather than by the shown text.
      SortBy(keyed, d, [](const auto& k) -> const std::string& { return k.first; });
      std::vector<HistoryRow> sorted;
      sorted.reserve(rows.size());
      for (auto& k : keyed) sorted.push_back(std::move(*k.second));
      rows = std::move(sorted);
      break;
    }
    case 3: SortBy(rows, d, [](const HistoryRow& r) { return r.files; }); break;
    case 4: SortBy(rows, d, [](const HistoryRow& r) { return r.size; }); break;
    case 5: SortBy(rows, d, [](const HistoryRow& r) { return r.files_encoded; }); break;
    case 6: SortBy(rows, d, [](const HistoryRow& r) { return r.size_encoded; }); break;
    case 7: SortBy(rows, d, [](const HistoryRow& r) { return r.files_transferred; }); break;
    case 8: SortBy(rows, d, [](const HistoryRow& r) { return r.size_transferred; }); break;
    // An unknown column leaves the rows and the state untouched and reports the current direction.
    default: return sort.direction(sort.column());
  }
  sort.Set(column, d);
  return d;
}

SortDirection SortDetails(std::vector<HistoryDetail>& details, ListSort& sort, int column, bool keep) {
  const SortDirection d = sort.Next(column, keep);
  using D = HistoryDetail;
  switch (column) {
    case 0: SortBy(details, d, [](const D& x) { return FileName(x.path); }); break;
    // The whole path is the key, so rows order by folder first and then by file name.
    case 1: SortBy(details, d, [](const D& x) -> const std::string& { return x.path; }); break;
    // The key is the flag bit itself or 0, so descending puts the set ones first.
    case 2: SortBy(details, d, [](const D& x) { return x.flags & HISTORY_ENCODED; }); break;
    case 3: SortBy(details, d, [](const D& x) { return x.flags & HISTORY_TRANSFERRED; }); break;
    case 4: SortBy(details, d, [](const D& x) { return x.prepare_time; }); break;
    case 5: SortBy(details, d, [](const D& x) { return x.send_time; }); break;
    case 6:
      // The key is patch_size divided by send_time, with 0 for a zero send time so that nothing
      // divides by it.
      SortBy(details, d, [](const D& x) { return x.send_time == 0 ? 0 : x.patch_size / x.send_time; });
      break;
    case 7: SortBy(details, d, [](const D& x) { return x.flags; }); break;
    default: return sort.direction(sort.column());
  }
  sort.Set(column, d);
  return d;
}

}  // namespace zarn
