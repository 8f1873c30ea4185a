/*
 * A virtual report list of the backup sets kept in SelectionSync. Each row is read on demand: the
 * show-hidden option maps the row to a set index, and the set's figures and check image come from
 * row_states_, which a SetStatesWorker fills in the background. Each change to the sets is made
 * under the sync's edit lock; the rows are then renewed and the worker asked again. Its answers
 * return to the GUI thread through CallAfter, and row_states_ may refuse them by generation.
 * Mouse, key and menu handlers toggle, add, edit, remove and sort sets, doing nothing while the
 * sync is running, and send EVT_SET_LIST_CHANGE or EVT_SET_UPDATED to the owner.
 */
#include "brivane_configuration/backup_set_list_ctrl.h"

#include <algorithm>
#include <numeric>

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include "brivane_configuration/backup_set_list_model.h"
#include "brivane_configuration/config_images.h"
#include "brivane_configuration/list_keys.h"
#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/model/set_states_worker.h"
#include "brivane_configuration/set_editor_dialog.h"
#include "brivane_configuration/set_scan_dialog.h"
#include "core/parameters.h"
#include "core/translation.h"
#include "gui/text_format.h"
#include "gui/wx_support.h"

namespace zarn {

wxDEFINE_EVENT(EVT_SET_LIST_CHANGE, wxCommandEvent);
wxDEFINE_EVENT(EVT_SET_UPDATED, wxCommandEvent);

// A single key memory shared by every instance of the control.
KeyMemory BackupSetListCtrl::key_memory_;

namespace {
// Passed to SetScanDialog::RunScan, in milliseconds.
constexpr int kScanDelayMs = 500;
}

BackupSetListCtrl::BackupSetListCtrl(wxWindow* parent, wxWindowID id, SelectionSync& sync)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl"),
      sync_(sync),
      alive_(std::make_shared<BackupSetListCtrl*>(this)) {
  // alive_ holds a pointer to this control. The worker's callback and the closure it posts keep
  // only a weak_ptr, so an answer that arrives after destruction finds it expired and is dropped.
  // CallAfter runs ApplyRowStates from the GUI thread's event loop.
  std::weak_ptr<BackupSetListCtrl*> alive = alive_;
  states_worker_ = std::make_unique<SetStatesWorker>(sync_, [alive](uint64_t generation, std::vector<FilesFigures> figures) {
    wxTheApp->CallAfter([alive, generation, figures = std::move(figures)]() mutable {
      if (std::shared_ptr<BackupSetListCtrl*> list = alive.lock()) (*list)->ApplyRowStates(generation, std::move(figures));
    });
  });
  SetImageList(GetCheckedRowImageList(), wxIMAGE_LIST_SMALL);
  AppendColumn(WxTr("Backup Set"), wxLIST_FORMAT_LEFT, FromDIP(200));
  AppendColumn(WxTr("Files"), wxLIST_FORMAT_LEFT, FromDIP(65));
  AppendColumn(WxTr("Size"), wxLIST_FORMAT_LEFT, FromDIP(70));
  RefreshOptionFlags();
  Bind(wxEVT_LEFT_DOWN, &BackupSetListCtrl::OnLeftDown, this);
  Bind(wxEVT_LEFT_DCLICK, &BackupSetListCtrl::OnLeftDoubleClick, this);
  Bind(wxEVT_RIGHT_DOWN, &BackupSetListCtrl::OnRightDown, this);
  Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &BackupSetListCtrl::OnItemRightClick, this);
  Bind(wxEVT_LIST_COL_CLICK, &BackupSetListCtrl::OnColumnClick, this);
  Bind(wxEVT_CHAR, &BackupSetListCtrl::OnChar, this);
  Bind(wxEVT_MOTION, &BackupSetListCtrl::OnMotion, this);
  // The first request to the worker goes out here, so figures start loading as soon as the control
  // exists.
  RefreshRows();
}

BackupSetListCtrl::~BackupSetListCtrl() {
  // The worker goes first; alive_ is then cleared, so any closure already posted finds an expired
  // pointer.
  states_worker_.reset();
  alive_.reset();
}

int BackupSetListCtrl::VisibleSetCount() const {
  return sync_.LockSetsForReading()->CountVisibleSets(show_hidden_);
}

