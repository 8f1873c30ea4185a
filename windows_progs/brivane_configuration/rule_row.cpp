/*
 * Builds and drives one rule row. The constructor lays out the join, kind and field combos, a
 * value editor whose controls depend on the field, and the remove and add buttons, then
 * BuildValueEditor fills the editor from the row's copy of the rule. Changes of kind, field and
 * date operator go into that copy at once, so a rebuilt editor starts from the current choices,
 * and Store reads every control back into the copy. built_group_ records which family of value
 * controls exists, so a rebuild within one family keeps what the user typed. Field, date operator
 * and join changes each send EVT_AND_OR_CHANGE up to the editor.
 */
#include "brivane_configuration/rule_row.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "brivane_configuration/rule_row_model.h"
#include "gui/wx_support.h"

namespace zarn {

wxDEFINE_EVENT(EVT_AND_OR_CHANGE, wxCommandEvent);

namespace {

// Shows the translated texts but keeps the table's order, so a selection index maps straight back
// through the model's tables.
wxChoice* MakeChoice(wxWindow* parent, wxWindowID id, const std::vector<std::string>& choices,
                     int selection) {
  wxArrayString texts;
  for (const std::string& c : choices) texts.Add(WxTr(c.c_str()));
  auto* choice = new wxChoice(parent, id, wxDefaultPosition, wxDefaultSize, texts);
  choice->SetSelection(selection);
  return choice;
}

// Rule dates are milliseconds since the epoch, the unit of wxDateTime's wxLongLong constructor; a
// value that makes an invalid date shows as today.
wxDateTime ToWx(int64_t ms) {
  wxDateTime date(static_cast<wxLongLong>(ms));
  return date.IsValid() ? date : wxDateTime::Today();
}

// The inverse of ToWx; an invalid picker value stores 0.
int64_t FromWx(const wxDateTime& date) { return date.IsValid() ? date.GetValue().GetValue() : 0; }

}  // namespace

RulePanel::RulePanel(wxWindow* parent, const Rule& rule, bool shows_or)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER),
      rule_(rule) {
  // Index 1 of JoinChoices is "Or".
  join_ = MakeChoice(this, kJoinId, JoinChoices(), shows_or ? 1 : 0);
  // A zero-sized hidden window that SetFirst widens to the join combo's width, so the first row's
  // kind combo lines up with the rows below.
  join_placeholder_ = new wxWindow(this, wxID_ANY, wxDefaultPosition, wxSize(0, 0));
  join_placeholder_->Hide();
  kind_ = MakeChoice(this, kKindId, KindChoices(), rule_.include ? 0 : 1);
  // The field combo's index is the rule type itself; a type outside 0 to RULE_FOLDER_NAME shows as
  // index 0, file type.
  field_ = MakeChoice(this, kFieldId, FieldChoices(),
                      rule_.type >= 0 && rule_.type <= RULE_FOLDER_NAME ? rule_.type : 0);
  value_sizer_ = new wxBoxSizer(wxHORIZONTAL);
  const wxSize button_size(FromDIP(25), -1);
  remove_ = new wxButton(this, kRemoveId, "-", wxDefaultPosition, button_size, wxBU_EXACTFIT);
  add_ = new wxButton(this, kAddId, "+", wxDefaultPosition, button_size, wxBU_EXACTFIT);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(join_, wxSizerFlags().Border(wxRIGHT, FromDIP(5)).CentreVertical());
  row->Add(join_placeholder_, wxSizerFlags().Border(wxRIGHT, FromDIP(5)));
  row->Add(kind_, wxSizerFlags().Border(wxRIGHT, FromDIP(10)).CentreVertical());
  row->Add(field_, wxSizerFlags().Border(wxRIGHT, FromDIP(5)).CentreVertical());
  // Proportion 1 gives the value editor the row's spare width and pushes the buttons to the right
  // end.
  row->Add(value_sizer_, wxSizerFlags(1).Border(wxRIGHT, FromDIP(10)).CentreVertical());
  row->Add(remove_, wxSizerFlags().CentreVertical());
  row->Add(add_, wxSizerFlags().CentreVertical());
  SetSizer(row);
  kind_->Bind(wxEVT_CHOICE, &RulePanel::OnKind, this);
  field_->Bind(wxEVT_CHOICE, &RulePanel::OnField, this);
  join_->Bind(wxEVT_CHOICE, &RulePanel::OnJoin, this);
  // Comes last because the value controls go into value_sizer_, which must already sit in the row.
  BuildValueEditor();
}

bool RulePanel::ShowsOr() const { return join_->GetSelection() == 1; }

void RulePanel::SetShowsOr(bool shows_or) { join_->SetSelection(shows_or ? 1 : 0); }

void RulePanel::SetFirst(bool first, bool only) {
  join_->Show(!first);
  join_placeholder_->Show(first && !only);
  // Height 1 so the placeholder takes width only. With three rows the first gets SetFirst(true,
  // false) and shows the placeholder; a lone row gets SetFirst(true, true) and shows neither.
  if (first && !only) join_placeholder_->SetMinSize(wxSize(join_->GetBestSize().x, 1));
  Layout();
}

