/*
 * Turns the panel's state, the transfer status and the view settings into the texts, gauges, link
 * and labels of the status window, and reads from the history what those depend on.
 * ComputeProgressView picks one of three builders (idle, backup, restore); only the idle one
 * explains the last result and shows an error link. LoadHistorySummary does the database reads off
 * the GUI thread, ApplyHistorySummary folds them into PanelState, and IdleTooltip, the idle view
 * and DecideAlerts then read that state. History times are stored in seconds and multiplied by
 * 1000 here, so every time in the state is in milliseconds.
 */
#include "brivane_status/progress_panel_model.h"

#include "core/history_detail.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "core/translation.h"
#include "gui/display_formats.h"
#include "gui/error_table.h"
#include "gui/history_panel_model.h"
#include "gui/text_format.h"
#include "transfer/format_duration.h"

namespace zarn {
namespace {

// 1000 * 60 * 1440 = 86,400,000 ms, one day, which fits in int32_t; DecideAlerts divides elapsed
// milliseconds by it to get whole days.
constexpr int32_t kSummaryDaysMs = 1000 * 60 * 1440;

// When RemainingSeconds gives no value the text says unknown; otherwise the seconds are narrowed
// to uint32_t for FormatDuration.
std::string Estimate(int64_t total, int64_t done, double rate) {
  std::optional<int64_t> seconds = RemainingSeconds(total, done, rate);
  if (!seconds) return Tr("Estimated time to completion: unknown");
  return FormatText(Tr("Estimated time to completion: %s"),
                    FormatDuration(static_cast<uint32_t>(*seconds)));
}

// The format is translated here, so callers pass the untranslated key; a fraction of 0.425 becomes
// 42.5 and prints as "42.5%".
std::string Percent(const char* format, int64_t done, int64_t total) {
  return FormatText(Tr(format), FractionDone(done, total) * 100);
}

// The rate is truncated to whole bits per second before FormatRate.
std::string Rate(double bits_per_second) {
  return FormatText(Tr("Current bitrate: %s"), FormatRate(static_cast<int64_t>(bits_per_second)));
}

// Headline and detail depend only on whether a successful backup is known; the summary picks among
// no attempt, a non-zero result, and success with or without a quota share, and the connection
// flags then replace it.
void IdleView(ProgressView& v, const PanelState& p, const ViewSettings& s) {
  v.headline = p.last_successful_ms ? Tr("Your files are backed up") : Tr("Your files are not backed up");
  v.detail = p.last_successful_ms
                 ? FormatText(Tr("Files backed up %s ago"), FormatElapsedTime(*p.last_successful_ms))
                 : std::string();
  if (!p.last_backup_ms) {
    v.summary = Tr("No backups have been attempted");
  } else if (p.last_result != 0) {
    const std::string elapsed = FormatElapsedTime(*p.last_backup_ms);
    v.summary = p.last_result == RESULT_CANCELLED
                    ? FormatText(Tr("Last backup ran %s ago (canceled)"), elapsed)
                    : FormatText(Tr("Last backup ran %s ago"), elapsed);
    // LeftOutText's text is added as a second line only when it is not empty.
    const std::string left_out = LeftOutText(p.files_left_out);
    if (!left_out.empty()) v.summary += "\n" + left_out;
  } else {
    // The format starts with a line break, so the success summary opens with an empty line before
    // the file count.
    const std::string files = FormatText(Tr("\n%d files backed up"), p.file_count);
    // A quota never cached (0) has no share to show, as one the server does not know (-1).
    if (s.quota <= 0) {
      v.summary = FormatText(Tr("%s\n%s backed up"), files, FormatByteSize(p.byte_size));
    } else {
      const int64_t used = p.quota_used;
      // Example: 512 MB used of a 2048 MB quota gives 25.0%; quota_used is the server's figure
      // plus what was sent since it was reported.
      v.summary = FormatText(Tr("%s\n%s (%.1f%%) of quota used"), files, FormatByteSize(used),
                             static_cast<double>(used) * 100.0 / static_cast<double>(s.quota));
    }
  }
  // Checked last so either flag replaces whatever summary was built above; connecting wins over
  // service_failed.
  if (p.connecting) v.summary = Tr("Connecting to backup service...");
  else if (p.service_failed) v.summary = Tr("Unable to connect to backup service.");

  const int32_t r = p.last_result;
  // The link is hidden after success, a cancel, or an upgrade demand the program already meets;
  // any other result, including a service error, gets a link.
  v.link_shown = !(r == 0 || r == RESULT_CANCELLED ||
                   (r == SERVER_UPGRADE_REQUIRED &&
                    OwnVersionIsNewer(s.own_version, s.last_required_version)));
  if (v.link_shown) {
    // One key both labels the link and picks its address.
    const std::string key = GetErrorPageKey(r);
    v.link_label = FormatText("%s (%s)", GetErrorMessage(r), key);
    v.link_url = GetErrorPageAddress(key);
  }
}

void BackupView(ProgressView& v, const TransferStatus& t, const PanelState& p) {
  v.headline = Tr("Backup in progress...");
  // Both the encoding and the network sections appear once totals are known or preparation has
  // begun.
  v.encoding_shown = v.network_shown = t.totals_known || t.preparing;
  v.summary = Estimate(t.send_total, t.sent, t.average_bitrate);
  // The first flag that is set wins, in the listed order; while any phase is named, the time
  // estimate is cleared.
  const char* phase = t.scanning              ? "Scanning files..."
                      : t.building_set        ? "Generating backup set..."
                      : t.connecting          ? "Communicating with zarn servers..."
                      : t.retrieving_manifest ? "Retrieving backup information..."
                      : t.analyzing           ? "Analyzing backup set..."
                      : t.computing_changes   ? "Reticulating splines..."
                                              : nullptr;
  if (phase) {
    v.detail = Tr(phase);
    v.summary.clear();
  } else if (t.preparing || t.totals_known) {
    v.detail = FormatText(Tr("Backing up %s"), FormatByteSize(t.prepare_total));
  } else {
    // Neither a phase nor totals: the run is still loading its configuration, so no estimate is
    // shown.
    v.detail = Tr("Loading configuration...");
    v.summary.clear();
  }
  v.encoding_rate = Rate(t.encode_rate);
  v.encoding_total = Percent("Total encoding: %2.1lf%%", t.prepared, t.prepare_total);
  v.encoding_file = t.prepare_file.empty() ? std::string() : FormatText(Tr("Encoding: %s"), t.prepare_file);
  v.encoding_gauge = GaugePosition(FractionDone(t.prepared, t.prepare_total));
  v.bitrate = Rate(t.bitrate);
  v.network_total = Percent("Total network: %2.1lf%%", t.sent, t.send_total);
  // The first matching case sets the line; when none matches it stays empty, as the view is
  // freshly made by ComputeProgressView.
  if (!t.send_file.empty()) {
    v.transfer_line = FormatText(Tr("Transferring: %s"), t.send_file);
  } else if (t.sending_changes || t.sending_deletions) {
    v.transfer_line = Tr("Communicating with server...");
  } else if (t.awaiting_acknowledgements) {
    v.transfer_line = Tr("Verifying files...");
    // Once everything has been sent, the wait for acknowledgements gets the extra note.
    if (t.sent >= t.send_total) v.transfer_line += " " + Tr("this may take a minute");
  } else if (t.committing) {
    v.transfer_line = Tr("Cleaning up...");
  } else if (p.network_problem) {
    v.transfer_line = Tr("Problem communicating with Zarn servers.  Retrying...");
  }
  v.network_gauge = GaugePosition(FractionDone(t.sent, t.send_total));
}

void RestoreView(ProgressView& v, const TransferStatus& t) {
  v.headline = Tr("Restore in progress...");
  // A restore shows only the network section; encoding_shown stays false.
  v.network_shown = true;
  v.summary = Estimate(t.restore_total, t.restored, t.average_restore_rate);
  v.detail = FormatText(Tr("Restoring %s"), FormatByteSize(t.restore_total));
  v.bitrate = Rate(t.restore_rate);
  v.network_total = Percent("Total network: %2.1lf%%", t.restored, t.restore_total);
  // No file name yet means the restore is still locating the file.
  v.transfer_line = t.restore_file.empty() ? Tr("Finding file on server...")
                                           : FormatText(Tr("Transferring: %s"), t.restore_file);
  v.network_gauge = GaugePosition(FractionDone(t.restored, t.restore_total));
}

// Opens the state database read-only and takes the run with the earliest start, returning its end
// in milliseconds; no row or an SQLite error (logged) gives no value.
std::optional<int64_t> LoadOldestEnd() {
  try {
    SqlDatabase db;
    db.OpenReadOnly(StateDatabasePath(), kHistoryBusyTimeoutMs);
    SqlResultSet row = db.Query("SELECT end_date FROM history ORDER BY start_date ASC LIMIT 1");
    if (row.Next()) return row.GetInt64(0) * 1000;
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to load history (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
  }
  return std::nullopt;
}

}  // namespace

// Compares four 16-bit parts from the lowest bits up and decides at the first that differs: own
// 0x00010002 against required 0x00010001 is newer at part 0; equal versions give false.
bool OwnVersionIsNewer(uint64_t own, uint64_t required) {
  for (int part = 0; part < 4; ++part) {
    const uint64_t a = (own >> (16 * part)) & 0xFFFF;
    const uint64_t b = (required >> (16 * part)) & 0xFFFF;
    if (a != b) return a > b;
  }
  return false;
}

ProgressView ComputeProgressView(const TransferStatus& t, const PanelState& p,
                                 const ViewSettings& s) {
  ProgressView v;
  // Connecting or a failed service forces the idle view even while a transfer runs; with both
  // transfers flagged, the backup view wins.
  if (p.connecting || p.service_failed || (!t.backup_running && !t.restore_running)) {
    IdleView(v, p, s);
  } else if (t.backup_running) {
    BackupView(v, t, p);
  } else {
    RestoreView(v, t);
  }
  v.check_label = t.backup_running ? Tr("S&how this box during every backup")
                                   : Tr("S&how this box after every successful backup");
  v.button_label = t.backup_running    ? Tr("&Cancel Backup")
                   : t.restore_running ? Tr("&Cancel Restore")
                                       : Tr("&Start Backup");
  return v;
}

HistorySummary LoadHistorySummary() {
  HistorySummary s;
  // Each query is limited to one row, the newest of its kind.
  std::vector<HistoryRow> success = LoadHistory(HistoryFilter::kSuccessful, false, 1);
  std::vector<HistoryRow> failure = LoadHistory(HistoryFilter::kFailed, false, 1);
  if (!success.empty()) s.newest_success = std::move(success.front());
  if (!failure.empty()) s.newest_failure = std::move(failure.front());
  // The oldest run's end is read only when there are failures but no success, so DecideAlerts can
  // measure overdue time from the first run.
  if (!s.newest_success && s.newest_failure) s.oldest_end_ms = LoadOldestEnd();
  // The figure as the server gave it already holds what was stored before; only what was sent
  // after it adds (a time not known adds nothing rather than the whole history).
  s.quota_used = GetCacheQuotaUsed();
  // A report time of 0 or less adds nothing, so an unknown time cannot add the whole history.
  if (const int64_t reported = GetCacheQuotaUsedTime(); reported > 0) s.quota_used += LoadBytesStoredSince(reported);
  return s;
}

// Sums the patch sizes of detail rows that are flagged transferred and carry neither the
// already-stored nor the duplicate flag, over runs ended at or after the time; SUM over no rows is
// NULL and gives 0.
int64_t LoadBytesStoredSince(int64_t unix_seconds) {
  try {
    SqlDatabase db;
    db.OpenReadOnly(StateDatabasePath(), kHistoryBusyTimeoutMs);
    SqlStatement sum = db.Prepare(
        "SELECT SUM(d.patch_size) FROM history h INNER JOIN history_details d ON "
        "d.backup_id = h.backup_id WHERE h.end_date >= ? AND (d.flags & ?) = ? AND (d.flags & ?) = 0");
    sum.Bind(1, unix_seconds);
    sum.Bind(2, static_cast<int64_t>(HISTORY_TRANSFERRED));
    // Binding the same flag as mask and value requires that bit to be set.
    sum.Bind(3, static_cast<int64_t>(HISTORY_TRANSFERRED));
    // The excluded mask is cut to its low 24 bits before binding.
    sum.Bind(4, static_cast<int64_t>((HISTORY_ALREADY_STORED | HISTORY_DUPLICATE) & 0xFFFFFF));
    SqlResultSet row = sum.Query();
    if (row.Next() && !row.IsNull(0)) return row.GetInt64(0);
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to load history (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
  }
  return 0;
}

void ApplyHistorySummary(PanelState& p, const HistorySummary& s) {
  const HistoryRow* last = s.newest_success ? &*s.newest_success : nullptr;
  // The newer of the newest success and the newest failure by end time; on equal times the success
  // stays.
  if (s.newest_failure && (!last || s.newest_failure->end_ms > last->end_ms)) last = &*s.newest_failure;
  // Cleared first, so a success no longer in the history does not linger.
  p.last_successful_ms.reset();
  if (s.newest_success) p.last_successful_ms = s.newest_success->end_ms;
  if (last) {
    p.last_backup_ms = last->end_ms;
    // A service failure's result is kept, since the error link explains it.
    if (!p.service_failed) p.last_result = last->result;
    p.file_count = last->files_backed_up;
    p.byte_size = last->size_backed_up;
    p.files_left_out = FilesLeftOut(*last);
  } else {
    p.last_backup_ms.reset();
  }
  // A pending stop result from the stop notice overrides the history's result unless the service
  // has failed.
  if (p.stop_result && !p.service_failed) p.last_result = *p.stop_result;
  p.quota_used = s.quota_used;
}

// The first case that holds gives the text, so a known backup time hides the connection state.
std::string IdleTooltip(const PanelState& p) {
  if (p.last_successful_ms)
    return FormatText(Tr("Last successful backup %s ago"), FormatElapsedTime(*p.last_successful_ms));
  if (p.last_backup_ms) return FormatText(Tr("Last backup %s ago"), FormatElapsedTime(*p.last_backup_ms));
  if (p.connecting) return Tr("Connecting to service...");
  if (p.service_failed) return Tr("Unable to connect to backup service");
  return Tr("Ready for backup");
}

AlertDecision DecideAlerts(const PanelState& p, const HistorySummary& s, const AlertMarks& marks,
                           int64_t now_ms, int64_t warning_days, bool quota_warn,
                           uint64_t summary_count) {
  AlertDecision d;
  if (p.last_result == SERVER_QUOTA_EXCEEDED) {
    d.tray_bad = true;
    // The quota alert needs the warning enabled, no quota box on screen and none shown yet in this
    // cycle.
    d.show_quota_alert = quota_warn && !marks.quota_open && !marks.quota_shown;
  }
  std::optional<int64_t> since;
  // Time is measured from the newest success, else from the oldest run (filled only when there are
  // failures without success), else from the newest failure.
  if (s.newest_success) since = s.newest_success->end_ms;
  else if (s.oldest_end_ms) since = s.oldest_end_ms;
  else if (s.newest_failure) since = s.newest_failure->end_ms;
  if (since) {
    // Whole days by integer division: 200,000,000 ms elapsed is 2 days, which with warning_days 2
    // marks the tray bad.
    const int64_t days = (now_ms - *since) / kSummaryDaysMs;
    if (days >= warning_days) {
      d.tray_bad = true;
      // The overdue box is also held back until more than five summaries have been taken.
      d.show_overdue_alert = !marks.overdue_open && !marks.overdue_shown && summary_count > 5;
    }
  }
  return d;
}

}  // namespace zarn