// A negative result means the row has no visible set, and every caller checks for it.
int BackupSetListCtrl::SetIndexOfRow(const BackupSetList& sets, long row) const {
  return sets.VisibleSetIndex(static_cast<int>(row), show_hidden_);
}

void BackupSetListCtrl::RefreshRows() {
  // Renew(true) gives the generation the worker is asked for. The item count comes from the
  // visible sets; with zero rows only Refresh runs.
  states_worker_->Request(row_states_.Renew(true));
  const int count = VisibleSetCount();
  SetItemCount(count);
  if (count > 0) RefreshItems(0, count - 1);
  Refresh();
}

void BackupSetListCtrl::RefreshMovedRows() {
  // Called wherever sets were added, replaced, removed or reordered, so the figures stored by
  // index no longer fit. This Renew(false) comes before the Renew(true) and request in
  // RefreshRows.
  row_states_.Renew(false);
  RefreshRows();
}

void BackupSetListCtrl::ApplyRowStates(uint64_t generation, std::vector<FilesFigures> figures) {
  // Rows are repainted only when Apply accepts the generation.
  if (!row_states_.Apply(generation, std::move(figures))) return;
  const long count = GetItemCount();
  if (count > 0) RefreshItems(0, count - 1);
}

void BackupSetListCtrl::RefreshOptionFlags() {
  tooltips_ = GetOptionTooltips();
  show_hidden_ = GetOptionShowHiddenSets();
  tip_.Enable(tooltips_);
}

// With an empty name, every set's name is returned; otherwise every name except that one. The
// editor gets this list as the names to avoid.
std::vector<std::string> BackupSetListCtrl::OtherSetNames(const std::string& name) const {
  std::vector<std::string> names;
  SelectionSync::ReadSets sets = sync_.LockSetsForReading();
  for (const BackupSet& set : sets->sets)
    if (name.empty() || set.name() != name) names.push_back(set.name());
  return names;
}

std::string BackupSetListCtrl::RowText(long row, int column) const {
  SelectionSync::ReadSets sets = sync_.LockSetsForReading();
  const int index = SetIndexOfRow(*sets, row);
  // A row with no visible set shows empty text.
  if (index < 0) return std::string();
  return SetRowText(sets->sets[static_cast<size_t>(index)], column, row_states_.Get(static_cast<size_t>(index)));
}

std::string BackupSetListCtrl::RowTooltip(long row) const {
  if (!tooltips_) return std::string();
  SelectionSync::ReadSets sets = sync_.LockSetsForReading();
  const int index = SetIndexOfRow(*sets, row);
  if (index < 0) return std::string();
  const BackupSet& set = sets->sets[static_cast<size_t>(index)];
  // One set's look-ups, for the row under the pointer, when the worker's answer is not in yet.
  const std::optional<int32_t> known = row_states_.GetState(static_cast<size_t>(index));
  return SetRowTooltip(set, SetRowState(set, known ? *known : sync_.GetFilesFigures(set.MatchedFiles()).state));
}

int BackupSetListCtrl::RowCheckImage(long row) const {
  SelectionSync::ReadSets sets = sync_.LockSetsForReading();
  const int index = SetIndexOfRow(*sets, row);
  // A row with no visible set shows check image 1.
  if (index < 0) return 1;
  return SetCheckImage(sets->sets[static_cast<size_t>(index)], row_states_.GetState(static_cast<size_t>(index)));
}

bool BackupSetListCtrl::RowSelected(long row) const {
  SelectionSync::ReadSets sets = sync_.LockSetsForReading();
  const int index = SetIndexOfRow(*sets, row);
  return index >= 0 && sets->sets[static_cast<size_t>(index)].selected();
}

wxString BackupSetListCtrl::OnGetItemText(long item, long column) const {
  return Wx(RowText(item, static_cast<int>(column)));
}

int BackupSetListCtrl::OnGetItemImage(long item) const {
  RowIcon icon;
  // The green check reflects the set's own selected flag, combined with the check image drawn from
  // its files' state.
  icon.icon = RowSelected(item) ? RowIcon::kGreenCheck : RowIcon::kBlank;
  return RowImageIndex(static_cast<CheckImage>(RowCheckImage(item)), icon);
}

