// BackupSetListCtrl: the list of backup sets with their check boxes (the Backup Sets tab, the
// wizard's sets page). The user switches sets on and off, adds, edits and removes sets, and
// sorts the list. Rows are the visible sets (a set with matched files, one the user made, or
// every set when "options.showhiddensets" is on) in the set list's order.
//
// The set list is the SelectionSync's: it is read and changed only under the synchroniser's set
// locks, and not changed while a synchroniser pass runs. After a toggle, an addition or a removal
// the list processes EVT_SET_LIST_CHANGE; after a set was changed in the editor
// EVT_SET_UPDATED with the set's visible row in GetInt() (both command events with the list's
// id, through its handler chain to the parent). GUI thread only.
#pragma once

#include <string>
#include <vector>

#include <wx/listctrl.h>

#include "brivane_configuration/list_keys_model.h"

namespace zarn {

class BackupSet;
class SelectionSync;

wxDECLARE_EVENT(EVT_SET_LIST_CHANGE, wxCommandEvent);
wxDECLARE_EVENT(EVT_SET_UPDATED, wxCommandEvent);

class BackupSetListCtrl : public wxListCtrl {
 public:
  static constexpr int kMenuAdd = 100;
  static constexpr int kMenuEdit = 101;
  static constexpr int kMenuRemove = 102;

  BackupSetListCtrl(wxWindow* parent, wxWindowID id, SelectionSync& sync);

  // Row count from the visible sets, every row redrawn.
  void RefreshRows();
  // Reads "options.tooltips".
  void RefreshTooltipFlag();
  int VisibleSetCount() const;
  // The names of every set whose name differs from name (all when name is empty), in list
  // order: the set editor refuses them.
  std::vector<std::string> OtherSetNames(const std::string& name) const;

  // What the mouse, the keys and the menus do, callable by the owner and by tests.
  void ToggleRow(long row);
  void AddSet();
  void EditRow(long row);
  // Asks "Confirm Delete"; true when the set was removed.
  bool RemoveRow(long row);
  void SortByColumn(int column);
  int sort_state(int column) const { return sort_states_[column]; }

  // The row's texts and pictures as drawn.
  std::string RowText(long row, int column) const;
  std::string RowTooltip(long row) const;
  // 1 unchecked, 2 partial, 3 checked.
  int RowCheckImage(long row) const;
  bool RowSelected(long row) const;

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;

 private:
  void PostChange();
  void PostUpdated(long row);
  bool CanToggle() const;
  void ToggledByUser(long row);
  void ReplaceSet(int index, const BackupSet& set);
  void OnLeftDown(wxMouseEvent& event);
  void OnLeftDoubleClick(wxMouseEvent& event);
  void OnRightDown(wxMouseEvent& event);
  void OnItemRightClick(wxListEvent& event);
  void OnColumnClick(wxListEvent& event);
  void OnChar(wxKeyEvent& event);
  void OnMotion(wxMouseEvent& event);

  SelectionSync& sync_;
  int sort_states_[3] = {};
  bool tooltips_ = true;
  long tooltip_row_ = -1;
  static KeyMemory key_memory_;
};

}  // namespace zarn
