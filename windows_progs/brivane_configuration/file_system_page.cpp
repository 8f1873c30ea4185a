/*
 * Lays out the folder tree and the file list side by side in a splitter and links the two.
 * Selecting a folder lists its files on a worker, and the result is shown only if it still matches
 * the latest selection. A change in either control redraws the other and raises change_count_.
 * With a synchroniser, a note line under the splitter shows the tree's row notes.
 */
#include "brivane_configuration/file_system_page.h"

#include <vector>

#include <wx/sizer.h>
#include <wx/splitter.h>

#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/folder_tree_ctrl_model.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "gui/row_tip.h"

namespace zarn {

FileSystemPanel::FileSystemPanel(wxWindow* parent, wxWindowID id, SelectionSync* sync,
                                 FolderTree* folders)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE) {
  splitter_ = new wxSplitterWindow(this, kSplitterId, wxDefaultPosition, wxDefaultSize,
                                   wxSP_3D | wxSP_LIVE_UPDATE, "splitter");
  // The tree gets folders only when there is no sync, so exactly one source reaches it.
  tree_ = new FolderTreeCtrl(splitter_, kTreeId, sync, sync ? nullptr : folders);
  file_list_ = new SetFileListCtrl(splitter_, kFileListId, sync, false);
  splitter_->SetMinimumPaneSize(1);
  // Gravity 0.4 gives the tree 40% of any resize, and sash position 0 leaves the first split to
  // the splitter's default.
  splitter_->SetSashGravity(0.4);
  splitter_->SplitVertically(tree_, file_list_, 0);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(splitter_, wxSizerFlags(1).Expand());
  if (sync) {
    // The folders' notes, below the tree and the file list, where they cover neither (the set
    // editor's tree has none).
    auto* note = new RowNoteLine(this);
    tree_->tip().SetLine(note);
    sizer->Add(note, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxTOP, FromDIP(4)));
  }
  SetSizer(sizer);

  Bind(wxEVT_TREE_SEL_CHANGED, &FileSystemPanel::OnTreeSelection, this, kTreeId);
  Bind(EVT_SHELL_TREE_CHANGE, &FileSystemPanel::OnTreeChange, this, kTreeId);
  Bind(EVT_FILE_LIST_CHANGE, &FileSystemPanel::OnFileListChange, this, kFileListId);
}

// The workers are stopped first, since their completion callbacks capture this.
FileSystemPanel::~FileSystemPanel() { tasks_.StopAll(); }

void FileSystemPanel::RefreshAfterSetChanges() {
  file_list_->RefreshAllRows();
  tree_->UpdateCheckImages();
  tree_->RefreshTooltipFlag();
}

void FileSystemPanel::RefreshTooltipFlag() { tree_->RefreshTooltipFlag(); }

void FileSystemPanel::OnTreeSelection(wxTreeEvent& event) {
  const std::string path = tree_->PathOf(event.GetItem());
  // Skipped so the tree and the windows around also see the selection.
  event.Skip();
  if (path.empty()) return;
  // wanted_folder_ records the latest request. If A and then B are chosen quickly and A's listing
  // arrives last, A's result is dropped, so the list never shows an older folder.
  wanted_folder_ = path;
  tasks_.Run<std::vector<std::string>>([path] { return ListFolderFiles(path); },
                                       [this, path](std::vector<std::string> files) {
                                         if (path != wanted_folder_) return;  // another came since
                                         listed_folder_ = path;
                                         file_list_->ShowPaths(files);
                                       });
}

void FileSystemPanel::OnTreeChange(wxCommandEvent& event) {
  ++change_count_;
  // A tick in the tree can change what the list's rows show, so every row is drawn again.
  file_list_->RefreshAllRows();
  event.Skip();  // the window around may act on it too
}

void FileSystemPanel::OnFileListChange(wxCommandEvent& event) {
  ++change_count_;
  // The tree's check images are recomputed from the states after a tick in the list.
  tree_->UpdateCheckImages();
  event.Skip();
}

}  // namespace zarn
