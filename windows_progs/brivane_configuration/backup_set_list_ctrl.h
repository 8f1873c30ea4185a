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
//
// A row's check box stands for the state of the set's files, and its Files and Size for those of
// them that will be backed up, which takes a look-up per file: a worker works them out after every
// change (SetStatesWorker) and the rows show them when they come (the box blank, the figures those
// of every matched file until then); a set the user switched shows its new state at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wx/listctrl.h>

#include "brivane_configuration/backup_set_list_model.h"
#include "brivane_configuration/list_keys_model.h"
#include "gui/row_tip.h"

namespace zarn {

class BackupSet;
class SelectionSync;
class SetStatesWorker;

wxDECLARE_EVENT(EVT_SET_LIST_CHANGE, wxCommandEvent);
wxDECLARE_EVENT(EVT_SET_UPDATED, wxCommandEvent);

class BackupSetListCtrl : public wxListCtrl {
 public:
  static constexpr int kMenuAdd = 100;
  static constexpr int kMenuEdit = 101;
  static constexpr int kMenuRemove = 102;

  BackupSetListCtrl(wxWindow* parent, wxWindowID id, SelectionSync& sync);
  ~BackupSetListCtrl() override;

  // Row count from the visible sets, every row redrawn, the sets' states asked for afresh.
  void RefreshRows();
  // Reads "options.tooltips" and "options.showhiddensets" (which sets are rows).
  void RefreshOptionFlags();
  int VisibleSetCount() const;
  // The index in sets of the set shown in row (-1 for none); sets held under the set lock.
  int SetIndexOfRow(const BackupSetList& sets, long row) const;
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

  // The row's texts and pictures as drawn; the note of the row under the pointer (written in the
  // note line the window around gives the tip).
  std::string RowText(long row, int column) const;
  std::string RowTooltip(long row) const;
  // 0 not known yet, 1 unchecked, 2 partial, 3 checked.
  int RowCheckImage(long row) const;
  bool RowSelected(long row) const;
  const RowTip& tip() const { return tip_; }
  RowTip& tip() { return tip_; }

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;

 private:
  // The sets moved or changed their files: what was known of their states is forgotten.
  void RefreshMovedRows();
  void ApplyRowStates(uint64_t generation, std::vector<FilesFigures> figures);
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
  bool show_hidden_ = false;
  RowTip tip_{this, [this](long row) { return RowTooltip(row); }};
  SetRowStates row_states_;
  // Lets a worker's posted result find this list while it lives (GUI thread only).
  std::shared_ptr<BackupSetListCtrl*> alive_;
  std::unique_ptr<SetStatesWorker> states_worker_;
  static KeyMemory key_memory_;
};

}  // namespace zarn
