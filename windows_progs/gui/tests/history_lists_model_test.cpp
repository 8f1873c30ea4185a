/*
 * Tests the pure functions behind the history lists: column text for runs and per-file details,
 * the other-details line, click-driven sorting through a ListSort, and the panel's last-backup
 * line. The Row helper fixes a 90-second run and Detail fixes a preparing time, so the duration
 * columns have known text.
 */
#include "gui/history_lists_model.h"

#include <gtest/gtest.h>

#include "core/result_codes.h"
#include "gui/history_panel_model.h"
#include "platform/clock.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// Every detail gets prepare_time 3,723,000 ms, which the preparing column shows as 01:02:03.
HistoryDetail Detail(const std::string& path, uint32_t flags, int64_t patch = 0, int64_t send = 0) {
  HistoryDetail d;
  d.path = path;
  d.flags = flags;
  d.patch_size = patch;
  d.send_time = send;
  d.prepare_time = 3'723'000;
  return d;
}

// end_ms is always 90,000 ms after the start, so the duration column reads 00:01:30.
HistoryRow Row(int64_t start_ms, int32_t result, int64_t files = 0) {
  HistoryRow r;
  r.start_ms = start_ms;
  r.end_ms = start_ms + 90'000;
  r.result = result;
  r.files = files;
  return r;
}

TEST(HistoryListsModelTest, BackupColumns) {
  HistoryRow r = Row(0, 0, 12);
  r.size = 1536;
  r.files_encoded = 3;
  r.size_encoded = 2048;
  r.files_transferred = 2;
  r.size_transferred = 100;
  // Column 1 is the duration as hours, minutes and seconds; size columns use the byte-size format,
  // so 1536 is 1.5 KB and 100 stays in bytes.
  EXPECT_EQ(BackupColumnText(r, 1, ""), "00:01:30");
  EXPECT_EQ(BackupColumnText(r, 2, ""), "Success");
  EXPECT_EQ(BackupColumnText(r, 3, ""), "12");
  EXPECT_EQ(BackupColumnText(r, 4, ""), "1.5 KB");
  EXPECT_EQ(BackupColumnText(r, 5, ""), "3");
  EXPECT_EQ(BackupColumnText(r, 6, ""), "2.0 KB");
  EXPECT_EQ(BackupColumnText(r, 7, ""), "2");
  EXPECT_EQ(BackupColumnText(r, 8, ""), "100 bytes");
  // A failed result shows its help-page key, and a code outside the table shows as 0x plus eight
  // hex digits, so 4242 is 0x00001092.
  EXPECT_EQ(BackupColumnText(Row(0, SERVER_QUOTA_EXCEEDED), 2, ""), "AccountError3");
  EXPECT_EQ(BackupColumnText(Row(0, 4242), 2, ""), "0x00001092");
  // Column 0 formats start_ms with the pattern passed in; a start of 0 gives 1970.
  EXPECT_EQ(BackupColumnText(Row(0, 0), 0, "%Y"), "1970");
}

