/*
 * Builds what the restore dialog shows, without any toolkit. ListVersions turns a manifest entry's
 * versions into display rows, and VersionDatePattern supplies the pattern it formats times with.
 * The other functions each pick a translated text: the intro, the list label, the overwrite and
 * existing-items questions, and the message for a refused or unanswered request. No state is
 * shared between calls.
 */
#include "brivane_shell/restore_dialog_model.h"

#include <algorithm>
#include <unordered_set>

#include "core/translation.h"
#include "gui/display_formats.h"
#include "gui/text_format.h"

namespace zarn {

// Rows come out in the reverse of the entry's version order, because each kept row is inserted at
// the front. Example: times 100, 200, 200 give rows for 200 and then 100. The second 200 is
// dropped as a repeat, and it is the last version, so selected stays -1.
VersionList ListVersions(const ManifestFile* entry, bool with_file_columns,
                         const std::string& date_pattern,
                         const std::function<bool(uint32_t backup_time)>& offered) {
  VersionList list;
  if (!entry) return list;
  // Holds the backup times already given a row, so only the first kept version at each time is
  // listed.
  std::unordered_set<uint32_t> listed;
  const FileVersionArray& versions = entry->GetVersions();
  for (size_t i = 0; i < versions.size(); ++i) {
    const FileVersion& v = versions[i];
    // Compares against the whole version array, not the kept rows, so a skipped final version
    // leaves no row selected.
    const bool last = i + 1 == versions.size();
    // The insert runs only after the live and offered checks pass, so a deletion or a refused
    // version does not claim its backup time ahead of a later live version at that time.
    if (!v.IsLive() || (offered && !offered(v.GetBackupTime())) ||
        !listed.insert(v.GetBackupTime()).second) {
      continue;
    }
    VersionRow row;
    row.backup_time = v.GetBackupTime();
    // FormatLocalTime takes milliseconds; backup_time is already 64-bit, so the product cannot
    // wrap.
    row.backup_text = FormatLocalTime(row.backup_time * 1000, date_pattern);
    if (with_file_columns) {
      // Widened to 64 bits before multiplying by 1000, so the milliseconds fit.
      row.modified_text = FormatLocalTime(int64_t{v.GetModifiedTime()} * 1000, date_pattern);
      row.size_text = FormatByteSize(v.GetSize());
    }
    list.rows.insert(list.rows.begin(), std::move(row));
    // On the last iteration the row just inserted is row 0.
    if (last) list.selected = 0;
  }
  return list;
}

// Date and time patterns joined by one space, e.g. "%d/%m/%Y %H:%M".
std::string VersionDatePattern() { return GetDateFormatPattern() + " " + GetTimeFormatPattern(); }

// A non-empty display_name means one named item. Otherwise in_manifest == 1 picks the text for all
// selected items, and any other value, 0 included, picks the text for only some of them.
std::string DialogIntroText(const std::string& display_name, int32_t in_manifest) {
  if (!display_name.empty()) {
    return FormatText(Tr("The following versions of %s are backed up on the Zarn servers.  You "
                         "can select one and restore it, or copy it to a different location."),
                      display_name);
  }
  if (in_manifest == 1) {
    return Tr("The following versions of the items you selected are backed up on the Zarn "
              "servers.  You can select one and restore the files, or copy them to a different "
              "location.");
  }
  return Tr("The following versions of some of the items you selected are backed up on the Zarn "
            "servers.  You can select one and restore the available files, or copy them to a "
            "different location.");
}

std::string VersionsLabel(const std::string& display_name) {
  return Tr(display_name.empty() ? "Available &Versions:" : "File &Versions:");
}

std::string OverwriteQuestion(bool one_file) {
  std::string text =
      one_file ? Tr("Restoring this file will overwrite your current version, and you will lose "
                    "any changes\nthat have been made since it was last backed up.  Would you "
                    "like to overwrite it?")
               : Tr("Restoring these files will overwrite your current versions, and you will "
                    "lose any changes\nthat have been made since they were last backed up.  "
                    "Would you like to overwrite it?");
  // The line break suits a box of fixed width; the toolkit wraps the text to its box itself, and
  // a break kept inside that would leave a short ragged line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string ExistingItemsQuestion() {
  return Tr("One or more of the items you selected already exist.  Would you like to overwrite "
            "those files, restore to a different filename, or cancel?");
}

// Only kRefused and kUnrecorded get their own text; any other answer gets the text for a request
// that was never taken.
std::string RequestNotTakenText(RestoreRequestAnswer answer) {
  if (answer == RestoreRequestAnswer::kRefused) {
    return Tr("The backup service refused this restore. You may restore only files that you could "
              "read yourself when they were backed up; the backup log names the files it refused.");
  }
  if (answer == RestoreRequestAnswer::kUnrecorded) {
    return Tr("The backup service refused this restore. Some of these files were backed up before "
              "this machine recorded who could read each version, so only root can restore them; "
              "the backup log names them.");
  }
  return Tr("The backup service did not take the restore request. Please make sure the service "
            "is running, then try again.");
}

}  // namespace zarn
