/*
 * Edits a backup set in a dialog: its name, its folders through a folder panel bound to the set's
 * own tree, and its rules as RulePanel rows in a static box. FillRows builds the rows from the
 * set. The add and remove buttons reach OnAdd and OnRemove by id, and RowOf finds the row from the
 * button's parent. AddRuleAfter or RemoveRow then change rows_, LayoutRows re-adds the rows and
 * Grow resizes the dialog. Save checks the name, stores every row and numbers the and-groups at
 * each "Or" join, and only then writes into the set.
 */
#include "brivane_configuration/set_editor_dialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "brivane_configuration/backup_set_list_model.h"
#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/rule_row.h"
#include "brivane_configuration/rule_row_model.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "core/backup_set.h"
#include "core/translation.h"
#include "gui/art.h"
#include "gui/layout.h"
#include "gui/text_format.h"
#include "gui/wx_support.h"

namespace zarn {
namespace {

// Base sizes in DIPs, scaled by FromDIP where they are used.
constexpr int kMinWidth = 625;
constexpr int kMinHeight = 250;
constexpr int kTreeWidth = 220;
constexpr int kFoldersHeight = 170;

// The set's folders: the File System tab's folder tree, bound to the set's own tree. It opens
// with room for every column of its file list beside the tree, and at a height of its own: the
// tree's best height follows the folders opened in it, and a rule added later would otherwise
// grow the window by all of them.
FileSystemPanel* MakeFolderPanel(wxWindow* parent, BackupSet& set) {
  auto* panel = new FileSystemPanel(parent, wxID_ANY, nullptr, &set.folders());
  // Without the splitter, the panel keeps its own best size.
  auto* splitter = wxDynamicCast(panel->FindWindow(FileSystemPanel::kSplitterId), wxSplitterWindow);
  if (!splitter) return panel;
  const int list_width = WholeColumnsWidth(panel->file_list());
  // For example, the tree's 220 DIPs plus the sash plus the width that shows every list column
  // whole.
  panel->SetMinSize(wxSize(panel->FromDIP(kTreeWidth) + splitter->GetSashSize() + list_width,
                           panel->FromDIP(kFoldersHeight)));
  // Once the dialog has its size: the list keeps its width, the tree takes the rest.
  panel->CallAfter([splitter, list_width] {
    // For example, a client width of 700 and a list width of 465 put the sash at 235; it never
    // goes below the splitter's minimum pane size.
    splitter->SetSashPosition(std::max(splitter->GetMinimumPaneSize(), splitter->GetClientSize().x - list_width));
  });
  return panel;
}

}  // namespace

// set_ refers to the caller's copy and is changed only by a successful Save; other_names_ are the
// names a new name must not repeat.
BackupSetEditor::BackupSetEditor(wxWindow* parent, BackupSet& set,
                                 std::vector<std::string> other_names)
    : wxDialog(parent, wxID_ANY, WxTr("Zarn Backup Set Editor"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxRESIZE_BORDER),
      set_(set),
      other_names_(std::move(other_names)) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  panel_ = new wxPanel(this);
  auto* name_label = new wxStaticText(panel_, wxID_ANY, WxTr("Backup Set &Name:"));
  name_ = new wxTextCtrl(panel_, wxID_ANY, Wx(set_.name()), wxDefaultPosition,
                         wxSize(FromDIP(200), -1));
  folders_ = MakeFolderPanel(panel_, set_);
  rules_box_ = new wxStaticBoxSizer(wxVERTICAL, panel_, WxTr("&Rules"));
  rules_box_->SetMinSize(wxSize(-1, FromDIP(100)));
  auto* save = new wxButton(panel_, wxID_SAVE);
  auto* cancel = new wxButton(panel_, wxID_CANCEL);
  save->SetDefault();

  auto* name_row = new wxBoxSizer(wxHORIZONTAL);
  name_row->Add(name_label, wxSizerFlags().CentreVertical());
  name_row->Add(name_, wxSizerFlags().Border(wxLEFT, FromDIP(10)).CentreVertical());
  name_row->AddStretchSpacer();
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(save, wxSizerFlags().Border(wxRIGHT, FromDIP(7)));
  buttons->Add(cancel);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(name_row, wxSizerFlags().Expand().Border(wxLEFT | wxTOP, FromDIP(10)));
  // Only the folders take spare height; the rules box keeps its own height.
  column->Add(folders_, wxSizerFlags(1).Expand().Border(wxLEFT | wxRIGHT | wxTOP, FromDIP(10)));
  column->Add(rules_box_, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxTOP, FromDIP(10)));
  column->Add(buttons, wxSizerFlags().Expand().Border(wxALL, FromDIP(10)));
  panel_->SetSizer(column);
  auto* whole = new wxBoxSizer(wxVERTICAL);
  whole->Add(panel_, wxSizerFlags(1).Expand());
  SetSizer(whole);