TEST(HistoryListsModelTest, DetailColumns) {
  const HistoryDetail sent = Detail("C:\\home\\ann\\report.doc", HISTORY_ENCODED | HISTORY_TRANSFERRED, 9000, 2000);
  // The last path component is the name; the rest becomes the folder in column 1, with backslashes
  // turned into slashes and the drive prefix dropped.
  EXPECT_EQ(DetailsColumnText(sent, 0), "report.doc");
  EXPECT_EQ(DetailsColumnText(sent, 1), "/home/ann");
  EXPECT_EQ(DetailsColumnText(sent, 2), "Yes");
  EXPECT_EQ(DetailsColumnText(sent, 3), "Yes");
  EXPECT_EQ(DetailsColumnText(sent, 4), "01:02:03");
  EXPECT_EQ(DetailsColumnText(sent, 5), "00:00:02");
  // ((9000 - 0 + 16) / 9) * 96 / 2000 * 1000 = 48000 bits/s
  EXPECT_EQ(DetailTransferRate(sent), 48000);
  // 48000 bits/s divided by 1024 is 46.875, which shows as 46.9 Kb/s.
  EXPECT_EQ(DetailsColumnText(sent, 6), "46.9 Kb/s");
  const HistoryDetail instant = Detail("C:\\f", HISTORY_TRANSFERRED, 100, 0);
  EXPECT_EQ(DetailsColumnText(instant, 6), "");  // no rate without a send time
  // Names as their owner reads them: "Meeting 10:30" in a folder named in Latin-1.
  const HistoryDetail odd = Detail("C:\\caf\xEF\x83\xA9\\Meeting 10\xEF\x80\xBA" "30", 0);
  EXPECT_EQ(DetailsColumnText(odd, 0), "Meeting 10:30");
  EXPECT_EQ(DetailsColumnText(odd, 1), "/caf\xEF\xBF\xBD");
  // A file at the drive root has the folder "/", and a bare name with no backslash has an empty
  // folder.
  EXPECT_EQ(DetailsColumnText(Detail("C:\\top.txt", 0), 1), "/");
  EXPECT_EQ(DetailsColumnText(Detail("simple.map", 0), 1), "");
  const HistoryDetail skipped = Detail("C:\\g", 0);
  // With no flags the column reads No, and both time columns stay empty even though a prepare time
  // is stored.
  EXPECT_EQ(DetailsColumnText(skipped, 2), "No");
  EXPECT_EQ(DetailsColumnText(skipped, 4), "");
  EXPECT_EQ(DetailsColumnText(skipped, 5), "");
}

TEST(HistoryListsModelTest, OtherDetails) {
  const struct {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0, ""},
      {HISTORY_SNAPSHOT, "Successfully opened locked file for backup"},
      {HISTORY_SNAPSHOT | HISTORY_SNAPSHOT_FAILED, "Unable to snapshot drive"},
      {HISTORY_SKIPPED_OPEN | HISTORY_DUPLICATE, "File locked during backup; Duplicate file"},
      {HISTORY_BAD_PATCH | HISTORY_ALREADY_STORED | HISTORY_FAILED | HISTORY_SEND_ERROR,
       "Bad patch detected. Backing up full file next time; File already on Zarn servers; Unable "
       "to open file for backup; Error sending data"},
  };
  // Each set flag adds its sentence, joined by "; "; SNAPSHOT_FAILED replaces the snapshot success
  // sentence instead of adding to it.
  for (const auto& c : cases) EXPECT_EQ(OtherDetailsText(c.flags), c.text) << std::hex << c.flags;
}

// A ListSort over nine columns remembers each column's direction: clicks on column 3 (files) cycle
// ascending, descending, ascending, and the rows are reordered each time.
TEST(HistoryListsModelTest, ClicksSortAscendingDescendingAscending) {
  std::vector<HistoryRow> rows = {Row(2, 0, 5), Row(1, 0, 9), Row(3, 0, 1)};
  ListSort sort(9);
  EXPECT_EQ(SortBackupRows(rows, sort, 3, false), SortDirection::kAscending);
  EXPECT_EQ(rows.front().files, 1);
  EXPECT_EQ(SortBackupRows(rows, sort, 3, false), SortDirection::kDescending);
  EXPECT_EQ(rows.front().files, 9);
  EXPECT_EQ(SortBackupRows(rows, sort, 3, false), SortDirection::kAscending);
  EXPECT_EQ(sort.column(), 3);
  // Another column's click makes it the only sorted one.
  EXPECT_EQ(SortBackupRows(rows, sort, 0, false), SortDirection::kAscending);
  EXPECT_EQ(sort.direction(3), SortDirection::kNone);
  // Keep repeats the direction; an unsorted column kept sorts descending.
  EXPECT_EQ(SortBackupRows(rows, sort, 0, true), SortDirection::kAscending);
  ListSort fresh(9);
  EXPECT_EQ(SortBackupRows(rows, fresh, 0, true), SortDirection::kDescending);
  EXPECT_EQ(rows.front().start_ms, 3);
}

