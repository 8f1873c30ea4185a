/*
 * Checks the progress-panel model without windows: ComputeProgressView turns a TransferStatus, a
 * PanelState and ViewSettings into the window's texts, gauges and link, with the fake clock fixed
 * at kNow so that times such as "2 hours ago" stay put. TransferStatus is fed pipe messages
 * through Apply, PanelState is set by hand or from seeded history through LoadHistorySummary and
 * ApplyHistorySummary, and DecideAlerts is checked on its own for the tray state and alert boxes.
 * TempDataFolder gives each test its own data folder, whose log path one summary names.
 */
#include "brivane_status/progress_panel_model.h"

#include <gtest/gtest.h>

#include "core/history_detail.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "core/text_helpers.h"
#include "gui/error_table.h"
#include "platform/clock.h"
#include "support/history_seed.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// Milliseconds; kNow / 1000 gives the seconds that the seeded history rows use.
constexpr int64_t kNow = 2'000'000'000'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

class ProgressPanelModelTest : public ::testing::Test {
 protected:
  ProgressView View() { return ComputeProgressView(t_, p_, s_); }
  // amount and ms fill the message's size and duration fields and text its path; the second field
  // is always 0 here.
  void Apply(uint32_t code, int64_t amount = 0, const std::string& text = "", int32_t ms = 0) {
    t_.ApplyPipeMessage(PipeMessage(code, 0, amount, ms, text));
  }
  testing::TempDataFolder install_;
  platform::FakeClock clock_{kNow};
  platform::ScopedClockOverride use_clock_{clock_};
  TransferStatus t_{true};
  PanelState p_;
  // The quota starts at -1, which the first summary treats as not known.
  ViewSettings s_{-1, 0, PackClientVersion(GetClientVersion())};
};

TEST_F(ProgressPanelModelTest, IdleSummaries) {
  ProgressView v = View();
  EXPECT_EQ(v.headline, "Your files are not backed up");
  EXPECT_EQ(v.detail, "");
  EXPECT_EQ(v.summary, "No backups have been attempted");
  EXPECT_FALSE(v.link_shown);
  EXPECT_FALSE(v.encoding_shown || v.network_shown);
  EXPECT_EQ(v.button_label, "&Start Backup");
  EXPECT_EQ(v.check_label, "S&how this box after every successful backup");

  // Both times 2 hours before kNow, hence "2 hours ago" in the detail line.
  p_.last_successful_ms = p_.last_backup_ms = kNow - 2 * kHour;
  p_.file_count = 12;
  // 1536 bytes shows as 1.5 KB.
  p_.byte_size = 1536;
  v = View();
  EXPECT_EQ(v.headline, "Your files are backed up");
  EXPECT_EQ(v.detail, "Files backed up 2 hours ago");
  EXPECT_EQ(v.summary, "\n12 files backed up\n1.5 KB backed up");  // quota unknown: no share

  s_.quota = 0;  // never cached: no division by zero, no share
  EXPECT_EQ(View().summary, "\n12 files backed up\n1.5 KB backed up");
  s_.quota = 10240;
  p_.quota_used = 2048;  // what the server holds, not that plus the last run's files again
  // 2048 of 10240 is 20.0%; once a quota is known the used figure replaces the backed-up size.
  EXPECT_EQ(View().summary, "\n12 files backed up\n2.0 KB (20.0%) of quota used");

  // A canceled run turns the summary into one line with the time and raises no link.
  p_.last_result = RESULT_CANCELLED;
  v = View();
  EXPECT_EQ(v.summary, "Last backup ran 2 hours ago (canceled)");
  EXPECT_FALSE(v.link_shown);
  // A server error keeps the plain summary and adds a link whose label ends with the error's name
  // in parentheses.
  p_.last_result = SERVER_QUOTA_EXCEEDED;
  v = View();
  EXPECT_EQ(v.summary, "Last backup ran 2 hours ago");
  EXPECT_TRUE(v.link_shown);
  EXPECT_EQ(v.link_label, "Backup size exceeds quota (AccountError3)");
  EXPECT_EQ(v.link_url, "https://www.zarnbackup.example/error/AccountError3");
}