  // Cancel needs no handler here, because wxDialog ends with wxID_CANCEL for that id.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Save(); }, wxID_SAVE);
  // The rows' add and remove buttons and the "Add a rule" button share these ids. Their command
  // events rise through the parent windows to the dialog.
  Bind(wxEVT_BUTTON, &BackupSetEditor::OnAdd, this, RulePanel::kAddId);
  Bind(wxEVT_BUTTON, &BackupSetEditor::OnRemove, this, RulePanel::kRemoveId);
  // A changed join alters the gaps between the rows.
  Bind(EVT_AND_OR_CHANGE, [this](wxCommandEvent&) { LayoutRows(); });
  FillRows();
}

void BackupSetEditor::FillRows() {
  Freeze();
  // The rows are rebuilt from set_.rules(); the sizer is created once and then reused.
  for (RulePanel* row : rows_) row->Destroy();
  rows_.clear();
  if (!rows_sizer_) {
    rows_sizer_ = new wxBoxSizer(wxVERTICAL);
    rules_box_->Add(rows_sizer_, wxSizerFlags().Expand().Border(wxALL, FromDIP(5)));
  }
  const std::vector<bool> shows_or = JoinsShowingOr(set_.rules());
  for (size_t i = 0; i < set_.rules().size(); ++i) {
    // A row shows "Or" only where JoinsShowingOr marks it, and the first row never does.
    rows_.push_back(new RulePanel(rules_box_->GetStaticBox(), set_.rules()[i], i > 0 && shows_or[i]));
  }
  ShowAddRulePanel(rows_.empty());
  LayoutRows();
  Thaw();
}

void BackupSetEditor::ShowAddRulePanel(bool show) {
  // The panel is created lazily inside the rules box. Its button carries kAddId, so a click
  // reaches OnAdd, finds no row and adds the first rule.
  if (show && !add_rule_panel_) {
    add_rule_panel_ = new wxPanel(rules_box_->GetStaticBox());
    auto* button = new wxButton(add_rule_panel_, RulePanel::kAddId, "Add a rule");
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(button);
    add_rule_panel_->SetSizer(sizer);
  } else if (!show && add_rule_panel_) {
    // Possibly inside its own button's click: hidden now, gone once the click is handled.
    add_rule_panel_->Hide();
    wxPanel* gone = add_rule_panel_;
    add_rule_panel_ = nullptr;
    CallAfter([gone] { gone->Destroy(); });
  }
}

void BackupSetEditor::LayoutRows() {
  // Clear(false) detaches the rows without destroying them; they are then added back in the order
  // of rows_.
  rows_sizer_->Clear(false);
  for (size_t i = 0; i < rows_.size(); ++i) {
    RulePanel* row = rows_[i];
    if (i == 0 && row->ShowsOr()) row->SetShowsOr(false);  // the first row joins nothing
    row->SetFirst(i == 0, rows_.size() == 1);
    // A 15 DIP gap goes before each "Or" row.
    if (i > 0 && row->ShowsOr()) rows_sizer_->AddSpacer(FromDIP(15));
    rows_sizer_->Add(row, wxSizerFlags().Expand());
  }
  if (add_rule_panel_) rows_sizer_->Add(add_rule_panel_);
  Grow();
}

void BackupSetEditor::Grow() {
  panel_->Layout();
  // As wide as the widest row: a date range's second picker or a short name field must not be
  // cut off at the edge.
  const wxSize best = panel_->GetBestSize();
  // For example, a best size of 700 x 200 against 625 x 250 gives a minimum of 700 x 250.
  const wxSize minimum(std::max(FromDIP(kMinWidth), best.x), std::max(FromDIP(kMinHeight), best.y));
  SetMinClientSize(minimum);
  // Only a window that is too small is resized, and its width never shrinks; e.g. 800 x 240
  // against a minimum of 700 x 250 becomes 800 x 250.
  if (GetClientSize().y < minimum.y || GetClientSize().x < minimum.x) {
    SetClientSize(wxSize(std::max(GetClientSize().x, minimum.x), minimum.y));
  }
  Layout();
}