TEST(HistoryListsModelTest, ResultSortsByPageKeyEvenForSuccess) {
  // "none" (success) sorts after "AccountError3" and before "ZarnClientError9"-like keys.
  std::vector<HistoryRow> rows = {Row(1, 0), Row(2, SERVER_QUOTA_EXCEEDED), Row(3, RESULT_CANCELLED)};
  ListSort sort(9);
  SortBackupRows(rows, sort, 2, false);
  EXPECT_EQ(rows[0].result, SERVER_QUOTA_EXCEEDED);  // "AccountError3"
  EXPECT_EQ(rows[1].result, RESULT_CANCELLED);       // "CancelError0"
  EXPECT_EQ(rows[2].result, 0);                      // "none": lower case sorts last
}

TEST(HistoryListsModelTest, DetailSorts) {
  std::vector<HistoryDetail> d = {Detail("C:\\b\\zeta", HISTORY_ENCODED), Detail("C:\\a\\omega", 0),
                                  Detail("C:\\c\\alpha", HISTORY_TRANSFERRED)};
  ListSort sort(8);
  // Column 0 sorts by file name, column 1 by folder and column 2 by the encoded flag.
  SortDetails(d, sort, 0, false);
  EXPECT_EQ(d[0].path, "C:\\c\\alpha");
  SortDetails(d, sort, 1, false);
  EXPECT_EQ(d[0].path, "C:\\a\\omega");
  SortDetails(d, sort, 2, false);
  SortDetails(d, sort, 2, false);  // descending: encoded first
  EXPECT_EQ(d[0].path, "C:\\b\\zeta");
}

// The data folder supplies the log path that the left-out message names, and the fake clock fixes
// now for the "ago" text.
TEST(HistoryPanelModelTest, LastBackupLine) {
  testing::TempDataFolder install;
  platform::FakeClock clock(1'000'000'000'000);
  platform::ScopedClockOverride use(clock);
  EXPECT_EQ(DescribeLastBackup({}).text, "No backups performed yet");
  EXPECT_FALSE(DescribeLastBackup({}).link_shown);

  HistoryRow ok = Row(1'000'000'000'000 - 10'000'000, 0);
  ok.end_ms = 1'000'000'000'000 - 7'200'000;  // measured from the end
  EXPECT_EQ(DescribeLastBackup({ok}).text, "Last backup performed 2 hours ago");
  HistoryRow cancelled = ok;
  cancelled.result = RESULT_CANCELLED;
  // With two rows, the cancelled one listed first is the one described, and a cancellation gets no
  // link.
  const LastBackupLine c = DescribeLastBackup({cancelled, ok});
  EXPECT_EQ(c.text, "Last backup cancelled 2 hours ago");
  EXPECT_FALSE(c.link_shown);
  HistoryRow failed = ok;
  failed.result = SERVER_QUOTA_EXCEEDED;
  const LastBackupLine f = DescribeLastBackup({failed});
  EXPECT_EQ(f.text, "Last backup attempted 2 hours ago");
  EXPECT_TRUE(f.link_shown);
  EXPECT_EQ(f.link_label, "Backup size exceeds quota (AccountError3)");
  EXPECT_EQ(f.link_url, "https://www.zarnbackup.example/error/AccountError3");

  // Files left out: how many, and the log that names them.
  HistoryRow left_out = ok;
  left_out.result = RESULT_OPEN_FAILED;
  left_out.files = 5;
  left_out.files_backed_up = 2;
  // The number left out is files minus files_backed_up, 5 - 2 = 3, in plural wording; 4 of 5 gives
  // the singular "names it".
  EXPECT_EQ(DescribeLastBackup({left_out}).text,
            "Last backup attempted 2 hours ago\n3 files could not be backed up; " +
                install.File("zarn.log") + " names them");
  left_out.files_backed_up = 4;
  EXPECT_EQ(LeftOutText(FilesLeftOut(left_out)),
            "1 file could not be backed up; " + install.File("zarn.log") + " names it");
}

}  // namespace
}  // namespace zarn
