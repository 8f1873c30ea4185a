// RulePanel: one rule of the set editor as a row of controls: how it joins the row above ("And",
// "Or"), include or exclude, the field it tests, the value editor of that field, and the "-" and
// "+" buttons (ids kRemoveId and kAddId, whose clicks go up to the editor). The row keeps its own
// copy of the rule; the editor collects the copies at Save. A change of the join processes
// EVT_AND_OR_CHANGE (a command event with the row's id) up to the editor. GUI thread only.
#pragma once

#include <wx/panel.h>

#include "core/rule.h"

class wxChoice;
class wxDatePickerCtrl;
class wxStaticText;
class wxTextCtrl;
class wxButton;
class wxBoxSizer;

namespace zarn {

wxDECLARE_EVENT(EVT_AND_OR_CHANGE, wxCommandEvent);

class RulePanel : public wxPanel {
 public:
  static constexpr int kAddId = 100;
  static constexpr int kRemoveId = 101;
  static constexpr int kJoinId = 102;
  static constexpr int kKindId = 103;
  static constexpr int kFieldId = 104;
  static constexpr int kDateOperatorId = 105;

  RulePanel(wxWindow* parent, const Rule& rule, bool shows_or);

  // Writes the controls into the row's rule; false (nothing written) when the size field holds
  // a negative number or one too large to store.
  bool Store();
  const Rule& rule() const { return rule_; }
  // Rebuilds the value editor for the rule's field.
  void BuildValueEditor();

  bool ShowsOr() const;
  void SetShowsOr(bool shows_or);
  // The first row hides its join; a placeholder keeps the place of the combo when other rows
  // follow (and none when it is the only row).
  void SetFirst(bool first, bool only);

  // The controls, for the editor and tests (null when the field does not use them).
  wxChoice* join() const { return join_; }
  wxChoice* kind() const { return kind_; }
  wxChoice* field() const { return field_; }
  wxTextCtrl* value_text() const { return value_text_; }
  wxChoice* value_operator() const { return value_operator_; }
  wxDatePickerCtrl* first_date() const { return first_date_; }
  wxDatePickerCtrl* second_date() const { return second_date_; }
  wxChoice* scope() const { return scope_; }
  wxButton* add_button() const { return add_; }
  wxButton* remove_button() const { return remove_; }

 private:
  // Fields that share their value controls: 0 file type, 1 size, 2 dates, 3 file and folder
  // names (the folder name's scope combo besides).
  static int ValueGroup(int32_t type);
  void DestroyValueControls();
  void OnKind(wxCommandEvent& event);
  void OnField(wxCommandEvent& event);
  void OnDateOperator(wxCommandEvent& event);
  void OnJoin(wxCommandEvent& event);

  Rule rule_;
  wxChoice* join_ = nullptr;
  wxWindow* join_placeholder_ = nullptr;
  wxChoice* kind_ = nullptr;
  wxChoice* field_ = nullptr;
  wxBoxSizer* value_sizer_ = nullptr;
  int built_group_ = -1;
  wxTextCtrl* value_text_ = nullptr;
  wxChoice* value_operator_ = nullptr;
  wxStaticText* kb_label_ = nullptr;
  wxDatePickerCtrl* first_date_ = nullptr;
  wxDatePickerCtrl* second_date_ = nullptr;
  wxChoice* scope_ = nullptr;
  wxButton* remove_ = nullptr;
  wxButton* add_ = nullptr;
};

}  // namespace zarn