TEST_F(ProgressPanelModelTest, ConnectionTroubleOverridesTheSummary) {
  p_.connecting = true;
  EXPECT_EQ(View().summary, "Connecting to backup service...");
  p_.connecting = false;
  // service_failed outranks the last run's summary, and the link explains the stored service
  // error.
  p_.service_failed = true;
  p_.last_result = RESULT_SERVICE_NOT_STARTED;
  const ProgressView v = View();
  EXPECT_EQ(v.summary, "Unable to connect to backup service.");
  EXPECT_TRUE(v.link_shown);
  EXPECT_EQ(v.link_label, "Zarn service not started (ZarnClientError9)");
  // Shown like idle even while a backup runs.
  Apply(MSG_BACKUP_START);
  EXPECT_EQ(View().summary, "Unable to connect to backup service.");
}

TEST_F(ProgressPanelModelTest, UpgradeRequiredLinkOnlyWhenNotAlreadyNewer) {
  p_.last_backup_ms = kNow;
  p_.last_result = SERVER_UPGRADE_REQUIRED;
  const uint64_t own = PackClientVersion(GetClientVersion());  // 1.6.4.6
  // From these literals, the lowest 16 bits hold the first number, so subtracting 1 << 48 lowers
  // the last and adding 1 raises the first; equal versions still show the link.
  s_.last_required_version = own - (uint64_t{1} << 48);       // 1.6.4.5: we are newer
  EXPECT_FALSE(View().link_shown);
  s_.last_required_version = own;
  EXPECT_TRUE(View().link_shown);
  s_.last_required_version = own + 1;  // 2.6.4.6
  EXPECT_TRUE(View().link_shown);
  EXPECT_TRUE(OwnVersionIsNewer(0x0002000100000001, 0x0003000000000001));  // 1.0.1.2 > 1.0.0.3
}

