/*
 * Builds the toolkit side of personal key entry. ReadKeyOrExplain passes the fields' text to the
 * toolkit-free readers, and it turns each KeyProblem into a message box plus focus on the field at
 * fault. KeyEntryControls creates the radio pair, the key field, the path field and the Browse
 * button. It enables the fields to match the checked radio and reads through ReadKeyOrExplain. The
 * remaining functions show the confirmation, warning and file-chooser dialogs.
 */
#include "brivane_configuration/personal_key_prompts.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "gui/wx_support.h"

namespace zarn {

std::optional<std::u16string> ReadKeyOrExplain(wxWindow* parent, bool typed, wxTextCtrl* key_field,
                                               wxTextCtrl* path_field) {
  // A chosen file's path in the field keeps bytes that are not UTF-8 in the toolkit's form.
  const wxString field = path_field->GetValue();
  // When WindowsPathOfDialog gives nothing, the field's text is used as UTF-8 as it stands.
  const std::string path = WindowsPathOfDialog(field).value_or(Utf8(field));
  // The typed field's text is read as UTF-8; otherwise the resolved path is read.
  const KeyReading reading = typed ? ReadTypedKey(Utf8(key_field->GetValue())) : ReadImportedKey(path);
  // Every refusal shows its box and focuses a field, then falls out of the switch to return
  // nullopt.
  switch (reading.problem) {
    case KeyProblem::kNone: return reading.key;
    case KeyProblem::kEmptyTyped:
      wxMessageBox(WxTr("Please enter some text to use as a key"), WxTr("Missing Key"),
                   wxOK | wxICON_WARNING, parent);
      key_field->SetFocus();
      break;
    case KeyProblem::kNoFile:
      wxMessageBox(WxTr("Please select a file to use as a key"), WxTr("Missing Key"),
                   wxOK | wxICON_WARNING, parent);
      path_field->SetFocus();
      break;
    case KeyProblem::kUnreadableFile:
      wxMessageBox(WxTr("Failed to open the selected key file"), WxTr("Missing Key File"),
                   wxOK | wxICON_ERROR, parent);
      path_field->SetFocus();
      break;
    // A file with no whole code unit gets the same wording as a missing file.
    case KeyProblem::kEmptyFile:
      // An empty key would encipher under no secret at all.
      wxMessageBox(WxTr("Please select a file to use as a key"), WxTr("Missing Key"),
                   wxOK | wxICON_WARNING, parent);
      path_field->SetFocus();
      break;
  }
  return std::nullopt;
}

void KeyEntryControls::Create(wxWindow* parent, wxSizer* sizer, int enter_id, int import_id,
                              int browse_id, std::function<void()> on_radio) {
  // wxRB_GROUP starts a radio group, and "Enter Key" is the one checked at first.
  enter = new wxRadioButton(parent, enter_id, WxTr("Enter Key"), wxDefaultPosition, wxDefaultSize,
                            wxRB_GROUP);
  enter->SetValue(true);
  // A multi-line key field, 60 DIP tall; TypedKeyText later strips its newlines.
  key = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition,
                       wxSize(-1, parent->FromDIP(60)), wxTE_MULTILINE);
  import = new wxRadioButton(parent, import_id, WxTr("Import Key"));
  path = new wxTextCtrl(parent, wxID_ANY);
  browse = new wxButton(parent, browse_id, WxTr("Browse..."));
  const int gap = parent->FromDIP(7);
  sizer->Add(enter, wxSizerFlags().Border(wxLEFT | wxRIGHT, gap));
  sizer->Add(key, wxSizerFlags(1).Expand().Border(wxALL, gap));
  sizer->Add(import, wxSizerFlags().Border(wxLEFT | wxRIGHT, gap));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(path, wxSizerFlags(1).CentreVertical());
  row->Add(browse, wxSizerFlags().Border(wxLEFT, gap));
  sizer->Add(row, wxSizerFlags().Expand().Border(wxALL, gap));
  for (wxRadioButton* radio : {enter, import})
    radio->Bind(wxEVT_RADIOBUTTON, [on_radio](wxCommandEvent&) { on_radio(); });
  // The Browse handler captures the path field so that the chosen file's path is written there.
  browse->Bind(wxEVT_BUTTON, [parent, field = path](wxCommandEvent&) { BrowseForKeyFile(parent, field); });
}

// Example: with enabled true and "Import Key" checked, the key field is disabled while the path
// field and Browse are enabled.
void KeyEntryControls::UpdateEnabled(bool enabled) {
  enter->Enable(enabled);
  import->Enable(enabled);
  const bool typed = enter->GetValue();
  key->Enable(enabled && typed);
  path->Enable(enabled && !typed);
  browse->Enable(enabled && !typed);
}

std::optional<std::u16string> KeyEntryControls::Read(wxWindow* parent) const {
  return ReadKeyOrExplain(parent, enter->GetValue(), key, path);
}

bool ConfirmKeyManagement(wxWindow* parent) {
  // Any answer but Yes, including closing the box, gives false.
  return wxMessageBox(WxTr("I understand that if I ever lose this key, that neither I nor\n"
                           "Zarn will be able to decrypt my data and I will be hosed.\n"),
                      WxTr("Confirm Key Management"), wxYES_NO, parent) == wxYES;
}

void WarnKeyMustBeReentered(wxWindow* parent) {
  wxMessageBox(
      WxTr("You previously set a personal encryption key to use with this account.\n"
           "You must enter the key again in order for this version of Zarn\n"
           "to properly backup your files.\n\n"
           "The key you enter must be the same as the key you entered when\n"
           "you first installed Zarn.  Zarn has no way to verify that the keys\n"
           "are the same.  If the keys are different you will no longer be able\n"
           "to restore your files.  If you do not remember your key, you may want\n"
           "to delete your account and create a new account.\n"),
      WxTr("Set Encryption Key"), wxOK | wxICON_WARNING, parent);
}

void BrowseForKeyFile(wxWindow* parent, wxTextCtrl* path_field) {
  const wxString path = wxFileSelector(WxTr("Choose a file to use as a key"), wxEmptyString,
                                       wxEmptyString, wxEmptyString, "*.*", wxFD_OPEN, parent);
  // A cancelled chooser returns an empty string, so the field keeps its text.
  if (!path.empty()) path_field->SetValue(path);
}

}  // namespace zarn
