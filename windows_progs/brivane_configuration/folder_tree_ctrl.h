// FolderTreeCtrl: the shell's folders from My Computer down, each with a tri-state check box
// (the tree's state image) and, in the File System tab, a green check on the icon of a folder
// that is itself selected. It shows and changes either the selection held by the SelectionSync
// (File System tab) or a backup set's own FolderTree (set editor).
//
// A node's children are listed when it is expanded, on a worker, and dropped again when it is
// collapsed, so a later expansion shows what changed on disk. A large folder's rows go in a
// screenful first and then a batch per idle event; children whose sub-folders the file system's
// metadata does not tell show a button until a second worker has listed them. After the user toggled a folder,
// an EVT_SHELL_TREE_CHANGE command event with the tree's id is processed through the tree's
// handler chain (it reaches the parent). GUI thread only; with a synchroniser, clicks and Return
// are ignored while a pass runs.
#pragma once

#include <string>
#include <vector>

#include <wx/treectrl.h>

#include "brivane_configuration/folder_tree_ctrl_model.h"
#include "brivane_configuration/list_keys_model.h"
#include "core/folder_tree.h"
#include "gui/background_tasks.h"
#include "gui/row_tip.h"

namespace zarn {

class SelectionSync;

wxDECLARE_EVENT(EVT_SHELL_TREE_CHANGE, wxCommandEvent);

class FolderTreeCtrl : public wxTreeCtrl {
 public:
  // Exactly one of sync and folders is given.
  FolderTreeCtrl(wxWindow* parent, wxWindowID id, SelectionSync* sync, FolderTree* folders);
  ~FolderTreeCtrl() override;

  // Recomputes every node's check box and green check from the states, children first.
  void UpdateCheckImages();
  // Reads "options.tooltips" again (tooltips only in the File System tab).
  void RefreshTooltipFlag();

  // The file-system path of a node (empty for My Computer).
  std::string PathOf(const wxTreeItemId& item) const;
  // The node of a path among the nodes that exist now (invalid when none).
  wxTreeItemId FindItem(const std::string& path) const;
  // Toggles a node's check box, as a click on it does (questions included).
  void ToggleCheckBox(const wxTreeItemId& item);
  CheckImage CheckOf(const wxTreeItemId& item) const;
  bool HasGreenCheck(const wxTreeItemId& item) const;
  bool IsDimmed(const wxTreeItemId& item) const;
  // The tooltip a node shows (empty without tooltips).
  std::string TooltipOf(const wxTreeItemId& item) const;
  // The note of the row under the pointer, which says the same (written in the note line the
  // window around gives the tip).
  const RowTip& tip() const { return tip_; }
  RowTip& tip() { return tip_; }
  // True while a node's children are being listed, not all of them are in the tree yet, or
  // some of their buttons are still to be settled.
  bool IsListing() const { return !listing_.empty() || !rows_to_add_.empty() || checking_ > 0; }

 private:
  class ItemData;
  // Children of the node of path that are still to go in, from next on.
  struct RowsToAdd {
    std::string path;
    std::vector<FolderChild> children;
    size_t next = 0;
  };
  static constexpr size_t kFirstRows = 100;
  static constexpr size_t kRowsPerIdle = 1000;

  int32_t StateOf(const std::string& path) const;
  void SetState(const std::string& path, FolderState state);
  bool CanToggle() const;
  // The node whose check box is at point (client coordinates), or none.
  wxTreeItemId CheckBoxAt(const wxPoint& point) const;
  wxTreeItemId AddChild(const wxTreeItemId& parent, const FolderChild& child);
  void ShowChildren(const wxTreeItemId& item, std::vector<FolderChild> children);
  void AddRows(const wxTreeItemId& item, RowsToAdd& rows, size_t count);
  // Drops the rows still to go in below the node of path (of path itself, and with below_too of
  // the nodes under it).
  void ForgetRowsToAdd(const std::string& path, bool below_too);
  // Lists the folders shown under parent with a button on a guess, on a worker, and takes the
  // button off those that hold no folder (DropButtons).
  void CheckSubfolders(const std::string& parent, std::vector<std::string> folders);
  void DropButtons(const std::string& parent, const std::vector<std::string>& leaves);
  // A node other than My Computer, from its state.
  void UpdateItem(const wxTreeItemId& item, int32_t state);
  // Sets a node's pictures from its check box and green check (the open ones too when asked
  // or already set).
  void SetPictures(const wxTreeItemId& item, bool open_too);
  void SetImageIfChanged(const wxTreeItemId& item, int image, wxTreeItemIcon which);
  // The nodes below item, each after its children.
  void ListChildrenFirst(const wxTreeItemId& item, std::vector<wxTreeItemId>& out) const;
  // StateOf each path, in one pass.
  std::vector<FolderState> StatesOf(const std::vector<std::string>& paths) const;
  void UpdateRoot();
  void ToggleRoot();
  // Asks the question a folder needs before it is included; true to go on.
  bool ConfirmInclude(const std::string& path);
  void Changed();

  void OnLeftDown(wxMouseEvent& event);
  void OnExpanding(wxTreeEvent& event);
  void OnCollapsed(wxTreeEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnChar(wxKeyEvent& event);
  void OnIdle(wxIdleEvent& event);

  SelectionSync* sync_;
  FolderTree* folders_;
  bool tooltips_ = false;
  // My Computer's children as last listed; its check box sums up their states.
  std::vector<std::string> root_children_;
  // Nodes whose children a worker is listing (by path), to be expanded when they arrive.
  std::vector<std::string> listing_;
  std::vector<RowsToAdd> rows_to_add_;
  int checking_ = 0;  // CheckSubfolders under way
  // The node under the pointer, known by its path: nodes come and go as folders open and close.
  std::string tip_path_;
  RowTip tip_{this, [this](long) { return TooltipOf(FindItem(tip_path_)); }};
  BackgroundTasks tasks_;
  static KeyMemory key_memory_;
};

}  // namespace zarn
