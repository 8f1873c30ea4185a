#include "brivane_configuration/options_page_model.h"

#include <vector>

#include "brivane_configuration/model/selection_sync.h"
#include "core/parameters.h"
#include "platform/volumes.h"

namespace zarn {

OptionValues LoadStoredOptions() {
  OptionValues v;
  v.autologin = GetOptionAutoLogin();
  v.tooltips = GetOptionTooltips();
  v.openfile = GetOpenFileBackup();
  v.notify = GetOptionNotify();
  v.progress = GetOptionProgress();
  v.quotawarn = GetOptionQuotaWarn();
  v.autoupdate = GetOptionAutoUpdate();
  v.showhiddensets = GetOptionShowHiddenSets();
  v.graylist = GetOptionGrayList();
  v.reduce_usage = GetZarnPrepare();
  v.throttle = GetThrottleSchedule();
  return v;
}

void SaveOptions(const OptionValues& v) {
  SetOptionAutoLogin(v.autologin);
  SetOptionTooltips(v.tooltips);
  SetOpenFileBackup(v.openfile);
  SetOptionNotify(v.notify);
  SetOptionProgress(v.progress);
  SetOptionQuotaWarn(v.quotawarn);
  SetOptionAutoUpdate(v.autoupdate);
  SetOptionShowHiddenSets(v.showhiddensets);
  SetThrottleSchedule(v.throttle);
  SetZarnPrepare(v.reduce_usage);
  SetZarnSend(v.reduce_usage);
}

bool OpenFileSupportAvailable() { return platform::NtfsVolumeMounted(platform::CurrentVolumes()); }

void ApplyGrayListChange(SelectionSync& sync, const FolderTree& gray_list, bool protected_hidden) {
  // Items are folders or single files. The folder operation counts either (a file is a folder
  // operation's one covered entry), while the file calls keep the set-file table in step: their
  // own size change would count a folder as a file of 0 bytes.
  // What the user chose at and below each gray-listed folder, before it is reset.
  std::vector<SelectionSync::FolderChoice> chosen;
  for (const PathStateItem& gray : gray_list.ListPathsByState(2, 5)) {
    for (SelectionSync::FolderChoice& choice : sync.ListFileSystemChoicesUnder(gray.path))
      chosen.push_back(std::move(choice));
  }
  for (const PathStateItem& gray : gray_list.ListPathsByState(2, -1)) {
    if (gray.state != FOLDER_SELECTED_PARTIAL && gray.state != FOLDER_SELECTED_EXCEPT &&
        gray.state != FOLDER_INCLUDED)
      continue;
    sync.ExcludeFolder(gray.path, true);
    sync.ExcludeFile(gray.path, false);
    if (protected_hidden && gray.state == FOLDER_INCLUDED) sync.RemoveFileSystemPath(gray.path);
  }
  for (const auto& [item, unticked] : chosen) {
    switch (item.state) {
      case FOLDER_EXCLUDED:
        if (unticked)
          sync.UntickFolder(item.path);
        else
          sync.ExcludeFolder(item.path, false);
        sync.ExcludeFile(item.path, false);
        break;
      case FOLDER_SELECTED_EMPTY:
      case FOLDER_INHERITED_EXCLUDED:
        sync.ExcludeFolder(item.path, false);
        sync.ExcludeFile(item.path, false);
        break;
      case FOLDER_SELECTED_PARTIAL:
      case FOLDER_CONTENTS_PARTIAL:
      case FOLDER_SELECTED_EXCEPT:
      case FOLDER_CONTENTS_INCLUDED:
      case FOLDER_INCLUDED:
        sync.IncludeFolder(item.path);
        sync.IncludeFile(item.path, false);
        break;
      default:
        break;  // partial: its children carry the choice
    }
  }
}

}  // namespace zarn
