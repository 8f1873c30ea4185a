#include "gui/history_panel_model.h"

#include "core/result_codes.h"
#include "core/translation.h"
#include "gui/display_formats.h"
#include "gui/error_table.h"
#include "gui/text_format.h"

namespace zarn {

LastBackupLine DescribeLastBackup(const std::vector<HistoryRow>& runs) {
  LastBackupLine line;
  if (runs.empty()) {
    line.text = Tr("No backups performed yet");
    return line;
  }
  const HistoryRow& newest = runs.front();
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
  return line;
}

}  // namespace zarn