void RulePanel::DestroyValueControls() {
  // Clear(false) only detaches the items; the windows are destroyed below and each pointer reset,
  // so Store and the keep helper can tell by null which controls exist.
  value_sizer_->Clear(false);
  auto destroy = [](auto*& control) {
    if (control) control->Destroy();
    control = nullptr;
  };
  destroy(value_text_);
  destroy(value_operator_);
  destroy(kb_label_);
  destroy(first_date_);
  destroy(second_date_);
  destroy(scope_);
}

// Unknown types fall into group 0 with file type, matching the default case of BuildValueEditor.
int RulePanel::ValueGroup(int32_t type) {
  switch (type) {
    case RULE_SIZE: return 1;
    case RULE_MODIFIED:
    case RULE_CREATED: return 2;
    case RULE_FILE_NAME:
    case RULE_FOLDER_NAME: return 3;
    default: return 0;
  }
}

void RulePanel::BuildValueEditor() {
  // Every path out must Thaw; the early return below does so itself.
  Freeze();
  const wxSizerFlags right = wxSizerFlags().Border(wxRIGHT, FromDIP(5)).CentreVertical();
  const int group = ValueGroup(rule_.type);
  if (group == built_group_) {
    // Within a group only one control comes or goes, and what the user typed stays: the second
    // date picker with the date operator (whose combo, being handled, stays too), the scope
    // combo between file and folder names.
    // The control is added at the end of the value editor, or taken away.
    auto keep = [&](auto*& control, bool wanted, auto make) {
      // Example: file name to folder name stays in group 3, scope_ is null and wanted, so a scope
      // combo is appended after the names text; going back detaches and destroys it while the
      // typed names remain.
      if (wanted == (control != nullptr)) return;
      if (control) {
        value_sizer_->Detach(control);
        control->Destroy();
        control = nullptr;
      } else {
        control = make();
        value_sizer_->Add(control, right);
      }
    };
    if (group == 3) {
      keep(scope_, rule_.type == RULE_FOLDER_NAME, [this] {
        return MakeChoice(this, wxID_ANY, ScopeChoices(), (rule_.op & RULE_FOLDER_SCOPE_ALL) != 0 ? 1 : 0);
      });
    }
    if (group == 2) {
      // Example: "after" to "between" sets OP_BETWEEN first, so a picker showing rule_.end_date is
      // appended after the first picker; back to "after" removes it.
      keep(second_date_, rule_.op == OP_BETWEEN, [this] {
        return new wxDatePickerCtrl(this, wxID_ANY, ToWx(rule_.end_date), wxDefaultPosition, wxDefaultSize,
                                    wxDP_DROPDOWN | wxDP_SHOWCENTURY, wxDefaultValidator, "datectrl");
      });
    }
    Layout();
    Thaw();
    return;
  }
  // A new group, or the first build (built_group_ starts at -1, matching none): everything is
  // rebuilt from rule_.
  DestroyValueControls();
  built_group_ = group;
  switch (rule_.type) {
    case RULE_SIZE: {
      value_operator_ = MakeChoice(this, wxID_ANY, SizeOperatorChoices(), SizeOperatorIndex(rule_.op));
      // The bytes show as kilobytes rounded up, e.g. 1025 bytes shows "2".
      value_text_ = new wxTextCtrl(this, wxID_ANY, Wx(SizeText(rule_.size)), wxDefaultPosition,
                                   wxSize(FromDIP(60), -1));
      kb_label_ = new wxStaticText(this, wxID_ANY, WxTr("KB"));
      value_sizer_->Add(value_operator_, right);
      value_sizer_->Add(value_text_, right);
      value_sizer_->Add(kb_label_, right);
      break;
    }
    case RULE_MODIFIED:
    case RULE_CREATED: {
      // Only this combo gets an id and handler, since changing it adds or removes the second
      // picker.
      value_operator_ =
          MakeChoice(this, kDateOperatorId, DateOperatorChoices(), DateOperatorIndex(rule_.op));
      value_operator_->Bind(wxEVT_CHOICE, &RulePanel::OnDateOperator, this);
      // The stored dates, not today's: opening and saving the editor keeps the rule as it was.
      first_date_ = new wxDatePickerCtrl(this, wxID_ANY, ToWx(rule_.start_date), wxDefaultPosition,
                                         wxDefaultSize, wxDP_DROPDOWN | wxDP_SHOWCENTURY,
                                         wxDefaultValidator, "datectrl");
      value_sizer_->Add(value_operator_, right);
      value_sizer_->Add(first_date_, right);
      if (rule_.op == OP_BETWEEN) {
        second_date_ = new wxDatePickerCtrl(this, wxID_ANY, ToWx(rule_.end_date), wxDefaultPosition,
                                            wxDefaultSize, wxDP_DROPDOWN | wxDP_SHOWCENTURY,
                                            wxDefaultValidator, "datectrl");
        value_sizer_->Add(second_date_, right);
      }
      break;
    }
    case RULE_FILE_NAME:
    case RULE_FOLDER_NAME: {
      value_operator_ = MakeChoice(this, wxID_ANY, NameOperatorChoices(), NameOperatorIndex(rule_.op));
      // NamesText quotes names containing blanks, so ParseNames gives them back whole at Store.
      value_text_ = new wxTextCtrl(this, wxID_ANY, Wx(NamesText(rule_.type, rule_.names)));
      value_text_->SetToolTip(WxTr("Type in one or more file names separated by spaces."));
      value_sizer_->Add(value_operator_, right);
      value_sizer_->Add(value_text_, wxSizerFlags(1).Expand().Border(wxRIGHT, FromDIP(5)));
      if (rule_.type == RULE_FOLDER_NAME) {
        scope_ = MakeChoice(this, wxID_ANY, ScopeChoices(),
                            (rule_.op & RULE_FOLDER_SCOPE_ALL) != 0 ? 1 : 0);
        value_sizer_->Add(scope_, right);
      }
      break;
    }
    default: {
      // Reached by file type and any unknown type; both format as extensions.
      value_text_ = new wxTextCtrl(this, wxID_ANY, Wx(NamesText(RULE_FILE_TYPE, rule_.names)));
      value_text_->SetToolTip(WxTr("Type in one or more file extensions separated by spaces."));
      value_sizer_->Add(value_text_, wxSizerFlags(1).Expand().Border(wxRIGHT, FromDIP(5)));
      break;
    }
  }
  Layout();
  Thaw();
}

