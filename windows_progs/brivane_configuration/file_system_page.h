// FileSystemPanel: the "File System" tab of the main window, and the folder part of the set
// editor: the folder tree on the left and, on the right, the files of the folder chosen in it.
// In the main window it works on the SelectionSync (folders and single files outside the sets);
// in the set editor on the set's own folder tree (folders only: its file list has no check
// boxes). It counts every change the user makes; a count above 0 means there is something to
// save. GUI thread only.
#pragma once

#include <string>

#include <wx/panel.h>

#include "core/folder_tree.h"
#include "gui/background_tasks.h"

class wxSplitterWindow;
class wxTreeEvent;

namespace zarn {

class FolderTreeCtrl;
class SelectionSync;
class SetFileListCtrl;

class FileSystemPanel : public wxPanel {
 public:
  static constexpr int kSplitterId = 100;
  static constexpr int kTreeId = 101;
  static constexpr int kFileListId = 102;

  // Exactly one of sync (main window) and folders (set editor) is given.
  FileSystemPanel(wxWindow* parent, wxWindowID id, SelectionSync* sync, FolderTree* folders);
  ~FileSystemPanel() override;

  // The Backup Sets tab changed something: the file list's rows and the tree's check boxes are
  // drawn again, and the tooltip flag read again.
  void RefreshAfterSetChanges();
  // Only the tooltip flag is read again.
  void RefreshTooltipFlag();
  // Changes the user made since the panel was made. Each change's event (EVT_SHELL_TREE_CHANGE
  // or EVT_FILE_LIST_CHANGE) goes on to the window around once counted.
  int change_count() const { return change_count_; }

  FolderTreeCtrl* tree() const { return tree_; }
  SetFileListCtrl* file_list() const { return file_list_; }
  // The folder whose files the list shows (empty before the first).
  const std::string& listed_folder() const { return listed_folder_; }

 private:
  void OnTreeSelection(wxTreeEvent& event);
  void OnTreeChange(wxCommandEvent& event);
  void OnFileListChange(wxCommandEvent& event);

  wxSplitterWindow* splitter_ = nullptr;
  FolderTreeCtrl* tree_ = nullptr;
  SetFileListCtrl* file_list_ = nullptr;
  std::string wanted_folder_;
  std::string listed_folder_;
  int change_count_ = 0;
  BackgroundTasks tasks_;
};

}  // namespace zarn
