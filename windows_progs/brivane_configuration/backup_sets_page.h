// BackupSetsPage: the "Backup Sets" tab of the main window: the backup sets on the left
// (BackupSetListCtrl) and the files of the chosen set on the right (SetFileListCtrl in set mode).
// It counts every change the user makes to the sets or their files; a count above 0 means there
// is something to save. The sets are the SelectionSync's store's set list. GUI thread only.
#pragma once

#include <wx/panel.h>

class wxSplitterWindow;

namespace zarn {

class BackupSetListCtrl;
class SelectionSync;
class SetFileListCtrl;

class BackupSetsPage : public wxPanel {
 public:
  static constexpr int kSplitterId = 100;
  static constexpr int kSetListId = 101;
  static constexpr int kFileListId = 102;

  BackupSetsPage(wxWindow* parent, wxWindowID id, SelectionSync& sync);

  // The tab became visible: the tooltip flag is read again and the rows follow the sets.
  void OnShown();
  // A synchroniser pass ended while the tab is shown: both lists are redrawn, then OnShown.
  void OnSyncPassDone();
  // Changes the user made since the page was made.
  int change_count() const { return change_count_; }

  BackupSetListCtrl* set_list() const { return set_list_; }
  SetFileListCtrl* file_list() const { return file_list_; }

 private:
  void ShowFilesOfRow(long row);

  SelectionSync& sync_;
  wxSplitterWindow* splitter_ = nullptr;
  BackupSetListCtrl* set_list_ = nullptr;
  SetFileListCtrl* file_list_ = nullptr;
  int change_count_ = 0;
};

}  // namespace zarn
