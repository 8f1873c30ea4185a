// What the "Restore Files" dialog shows, without the toolkit: its texts, the rows of versions
// (newest first) and the questions it asks. All texts are translated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "core/restore_request_client.h"

namespace zarn {

// The manifest entry whose versions are the backup runs (listed for a folder or several items).
inline constexpr char kSimpleMapEntry[] = "simple.map";
inline constexpr char kProductCaption[] = "Zarn Remote Backup";

struct VersionRow {
  int64_t backup_time = 0;  // Unix seconds: what a restore of this row asks for
  std::string backup_text;
  std::string modified_text;  // one file only
  std::string size_text;      // one file only
};

struct VersionList {
  std::vector<VersionRow> rows;  // newest first
  int selected = -1;             // the row that starts selected, or -1
};

// The rows of an entry (null: none): deletions and repeated backup times left out, and, when
// offered is given, the backup times it says no to; the newest row starts selected when it is
// the newest version. with_file_columns fills the modified time and size. Times through
// date_pattern (strftime) in local time.
VersionList ListVersions(const ManifestFile* entry, bool with_file_columns,
                         const std::string& date_pattern,
                         const std::function<bool(uint32_t backup_time)>& offered = nullptr);

// The user's short date and time without seconds, as one strftime pattern.
std::string VersionDatePattern();

// The text at the top of the dialog, and the list's label.
std::string DialogIntroText(const std::string& display_name, int32_t in_manifest);
std::string VersionsLabel(const std::string& display_name);

// The question before restoring in place (Yes overwrites, No keeps the current files).
std::string OverwriteQuestion(bool one_file);
// The question when a copy would land on existing items.
std::string ExistingItemsQuestion();

// What the user is told when a request was not taken (answer is not kTaken): refused by the
// engine (the user may not have every file asked for, or only root may have some of them, as no
// record says who could read them), or never answered.
std::string RequestNotTakenText(RestoreRequestAnswer answer);

}  // namespace zarn
