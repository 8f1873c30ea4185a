// The Options tab without the toolkit: the ten options and the throttle text as stored and as
// shown, whether they differ, how they are saved, and what the gray-list option does to the
// selection.
//
// "options.graylist" (show protected operating system files) decides which folders the black
// list holds, and so what the saved selection means to the engine: it is saved together with
// the selection, never alone (see the main window's save).
#pragma once

#include <string>

#include "core/folder_tree.h"

namespace zarn {

class SelectionSync;

struct OptionValues {
  bool autologin = true;       // options.autologin
  bool tooltips = true;        // options.tooltips
  bool openfile = true;        // options.openfile
  bool notify = true;          // options.notify
  bool progress = true;        // options.progress
  bool quotawarn = true;       // options.quotawarn
  bool autoupdate = false;     // options.autoupdate
  bool showhiddensets = false; // options.showhiddensets
  bool graylist = false;       // options.graylist
  bool reduce_usage = true;    // options.zarnprepare (saved into options.zarnsend as well)
  std::string throttle;        // options.throttle
  bool operator==(const OptionValues&) const = default;
};

// The stored values (row 10 from options.zarnprepare).
OptionValues LoadStoredOptions();

// Writes every value but graylist, in this order: autologin, tooltips, openfile, notify,
// progress, quotawarn, autoupdate, showhiddensets, throttle, zarnprepare, zarnsend.
void SaveOptions(const OptionValues& values);

// Open files are read through volume snapshots, which need an NTFS volume.
bool OpenFileSupportAvailable();

// Brings the file-system selection up to date around the gray-listed folders once the black
// list has been rebuilt for a changed gray-list option: every gray-listed folder is taken out of
// the selection (and, when protected files are now hidden, dropped from the tree), then the
// choices the user had made at and below gray-listed folders are applied again, so that the
// totals are counted anew against the new black list. GUI thread (the synchroniser's calls).
void ApplyGrayListChange(SelectionSync& sync, const FolderTree& gray_list, bool protected_hidden);

}  // namespace zarn