void BackupSetListCtrl::PostChange() {
  wxCommandEvent event(EVT_SET_LIST_CHANGE, GetId());
  event.SetEventObject(this);
  // ProcessEvent handles the event before returning, so the owner has seen the change by the time
  // this call ends.
  GetEventHandler()->ProcessEvent(event);
}

void BackupSetListCtrl::PostUpdated(long row) {
  wxCommandEvent event(EVT_SET_UPDATED, GetId());
  event.SetEventObject(this);
  event.SetInt(static_cast<int>(row));
  GetEventHandler()->ProcessEvent(event);
}

// Toggling is refused while the sync reports it is running.
bool BackupSetListCtrl::CanToggle() const { return !sync_.IsRunning(); }

void BackupSetListCtrl::ToggleRow(long row) {
  PathSet files;
  bool on = false;
  uint64_t generation = 0;
  {
    SelectionSync::EditSets sets = sync_.LockSetsForChange();
    const int index = SetIndexOfRow(*sets, row);
    if (index < 0) return;
    BackupSet& set = sets->sets[static_cast<size_t>(index)];
    // Whether the toggle switches the set on depends on the set and on the current state of its
    // matched files.
    on = ToggleSwitchesOn(set, sync_.GetFilesFigures(set.MatchedFiles()).state);
    set.set_selected(on);
    files = set.GetFiles();
    // Every file of the set reads 7 from now on, or 0 unless something else selected still
    // covers it; the worker's answer, asked once the files changed, tells this set and the sets
    // that share files.
    generation = row_states_.Renew(true);
    row_states_.Set(static_cast<size_t>(index), on ? FilesFigures{FOLDER_CONTENTS_INCLUDED, set.GetFileCount(), set.total_size()}
                                                   : FilesFigures{});
  }
  // The files are included or excluded only after the edit lock is released.
  if (on) sync_.IncludeFiles(files);
  else sync_.ExcludeFiles(files);
  // The request goes out after the files have changed, so the answer for this generation reflects
  // the new selection.
  states_worker_->Request(generation);
}

void BackupSetListCtrl::ToggledByUser(long row) {
  ToggleRow(row);
  // The toggled row becomes selected and focused, every row is repainted and the owner is told.
  SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
               wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  RefreshRows();
  PostChange();
}

void BackupSetListCtrl::AddSet() {
  if (sync_.IsRunning()) return;
  // A new set gets an untitled name unique among the existing ones, and no folders. It is appended
  // only when the editor saves and the scan finishes. The owner is told in every case, cancel
  // included.
  BackupSet set(UntitledSetName(OtherSetNames(std::string())), {}, FolderTree(), true, true);
  BackupSetEditor editor(this, set, OtherSetNames(std::string()));
  if (editor.ShowModal() == wxID_SAVE) {
    SetScanDialog scan(this, wxID_ANY, sync_, set, -1);
    if (scan.RunScan(kScanDelayMs) == SetScanDialog::kScanDoneId) {
      sync_.LockSetsForChange()->sets.push_back(set);
      RefreshMovedRows();
    }
  }
  PostChange();
}

void BackupSetListCtrl::ReplaceSet(int index, const BackupSet& set) {
  {
    SelectionSync::EditSets sets = sync_.LockSetsForChange();
    // An index out of range, such as one for a set removed in the meantime, changes nothing.
    if (index < 0 || static_cast<size_t>(index) >= sets->sets.size()) return;
    sets->sets[static_cast<size_t>(index)] = set;
  }
  RefreshMovedRows();
}

