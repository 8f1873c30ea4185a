/*
 * Writes the summary line at the top of the history page from the newest run: when it ended, how
 * it ended, and how many of its files were left out. A help link is added only after a result
 * other than success or cancellation.
 */
#include "gui/history_panel_model.h"

#include "core/install_paths.h"
#include "core/result_codes.h"
#include "core/translation.h"
#include "gui/display_formats.h"
#include "gui/error_table.h"
#include "gui/text_format.h"
#include "platform/display_path.h"

namespace zarn {

LastBackupLine DescribeLastBackup(const std::vector<HistoryRow>& runs) {
  LastBackupLine line;
  if (runs.empty()) {
    line.text = Tr("No backups performed yet");
    return line;
  }
  const HistoryRow& newest = runs.front();
  // Measured from the run's end, not from its start.
  const std::string elapsed = FormatElapsedTime(newest.end_ms);
  if (newest.result == RESULT_OK) {
    line.text = FormatText(Tr("Last backup performed %s ago"), elapsed);
  } else if (newest.result == RESULT_CANCELLED) {
    line.text = FormatText(Tr("Last backup cancelled %s ago"), elapsed);
  } else {
    line.text = FormatText(Tr("Last backup attempted %s ago"), elapsed);
    const std::string key = GetErrorPageKey(newest.result);
    line.link_shown = true;
    line.link_label = FormatText("%s (%s)", GetErrorMessage(newest.result), key);
    line.link_url = GetErrorPageAddress(key);
  }
  // Because files_backed_up is files minus failed files, this is the run's failed count, and zero
  // adds no text.
  const std::string left_out = LeftOutText(FilesLeftOut(newest));
  if (!left_out.empty()) line.text += "\n" + left_out;
  return line;
}

int64_t FilesLeftOut(const HistoryRow& run) { return run.files - run.files_backed_up; }

std::string LeftOutText(int64_t left_out) {
  // Negative counts also give no text.
  if (left_out <= 0) return std::string();
  return FormatText(TrPlural("%lld file could not be backed up; %s names it",
                             "%lld files could not be backed up; %s names them",
                             static_cast<uint64_t>(left_out)),
                    static_cast<long long>(left_out), platform::DisplayPath(GetDataFilePath(1)));
}

}  // namespace zarn