bool RulePanel::Store() {
  // Works on a copy, so a false return leaves rule_ as it was.
  Rule rule = rule_;
  rule.include = kind_->GetSelection() == 0;
  // No selection stores file type.
  rule.type = field_->GetSelection() < 0 ? RULE_FILE_TYPE : field_->GetSelection();
  switch (rule.type) {
    case RULE_FILE_TYPE:
      rule.names = ParseExtensions(value_text_ ? Utf8(value_text_->GetValue()) : std::string());
      break;
    case RULE_SIZE: {
      // "abc" stores size 0; "-5" or an overflowing number returns false.
      std::optional<int64_t> size = ParseSizeKilobytes(Utf8(value_text_->GetValue()));
      if (!size) return false;
      rule.op = SizeOperatorOf(value_operator_->GetSelection());
      rule.size = *size;
      break;
    }
    case RULE_MODIFIED:
    case RULE_CREATED:
      rule.op = DateOperatorOf(value_operator_->GetSelection());
      rule.start_date = FromWx(first_date_->GetValue());
      // The end date is written only while the "between" picker exists; otherwise the stored one
      // stays.
      if (second_date_) rule.end_date = FromWx(second_date_->GetValue());
      break;
    default:
      rule.names = ParseNames(Utf8(value_text_->GetValue()));
      // Scope index 1, "Files and folders", adds RULE_FOLDER_SCOPE_ALL to the operator.
      rule.op = NameOperatorOf(value_operator_->GetSelection(),
                               scope_ && scope_->GetSelection() == 1);
      break;
  }
  rule_ = std::move(rule);
  return true;
}

// Stored at once so a later rebuild of the value editor does not lose it.
void RulePanel::OnKind(wxCommandEvent&) { rule_.include = kind_->GetSelection() == 0; }

void RulePanel::OnField(wxCommandEvent&) {
  const int type = field_->GetSelection();
  // No selection or the same type leaves the editor alone.
  if (type == rule_.type || type < 0) return;
  rule_.type = type;
  BuildValueEditor();
  // The parent lays out too, since the new controls can change the row's width.
  GetParent()->Layout();
  wxCommandEvent event(EVT_AND_OR_CHANGE, GetId());  // the editor grows to the new row
  event.SetEventObject(this);
  ProcessWindowEvent(event);
}

void RulePanel::OnDateOperator(wxCommandEvent&) {
  // Keep the first picker's date when the second one comes or goes.
  if (first_date_) rule_.start_date = FromWx(first_date_->GetValue());
  if (second_date_) rule_.end_date = FromWx(second_date_->GetValue());
  // The operator must be set before the rebuild, which decides from OP_BETWEEN whether the second
  // picker stays.
  rule_.op = DateOperatorOf(value_operator_->GetSelection());
  BuildValueEditor();
  wxCommandEvent event(EVT_AND_OR_CHANGE, GetId());
  event.SetEventObject(this);
  ProcessWindowEvent(event);
}

// The row keeps no group number; the join lives only in the combo, read through ShowsOr.
void RulePanel::OnJoin(wxCommandEvent&) {
  wxCommandEvent event(EVT_AND_OR_CHANGE, GetId());
  event.SetEventObject(this);
  ProcessWindowEvent(event);
}

}  // namespace zarn
