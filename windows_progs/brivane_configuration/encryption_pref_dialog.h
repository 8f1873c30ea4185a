// EncryptionPrefDialog: the encryption choice of a configured program, opened by the splash when
// the decision is still open (first-choice form) or the personal key must be entered again
// (key-re-entry form, which opens on the personal key the server reports and first says why).
// OK stores the choice (and writes the key file for a personal key); Cancel stores nothing.
// GUI thread only.
#pragma once

#include <wx/dialog.h>

#include "brivane_configuration/personal_key_prompts.h"

class wxRadioButton;
class wxStaticBox;
class wxStaticText;
class wxTextCtrl;

namespace zarn {

class EncryptionPrefDialog : public wxDialog {
 public:
  static constexpr int kBuiltInId = 100;
  static constexpr int kPersonalId = 101;
  static constexpr int kEnterKeyId = 102;
  static constexpr int kImportKeyId = 103;
  static constexpr int kBrowseId = 104;

  EncryptionPrefDialog(wxWindow* parent, wxWindowID id, bool reenter_key);

  wxRadioButton* built_in() const { return built_in_; }
  wxRadioButton* personal() const { return personal_; }
  wxRadioButton* enter_key() const { return entry_.enter; }
  wxRadioButton* import_key() const { return entry_.import; }
  wxTextCtrl* key_field() const { return entry_.key; }
  wxTextCtrl* path_field() const { return entry_.path; }

 private:
  void UpdateEnabled();
  void OnOk(wxCommandEvent& event);

  wxRadioButton* built_in_ = nullptr;
  wxRadioButton* personal_ = nullptr;
  wxStaticBox* box_ = nullptr;
  wxStaticText* box_text_ = nullptr;
  KeyEntryControls entry_;
};

}  // namespace zarn