void BackupSetListCtrl::EditRow(long row) {
  // The set is copied under the read lock and edited without it, so the modal editor and scan
  // never hold the lock.
  if (row < 0 || sync_.IsRunning()) return;
  int index = -1;
  std::unique_ptr<BackupSet> reference;
  {
    SelectionSync::ReadSets sets = sync_.LockSetsForReading();
    index = SetIndexOfRow(*sets, row);
    if (index < 0) return;
    reference = std::make_unique<BackupSet>(sets->sets[static_cast<size_t>(index)]);
  }
  BackupSet working = *reference;
  working.set_user(true);
  // The editor shows the set as it takes files: a folder the File System tab unticked is out of
  // it, as it is out of the backup and of the other tabs.
  const std::vector<std::string> unticked = sync_.UntickedInSet(working.folders());
  for (const std::string& path : unticked) working.folders().SetState(path, FOLDER_EXCLUDED);
  // A copy of what the editor first shows, used to tell whether anything was changed beyond the
  // name.
  const BackupSet shown = working;
  BackupSetEditor editor(this, working, OtherSetNames(reference->name()));
  if (editor.ShowModal() != wxID_SAVE) return;
  // With the folders unchanged, only a rename can have happened. The stored folders are kept,
  // without the unticked folders marked out. A cancel or an unchanged name returns without telling
  // the owner.
  if (working == shown) {
    if (working.name() == reference->name()) return;
    BackupSet renamed = *reference;  // its folders as they were stored
    renamed.set_name(working.name());
    renamed.set_user(true);
    ReplaceSet(index, renamed);
    PostUpdated(row);
    return;
  }
  // A folder ticked again in the editor: the set is to take it, so the untick that kept it out
  // goes before the scan (and comes back when the scan is cancelled).
  std::vector<std::pair<std::string, bool>> ticked_again;  // path, its own untick cleared
  for (const std::string& path : unticked) {
    // TickAgainForSet reports whether the folder's own untick was cleared; the pair records how to
    // put the untick back.
    if (!IsExcludedState(working.folders().GetState(path))) ticked_again.emplace_back(path, sync_.TickAgainForSet(path));
  }
  SetScanDialog scan(this, wxID_ANY, sync_, working, index);
  // On a cancelled scan each folder is unticked again the way it was before: UntickFolder when its
  // own untick was cleared, otherwise ExcludeFolder.
  if (scan.RunScan(kScanDelayMs) != SetScanDialog::kScanDoneId) {
    for (const auto& [path, cleared] : ticked_again) {
      if (cleared) sync_.UntickFolder(path);
      else sync_.ExcludeFolder(path, false);
    }
    return;
  }
  // Only a finished scan replaces the stored set.
  ReplaceSet(index, working);
  PostUpdated(row);
}

bool BackupSetListCtrl::RemoveRow(long row) {
  // The name is read for the question, and the confirmation runs with no lock held.
  if (row < 0 || sync_.IsRunning()) return false;
  std::string name;
  {
    SelectionSync::ReadSets sets = sync_.LockSetsForReading();
    const int index = SetIndexOfRow(*sets, row);
    if (index < 0) return false;
    name = sets->sets[static_cast<size_t>(index)].name();
  }
  const int answer = wxMessageBox(Wx(FormatText(Tr("Delete Backup Set '%s'?"), name)),
                                  WxTr("Confirm Delete"), wxYES_NO | wxICON_QUESTION, this);
  if (answer != wxYES) return false;
  PathSet files;
  {
    SelectionSync::EditSets sets = sync_.LockSetsForChange();
    // The row is mapped again under the edit lock, since the sets may have changed while the
    // question was open.
    const int index = SetIndexOfRow(*sets, row);
    if (index < 0) return false;
    files = sets->sets[static_cast<size_t>(index)].GetFiles();
    sets->sets.erase(sets->sets.begin() + index);
  }
  // The removed set's files are excluded once the lock is released. Returning true tells callers
  // to send PostChange.
  sync_.ExcludeFiles(files);
  RefreshMovedRows();
  return true;
}

void BackupSetListCtrl::SortByColumn(int column) {
  if (column < 0 || column >= kSetListColumns || sync_.IsRunning()) return;
  // A state of 1 means the column was last sorted ascending, so this click sorts descending; 0 or
  // 2 sorts ascending. The new state is 1 after an ascending sort and 2 after a descending one,
  // and every other column drops to 0. Example: clicks on the same column go 0 to ascending (1),
  // then descending (2), then ascending (1).
  const bool descending = sort_states_[column] == 1;
  {
    // By what the rows show: the figures known for each set go with it.
    SelectionSync::EditSets sets = sync_.LockSetsForChange();
    std::vector<size_t> order(sets->sets.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Indices are sorted rather than the sets themselves, so row_states_.Get(a) still refers to
    // each set's position before the sort. stable_sort keeps equal sets in their old order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const int c = CompareSets(sets->sets[a], row_states_.Get(a), sets->sets[b], row_states_.Get(b), column);
      return descending ? c > 0 : c < 0;
    });
    BackupSetArray sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(std::move(sets->sets[i]));
    sets->sets = std::move(sorted);
  }
  const int next = sort_states_[column] == 1 ? 2 : 1;
  for (int c = 0; c < kSetListColumns; ++c) sort_states_[c] = c == column ? next : 0;
  ShowSortIndicator(column, next == 1);
  // The sets have moved, so the figures stored by index are renewed.
  RefreshMovedRows();
}

