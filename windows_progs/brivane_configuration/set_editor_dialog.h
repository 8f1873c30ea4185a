// BackupSetEditor: the modal dialog in which the user names a backup set, picks its folders and
// edits its include and exclude rules, one RulePanel row each, joined with "And" and "Or". It
// works on the caller's working copy of the set and ends with wxID_SAVE after a successful Save
// (the name, the rules with their and-groups written into the copy) or wxID_CANCEL. A name that
// is empty or another set's, and a size that cannot be stored, keep it open. GUI thread only.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/panel.h>

class wxBoxSizer;
class wxStaticBoxSizer;
class wxTextCtrl;

namespace zarn {

class BackupSet;
class FileSystemPanel;
class RulePanel;

class BackupSetEditor : public wxDialog {
 public:
  BackupSetEditor(wxWindow* parent, BackupSet& set, std::vector<std::string> other_names);

  // What the buttons do, for tests: a rule after row c (a copy of it; -1 with no rows: the
  // default rule), the removal of row b, and Save (true when the dialog ended with wxID_SAVE).
  void AddRuleAfter(int c);
  void RemoveRow(size_t b);
  bool Save();

  size_t row_count() const { return rows_.size(); }
  RulePanel* row(size_t n) const { return rows_[n]; }
  wxTextCtrl* name_field() const { return name_; }
  wxWindow* add_rule_panel() const { return add_rule_panel_; }
  // The set's folders as the editor shows them.
  FileSystemPanel* folders() const { return folders_; }

 private:
  void FillRows();
  // The rows in order, each "Or" row after a 15 x 15 gap; the first row's join hidden.
  void LayoutRows();
  void Grow();
  void ShowAddRulePanel(bool show);
  int RowOf(wxObject* object) const;
  void OnAdd(wxCommandEvent& event);
  void OnRemove(wxCommandEvent& event);

  BackupSet& set_;
  std::vector<std::string> other_names_;
  wxPanel* panel_ = nullptr;
  wxTextCtrl* name_ = nullptr;
  FileSystemPanel* folders_ = nullptr;
  wxStaticBoxSizer* rules_box_ = nullptr;
  wxBoxSizer* rows_sizer_ = nullptr;
  std::vector<RulePanel*> rows_;
  wxPanel* add_rule_panel_ = nullptr;
};

}  // namespace zarn