int BackupSetEditor::RowOf(wxObject* object) const {
  // The event object is the clicked button, and a row is that button's parent. The "Add a rule"
  // button, or any other sender, gives -1.
  auto* window = dynamic_cast<wxWindow*>(object);
  wxWindow* parent = window ? window->GetParent() : nullptr;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i] == parent) return static_cast<int>(i);
  return -1;
}

void BackupSetEditor::AddRuleAfter(int c) {
  Freeze();
  Rule rule;
  bool shows_or = false;
  // The row is stored first so the copy carries its current edits. The copy keeps the row's "Or"
  // only when it is not the first row.
  if (c >= 0 && static_cast<size_t>(c) < rows_.size()) {
    RulePanel* from = rows_[static_cast<size_t>(c)];
    shows_or = c > 0 && from->ShowsOr();
    from->Store();  // a size that cannot be stored keeps the row's last good rule
    rule = from->rule();
  } else {
    // An unknown row adds the default rule at the front, replacing the "Add a rule" panel.
    c = -1;
    ShowAddRulePanel(false);
  }
  auto* row = new RulePanel(rules_box_->GetStaticBox(), rule, shows_or);
  // For example, c 1 among 3 rows inserts at index 2, and c -1 inserts at index 0.
  rows_.insert(rows_.begin() + (c + 1), row);
  LayoutRows();
  Thaw();
}

void BackupSetEditor::RemoveRow(size_t b) {
  if (b >= rows_.size()) return;
  Freeze();
  RulePanel* row = rows_[b];
  rows_.erase(rows_.begin() + static_cast<long>(b));
  // Possibly inside its own "-" click: hidden now, gone once the click is handled.
  row->Hide();
  CallAfter([row] { row->Destroy(); });
  // The new first row joins nothing.
  if (b == 0 && !rows_.empty()) rows_.front()->SetShowsOr(false);
  ShowAddRulePanel(rows_.empty());
  LayoutRows();
  Thaw();
}

void BackupSetEditor::OnAdd(wxCommandEvent& event) { AddRuleAfter(RowOf(event.GetEventObject())); }

void BackupSetEditor::OnRemove(wxCommandEvent& event) {
  const int row = RowOf(event.GetEventObject());
  // A -1 from RowOf is ignored.
  if (row >= 0) RemoveRow(static_cast<size_t>(row));
}

bool BackupSetEditor::Save() {
  const std::string name = Utf8(name_->GetValue());
  switch (CheckSetName(name, other_names_)) {
    case SetNameProblem::kEmpty:
      wxMessageBox(WxTr("Please enter a name for the backup set."), WxTr("Missing Set Name"),
                   wxOK | wxICON_ERROR, this);
      name_->SetFocus();
      return false;
    case SetNameProblem::kDuplicate:
      wxMessageBox(Wx(FormatText(Tr("The name '%s' is already used by another backup set. Please "
                                    "choose a different name."),
                                 name)),
                   "Duplicate Set Name", wxOK, this);
      name_->SetFocus();
      return false;
    case SetNameProblem::kNone: break;
  }
  std::vector<Rule> rules;
  // For example, rows A, B joined by And, C joined by Or and D joined by And give groups 0, 0, 1,
  // 1.
  int32_t group = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    RulePanel* row = rows_[i];
    // A failing row stops the save before set_ is touched; rows stored before it keep their stored
    // rule.
    if (!row->Store()) {
      wxMessageBox(WxTr("Please enter a size in kilobytes, a whole number from 0 to "
                        "9007199254740991."),
                   WxTr("Invalid Size"), wxOK | wxICON_ERROR, this);
      if (row->value_text()) row->value_text()->SetFocus();
      return false;
    }
    if (i > 0 && row->ShowsOr()) ++group;
    Rule rule = row->rule();
    rule.and_group = group;
    rules.push_back(std::move(rule));
  }
  // The name and all the rules are written together, only after every row has stored.
  set_.set_name(name);
  set_.rules() = std::move(rules);
  // When the dialog is shown modeless, as in tests, the return code is set without closing it.
  if (IsModal()) EndModal(wxID_SAVE);
  else SetReturnCode(wxID_SAVE);
  return true;
}

}  // namespace zarn