void BackupSetListCtrl::OnLeftDown(wxMouseEvent& event) {
  if (CanToggle()) {
    // Only a click on a row's check box toggles it. Skip lets the default selection handling run
    // as well.
    const long row = CheckBoxRowAt(*this, event.GetPosition());
    if (row >= 0) ToggledByUser(row);
  }
  event.Skip();
}

void BackupSetListCtrl::OnLeftDoubleClick(wxMouseEvent& event) {
  int flags = 0;
  const long row = HitTest(event.GetPosition(), flags);
  // A double click on a row, but not on its check box, opens the editor; any other double click is
  // passed on.
  if (row >= 0 && CheckBoxRowAt(*this, event.GetPosition()) != row) {
    EditRow(row);
    return;
  }
  event.Skip();
}

void BackupSetListCtrl::OnRightDown(wxMouseEvent& event) {
  int flags = 0;
  const long row = HitTest(event.GetPosition(), flags);
  // A press on a row is passed on, where the item right-click handler offers the full menu. A
  // press on empty space offers only Add.
  if (row >= 0) {
    event.Skip();
    return;
  }
  wxMenu menu;
  menu.Append(kMenuAdd, "Add Backup Set");
  const int chosen = GetPopupMenuSelectionFromUser(menu, event.GetPosition());
  if (chosen == kMenuAdd) AddSet();
}

void BackupSetListCtrl::OnItemRightClick(wxListEvent& event) {
  const long row = event.GetIndex();
  wxMenu menu;
  menu.Append(kMenuAdd, WxTr("&Add Backup Set"));
  menu.Append(kMenuEdit, WxTr("&Edit Backup Set"));
  menu.Append(kMenuRemove, WxTr("&Remove Backup Set"));
  switch (GetPopupMenuSelectionFromUser(menu)) {
    case kMenuAdd: AddSet(); break;
    case kMenuEdit: EditRow(row); break;
    case kMenuRemove:
      // The owner is told after any removal attempt on a real row.
      if (row >= 0) {
        RemoveRow(row);
        PostChange();
      }
      break;
    default: break;
  }
}

void BackupSetListCtrl::OnColumnClick(wxListEvent& event) {
  const bool sorts = !sync_.IsRunning();
  SortByColumn(event.GetColumn());
  if (sorts) event.Skip();  // the owner counts the new order as a change
}

void BackupSetListCtrl::OnChar(wxKeyEvent& event) {
  const int key = event.GetKeyCode();
  const int64_t now = KeyClockMs();
  const long selected = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  // Backspace and Delete remove the selected row and are stored in the key memory as Delete. With
  // no row selected they fall through and are passed on.
  if (key == WXK_BACK || key == WXK_DELETE) {
    RememberKey(key_memory_, WXK_DELETE, false, now);
    if (selected >= 0) {
      // A removal is a change to save, as the menu's is.
      if (RemoveRow(selected)) PostChange();
      return;
    }
  } else if (key == WXK_SPACE && OnSpaceKey(key_memory_, now) == SpaceAction::kTypeAhead) {
    event.Skip();
    return;
  }
  if (key == WXK_SPACE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
    if (CanToggle() && selected >= 0) ToggledByUser(selected);
    return;
  }
  // Backspace and Delete were already stored above; every other key is stored with whether it is
  // an ordinary character.
  if (key != WXK_BACK && key != WXK_DELETE) RememberKey(key_memory_, key, IsOrdinaryCharacterKey(key), now);
  event.Skip();
}

void BackupSetListCtrl::OnMotion(wxMouseEvent& event) {
  int flags = 0;
  // HitTest gives -1 when no row is under the pointer.
  tip_.PointAt(HitTest(event.GetPosition(), flags));
  event.Skip();
}

}  // namespace zarn