TEST_F(ProgressPanelModelTest, BackupPhasesAndProgress) {
  const struct {
    uint32_t code;
    const char* detail;
  } phases[] = {{MSG_PHASE_SCANNING, "Scanning files..."},
                {MSG_PHASE_BUILD_SET, "Generating backup set..."},
                {MSG_PHASE_CONNECTING, "Communicating with zarn servers..."},
                {MSG_MANIFEST_SIZE, "Retrieving backup information..."},
                {MSG_PHASE_ANALYZING, "Analyzing backup set..."},
                {MSG_PHASE_CHANGES, "Reticulating splines..."},
                {MSG_BACKUP_START, "Loading configuration..."}};
  // Each phase message alone sets the detail line; the summary stays empty and the network panel
  // hidden until transfer figures arrive.
  for (const auto& ph : phases) {
    Apply(ph.code);
    const ProgressView v = View();
    EXPECT_EQ(v.headline, "Backup in progress...");
    EXPECT_EQ(v.detail, ph.detail);
    EXPECT_EQ(v.summary, "");
    EXPECT_FALSE(v.network_shown);
    EXPECT_EQ(v.button_label, "&Cancel Backup");
    EXPECT_EQ(v.check_label, "S&how this box during every backup");
  }
  // Trace: of a 4 MB total, 1 MB prepared is 25.0% encoded and 2 MB sent is 50.0%; the gauges read
  // 62 and 125, as on a scale of 250 steps with 62.5 cut down.
  Apply(MSG_BACKUP_TOTAL, 4 * 1048576);
  Apply(MSG_PREPARE_FILE, 0, "C:\\data\\big.bin");
  Apply(MSG_PREPARE_PROGRESS, 1048576);
  Apply(MSG_SEND_FILE, 0, "C:\\data\\small.txt");
  Apply(MSG_SEND_PROGRESS, 2 * 1048576, "", 10);
  ProgressView v = View();
  EXPECT_TRUE(v.encoding_shown && v.network_shown);
  EXPECT_EQ(v.detail, "Backing up 4.0 MB");
  EXPECT_EQ(v.summary, "Estimated time to completion: unknown");  // no average rate yet
  EXPECT_EQ(v.encoding_file, "Encoding: C:\\data\\big.bin");
  EXPECT_EQ(v.encoding_total, "Total encoding: 25.0%");
  EXPECT_EQ(v.encoding_gauge, 62);
  EXPECT_EQ(v.network_total, "Total network: 50.0%");
  EXPECT_EQ(v.network_gauge, 125);
  EXPECT_EQ(v.transfer_line, "Transferring: C:\\data\\small.txt");
  EXPECT_EQ(v.bitrate, "Current bitrate: 0.0 b/s");

  // A steady 1 Mbit/s: the estimate from the minute's average.
  TransferStatus steady(true);
  steady.ApplyPipeMessage(PipeMessage(MSG_BACKUP_TOTAL, int64_t{3'000'000}));
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(1000);
    // Four one-second sends of 125,000 bytes: 500,000 bytes gone at 125,000 bytes a second,
    // leaving 2,500,000.
    steady.ApplyPipeMessage(PipeMessage(MSG_SEND_PROGRESS, 0, 125'000, 1000, ""));
  }
  // The estimate uses only the averaged rate, which is why the first view said unknown.
  steady.UpdateAverageBitrate();
  v = ComputeProgressView(steady, p_, s_);
  EXPECT_EQ(v.summary, "Estimated time to completion: 20 seconds");  // 2.5 MB at 1 Mbit/s

  Apply(MSG_SEND_FILE_DONE);
  const struct {
    uint32_t on;
    const char* line;
  } lines[] = {{MSG_CHANGES_SENT, "Communicating with server..."},
               {MSG_DELETIONS_START, "Communicating with server..."},
               {MSG_ACK_WAIT_START, "Verifying files..."},
               {MSG_COMMIT_START, "Cleaning up..."}};
  // Each later stage message sets the transfer line on a fresh status with a 100-byte total and
  // nothing sent.
  for (const auto& l : lines) {
    TransferStatus t(true);
    t.ApplyPipeMessage(PipeMessage(MSG_BACKUP_TOTAL, int64_t{100}));
    t.ApplyPipeMessage(PipeMessage(l.on));
    EXPECT_EQ(ComputeProgressView(t, p_, s_).transfer_line, l.line) << l.on;
  }
  // The longer verifying text needs all 100 bytes sent before the wait for acknowledgements
  // starts.
  TransferStatus done(true);
  done.ApplyPipeMessage(PipeMessage(MSG_BACKUP_TOTAL, int64_t{100}));
  done.ApplyPipeMessage(PipeMessage(MSG_SEND_PROGRESS, 0, 100, 5, ""));
  done.ApplyPipeMessage(PipeMessage(MSG_ACK_WAIT_START));
  EXPECT_EQ(ComputeProgressView(done, p_, s_).transfer_line, "Verifying files... this may take a minute");
  TransferStatus retry(true);
  retry.ApplyPipeMessage(PipeMessage(MSG_BACKUP_TOTAL, int64_t{100}));
  // network_problem comes from the panel state, not the transfer, and outranks the waiting line.
  p_.network_problem = true;
  EXPECT_EQ(ComputeProgressView(retry, p_, s_).transfer_line,
            "Problem communicating with Zarn servers.  Retrying...");
}

TEST_F(ProgressPanelModelTest, RestoreView) {
  // A restore has no encoding stage: only the network panel shows, and the line waits on the
  // server until a file name arrives.
  Apply(MSG_RESTORE_START);
  Apply(MSG_RESTORE_TOTAL, 2048);
  ProgressView v = View();
  EXPECT_EQ(v.headline, "Restore in progress...");
  EXPECT_EQ(v.detail, "Restoring 2.0 KB");
  EXPECT_EQ(v.transfer_line, "Finding file on server...");
  EXPECT_FALSE(v.encoding_shown);
  EXPECT_TRUE(v.network_shown);
  EXPECT_EQ(v.button_label, "&Cancel Restore");
  Apply(MSG_RESTORE_FILE, 0, "C:\\r.doc");
  // 512 of 2048 bytes is 25.0%.
  Apply(MSG_RESTORE_PROGRESS, 512);
  v = View();
  EXPECT_EQ(v.transfer_line, "Transferring: C:\\r.doc");
  EXPECT_EQ(v.network_total, "Total network: 25.0%");
}

TEST_F(ProgressPanelModelTest, SummaryFromHistoryAndTooltip) {
  EXPECT_EQ(IdleTooltip(p_), "Ready for backup");
  p_.connecting = true;
  EXPECT_EQ(IdleTooltip(p_), "Connecting to service...");
  p_.connecting = false;
  p_.service_failed = true;
  EXPECT_EQ(IdleTooltip(p_), "Unable to connect to backup service");
  p_.service_failed = false;

  const int64_t now_s = kNow / 1000;
  HistoryDetail failed_file;
  failed_file.path = "C:\\locked";
  failed_file.flags = HISTORY_FAILED;
  failed_file.patch_size = 100;
  // Rows are start and end in seconds, result, file count, bytes and details: a success ending 9
  // hours ago with one failed file, then a quota failure ending 2 hours ago.
  testing::SeedHistory({{now_s - 10 * 3600, now_s - 9 * 3600, 0, 5, 1000, {failed_file}},
                        {now_s - 3 * 3600, now_s - 2 * 3600, SERVER_QUOTA_EXCEEDED, 2, 20, {}}});
  HistorySummary s = LoadHistorySummary();
  ApplyHistorySummary(p_, s);
  // The success time and the last time come from different rows; the last result is the newest
  // row's.
  EXPECT_EQ(p_.last_successful_ms, (now_s - 9 * 3600) * 1000);
  EXPECT_EQ(p_.last_backup_ms, (now_s - 2 * 3600) * 1000);
  EXPECT_EQ(p_.last_result, SERVER_QUOTA_EXCEEDED);
  EXPECT_EQ(IdleTooltip(p_), "Last successful backup 9 hours ago");

  // A service error is what the link explains while the service stays unreachable.
  PanelState failed;
  failed.service_failed = true;
  failed.last_result = RESULT_SERVICE_NOT_STARTED;
  // While service_failed is set, the history's quota result does not replace the stored service
  // error.
  ApplyHistorySummary(failed, s);
  EXPECT_EQ(failed.last_result, RESULT_SERVICE_NOT_STARTED);

  // A run whose row could not be written: the failure its stop notice reported comes after the
  // history's older result; a service error still comes first.
  PanelState ended = p_;
  ended.stop_result = RESULT_FILE_STATE_CORRUPT;
  ApplyHistorySummary(ended, s);
  EXPECT_EQ(ended.last_result, RESULT_FILE_STATE_CORRUPT);
  failed.stop_result = RESULT_FILE_STATE_CORRUPT;
  ApplyHistorySummary(failed, s);
  EXPECT_EQ(failed.last_result, RESULT_SERVICE_NOT_STARTED);

  // The successful one is newer: its figures, failed files left out.
  testing::SeedHistory({{now_s - 3600, now_s - 1800, 0, 7, 700, {}}});
  ApplyHistorySummary(p_, LoadHistorySummary());
  EXPECT_EQ(p_.last_result, 0);
  EXPECT_EQ(p_.file_count, 7);
}

// A run that left files out says how many, and where to see which, below its time.
TEST_F(ProgressPanelModelTest, FilesLeftOutAreCountedWithTheLogThatNamesThem) {
  const int64_t now_s = kNow / 1000;
  HistoryDetail left_out;
  left_out.flags = HISTORY_FULL_FILE | HISTORY_FAILED;
  HistoryDetail first = left_out, second = left_out;
  first.path = "C:\\deep\\a.txt";
  second.path = "C:\\deep\\b.txt";
  testing::SeedHistory({{now_s - 3 * 3600, now_s - 2 * 3600, RESULT_OPEN_FAILED, 5, 20, {first, second}}});
  ApplyHistorySummary(p_, LoadHistorySummary());
  // Five files recorded, two of them flagged failed: the count drops to 3 and two are left out.
  EXPECT_EQ(p_.file_count, 3);
  EXPECT_EQ(p_.files_left_out, 2);
  const ProgressView v = View();
  EXPECT_EQ(v.summary, "Last backup ran 2 hours ago\n2 files could not be backed up; " +
                           install_.File("zarn.log") + " names them");
  EXPECT_TRUE(v.link_shown);
  EXPECT_EQ(v.link_label, "Unable to open a file for backup (ZarnClientError10)");
}

// The quota share counts what the server reported and what the runs that ended after the report
// stored: a file the server held already, or sent twice in one batch, adds nothing, and the files
// a run merely looked at add nothing either.
TEST_F(ProgressPanelModelTest, TheSpaceUsedIsTheServersFigurePlusWhatWasStoredSince) {
  const int64_t now_s = kNow / 1000;
  auto detail = [](const char* path, uint32_t flags, int64_t size) {
    HistoryDetail d;
    d.path = path;
    d.flags = flags;
    d.patch_size = d.file_size = size;
    return d;
  };
  const uint32_t sent = HISTORY_FULL_FILE | HISTORY_ENCODED | HISTORY_TRANSFERRED;
  // Trace for the second run: b adds 60,000 and g 4,096, together 64,096; c was already stored, d
  // is a duplicate, e was only looked at and f failed, so they add nothing; the first run adds
  // 17,000,000.
  testing::SeedHistory({{now_s - 5 * 3600, now_s - 4 * 3600, 0, 30, 17'000'000, {detail("C:\\a", sent, 17'000'000)}},
                        {now_s - 2 * 3600, now_s - 3600, 0, 30, 17'100'000,
                         {detail("C:\\b", sent, 60'000), detail("C:\\c", sent | HISTORY_ALREADY_STORED, 500),
                          detail("C:\\d", sent | HISTORY_DUPLICATE, 200), detail("C:\\e", HISTORY_FULL_FILE, 999),
                          detail("C:\\f", HISTORY_FULL_FILE | HISTORY_FAILED, 777),
                          detail("C:\\g", HISTORY_PATCH | HISTORY_ENCODED | HISTORY_TRANSFERRED, 4096)}}});
  const struct {
    const char* label;
    int64_t reported_at;  // 0: not known
    int64_t expected;
  } cases[] = {
      {"reported before both runs", now_s - 6 * 3600, 1000 + 17'000'000 + 64'096},
      {"reported between them", now_s - 3 * 3600, 1000 + 64'096},
      {"reported after both", now_s - 60, 1000},
      {"report time not known", 0, 1000},
  };
  // The server's figure for every case; only the report time changes.
  SetCacheQuotaUsed(1000);
  for (const auto& c : cases) {
    SetCacheQuotaUsedTime(c.reported_at);
    PanelState p;
    ApplyHistorySummary(p, LoadHistorySummary());
    EXPECT_EQ(p.quota_used, c.expected) << c.label;
  }
  s_.quota = 1'000'000'000;
  p_ = PanelState();
  // The second call below sets the figure afresh from the new time rather than adding to this one.
  ApplyHistorySummary(p_, LoadHistorySummary());  // time not known: the figure alone
  SetCacheQuotaUsedTime(now_s - 3 * 3600);
  ApplyHistorySummary(p_, LoadHistorySummary());
  // 1,000 + 64,096 = 65,096 bytes shows as 63.6 KB, under 0.01% of 1,000,000,000 and so 0.0%; 29
  // is the second run's 30 files less the failed f.
  EXPECT_EQ(View().summary, "\n29 files backed up\n63.6 KB (0.0%) of quota used");
}

TEST_F(ProgressPanelModelTest, Alerts) {
  HistorySummary s;
  AlertMarks marks;
  p_.last_result = SERVER_QUOTA_EXCEEDED;
  // After the marks come the time, the overdue limit in days (7), whether warning boxes show, and
  // a figure that at 5 holds back the overdue box while the quota box still shows at 1.
  AlertDecision d = DecideAlerts(p_, s, marks, kNow, 7, true, 1);
  EXPECT_TRUE(d.tray_bad);
  EXPECT_TRUE(d.show_quota_alert);
  EXPECT_FALSE(d.show_overdue_alert);  // an empty history raises none
  // Warnings off suppress only the box; the tray still shows the failure.
  EXPECT_FALSE(DecideAlerts(p_, s, marks, kNow, 7, false, 1).show_quota_alert);  // warnings off
  EXPECT_TRUE(DecideAlerts(p_, s, marks, kNow, 7, false, 1).tray_bad);
  marks.quota_shown = true;
  EXPECT_FALSE(DecideAlerts(p_, s, marks, kNow, 7, true, 1).show_quota_alert);  // once a cycle
  marks = {};
  marks.quota_open = true;
  EXPECT_FALSE(DecideAlerts(p_, s, marks, kNow, 7, true, 1).show_quota_alert);  // one at a time

  p_.last_result = 0;
  marks = {};
  HistoryRow ok;
  // 6 days 23 hours counts as 6 whole days, under the 7-day limit, so the tray stays fine.
  ok.end_ms = kNow - (7 * kDay - kHour);  // 6 days 23 hours: whole days only
  s.newest_success = ok;
  EXPECT_FALSE(DecideAlerts(p_, s, marks, kNow, 7, true, 6).tray_bad);
  // Exactly 7 days reaches the limit: a bad tray and, with warnings on and the figure at 6, the
  // overdue box.
  s.newest_success->end_ms = kNow - 7 * kDay;
  d = DecideAlerts(p_, s, marks, kNow, 7, true, 6);
  EXPECT_TRUE(d.tray_bad && d.show_overdue_alert);
  EXPECT_FALSE(DecideAlerts(p_, s, marks, kNow, 7, true, 5).show_overdue_alert);  // first minutes
  EXPECT_TRUE(DecideAlerts(p_, s, marks, kNow, 7, true, 5).tray_bad);

  // Only failed backups: counted from the end of the oldest one.
  HistorySummary failures;
  HistoryRow newest_failure;
  newest_failure.end_ms = kNow - kDay;
  failures.newest_failure = newest_failure;
  // With no success at all, the count starts at the oldest run's end 8 days ago, not the newest
  // failure 1 day ago.
  failures.oldest_end_ms = kNow - 8 * kDay;
  EXPECT_TRUE(DecideAlerts(p_, failures, marks, kNow, 7, true, 6).show_overdue_alert);
}

}  // namespace
}  // namespace zarn
