// What the status window shows, without the toolkit: the panel's own state (last backups, last
// result, connection flags), the texts, gauges and visibility that follow from it and the
// transfer model, the tray tooltip, and the alert decisions of the once-a-minute summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gui/history_reader.h"
#include "transfer/transfer_status.h"

namespace zarn {

struct PanelState {
  std::optional<int64_t> last_successful_ms;  // end of the newest successful backup
  std::optional<int64_t> last_backup_ms;      // end of the newest backup
  int32_t last_result = 0;  // of the last backup or restore, or a service error
  int64_t file_count = 0;   // of the last backup, failed files left out
  int64_t byte_size = 0;
  // What the server holds: the space used it last reported ("cache.quotaused") and what the
  // runs that ended since sent it.
  int64_t quota_used = 0;
  int64_t files_left_out = 0;  // of the last backup: its failed files
  bool connecting = false;      // waiting for the command pipe
  bool service_failed = false;  // the service cannot be reached
  bool user_acted = false;      // the user started this backup or hid the window during it
  bool network_problem = false;  // a batch was taken back; until the next message
  // The failure the last backup's stop notice reported. It stands over the summaries up to the
  // first one read after that end: the run's history row may be missing (the engine could not
  // write it), and the history's newest run is then an earlier one.
  std::optional<int32_t> stop_result;
};

// What the summary reads from the history (on a worker thread).
struct HistorySummary {
  std::optional<HistoryRow> newest_success;
  std::optional<HistoryRow> newest_failure;
  std::optional<int64_t> oldest_end_ms;  // end of the oldest run, when there is any
  int64_t quota_used = 0;  // PanelState::quota_used
};
HistorySummary LoadHistorySummary();
// What the runs that ended at or after the time (Unix seconds) sent that the server did not hold
// already: the patch sizes of their files transferred, neither already stored nor a duplicate of
// the same batch. 0 when the history cannot be read.
int64_t LoadBytesStoredSince(int64_t unix_seconds);

// Settings the texts depend on, read on the GUI thread when the view is made.
struct ViewSettings {
  int64_t quota = 0;       // cache.quota: bytes, -1 unknown to the server, 0 never cached
  uint64_t last_required_version = 0;
  uint64_t own_version = 0;
};

struct ProgressView {
  std::string headline, detail, summary;
  bool link_shown = false;
  std::string link_label, link_url;
  bool encoding_shown = false;  // the encoding file, total, rate and gauge
  bool network_shown = false;   // the transfer line, network total, bitrate and gauge
  std::string encoding_file, encoding_total, encoding_rate;
  int encoding_gauge = 0;  // of 250
  std::string transfer_line, network_total, bitrate;
  int network_gauge = 0;
  std::string check_label;
  std::string button_label;
};

ProgressView ComputeProgressView(const TransferStatus& transfer, const PanelState& state,
                                 const ViewSettings& settings);

// Takes the newest runs into the state: times, result, counts. The result of a failed service
// connection stays while the service cannot be reached: it is what the error link explains; a
// pending stop_result comes after the history's.
void ApplyHistorySummary(PanelState& state, const HistorySummary& summary);

// The tray tooltip while nothing runs.
std::string IdleTooltip(const PanelState& state);

// The quota and overdue checks of a summary taken while nothing runs.
struct AlertMarks {
  bool quota_shown = false;    // once per backup cycle
  bool overdue_shown = false;
  bool quota_open = false;     // one on screen now
  bool overdue_open = false;
};
struct AlertDecision {
  bool tray_bad = false;
  bool show_quota_alert = false;
  bool show_overdue_alert = false;
};
AlertDecision DecideAlerts(const PanelState& state, const HistorySummary& summary,
                           const AlertMarks& marks, int64_t now_ms, int64_t warning_days,
                           bool quota_warn, uint64_t summary_count);

// True when the program's own version is newer than the required one at the first part in which
// they differ (parts from the lowest 16 bits up).
bool OwnVersionIsNewer(uint64_t own, uint64_t required);

}  // namespace zarn
