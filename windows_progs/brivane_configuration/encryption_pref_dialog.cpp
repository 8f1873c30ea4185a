/*
 * Builds the encryption choice dialog and stores the user's choice. Two radio buttons choose
 * between the built-in key and a personal key. A boxed group of key-entry controls, held in
 * KeyEntryControls, is enabled only while the personal choice is on, and UpdateEnabled keeps that
 * box in step with the radios. OnOk checks the key, writes the key file and stores the encryption
 * type before closing. Any failure on that path leaves the dialog open without storing the
 * encryption type.
 */
#include "brivane_configuration/encryption_pref_dialog.h"

#include <openssl/crypto.h>
#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "brivane_configuration/personal_key_prompts.h"
#include "core/data_keys.h"
#include "core/parameters.h"
#include "gui/art.h"
#include "gui/wx_support.h"

namespace zarn {

EncryptionPrefDialog::EncryptionPrefDialog(wxWindow* parent, wxWindowID id, bool reenter_key)
    : wxDialog(parent, id, WxTr("Zarn Encryption Preference"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  auto* text = new wxStaticText(
      this, wxID_ANY,
      WxTr("Congratulations on your Zarn install!  Before you can start backing up files you'll "
           "need to choose how you want to protect them.  Don't worry, you'll only have to do "
           "this once."));
  text->Wrap(FromDIP(450));
  built_in_ = new wxRadioButton(this, kBuiltInId, WxTr("Encrypt my data with Zarn's own 448-bit key."),
                                wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  personal_ = new wxRadioButton(this, kPersonalId, WxTr("I'd rather manage my own private symmetric key."));
  // The built-in key is the starting choice, and wxRB_GROUP on it makes the two buttons one
  // exclusive group.
  built_in_->SetValue(true);
  auto* box_sizer = new wxStaticBoxSizer(wxVERTICAL, this, WxTr("My Key"));
  box_ = box_sizer->GetStaticBox();
  box_text_ = new wxStaticText(
      box_, wxID_ANY,
      WxTr("You can enter any text you like here, or choose to import a file.  The text will be "
           "used to generate a 448-bit key for use with Zarn. Be careful - if you ever lose the "
           "key you enter here, you will not be able to restore your data."));
  box_text_->Wrap(FromDIP(450));
  box_sizer->Add(box_text_, wxSizerFlags().Border());
  // The entry controls are created inside the static box and get UpdateEnabled as their change
  // callback, so their fields follow the same enable rule as the outer choice.
  entry_.Create(box_, box_sizer, kEnterKeyId, kImportKeyId, kBrowseId, [this] { UpdateEnabled(); });

  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(text, wxSizerFlags().Border(wxBOTTOM, FromDIP(14)));
  column->Add(built_in_);
  column->Add(personal_, wxSizerFlags().Border(wxTOP, FromDIP(5)));
  column->AddSpacer(FromDIP(10));
  column->Add(box_sizer, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, FromDIP(12)));
  column->AddSpacer(FromDIP(7));
  column->Add(CreateSeparatedButtonSizer(wxOK | wxCANCEL), wxSizerFlags().Expand());
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(column, wxSizerFlags(1).Expand().Border(wxALL, FromDIP(7)));
  SetSizerAndFit(outer);
  Centre();

  for (wxRadioButton* radio : {built_in_, personal_})
    radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { UpdateEnabled(); });
  // Only OK is bound, and the handler does not skip the event, so the dialog closes on OK only
  // when OnOk calls EndModal; Cancel keeps wxDialog's default ending.
  Bind(wxEVT_BUTTON, &EncryptionPrefDialog::OnOk, this, wxID_OK);

  // The key must be typed again because the account uses a personal key: open on that choice.
  if (reenter_key) personal_->SetValue(true);
  // A programmatic SetValue sends no radio event, so the enable state is set explicitly here:
  // enabled in the re-entry form, disabled in the first-choice form.
  UpdateEnabled();
  if (reenter_key) WarnKeyMustBeReentered(parent);
}

void EncryptionPrefDialog::UpdateEnabled() {
  const bool mine = personal_->GetValue();
  box_->Enable(mine);
  box_text_->Enable(mine);
  entry_.UpdateEnabled(mine);
}

// For a personal key, three steps can stop the close: declining the key-management confirmation,
// Read giving no key, or the key file failing to be written. Type 1 is stored only after the file
// was written.
void EncryptionPrefDialog::OnOk(wxCommandEvent&) {
  if (personal_->GetValue()) {
    if (!ConfirmKeyManagement(this)) return;
    std::optional<std::u16string> key = entry_.Read(this);
    if (!key) return;
    const bool written = WriteUserKeyFile(*key);
    // The key copy is wiped before the outcome is checked, so both paths leave it cleared; the
    // size is in bytes, so a 56-unit key clears 112 bytes.
    OPENSSL_cleanse(key->data(), key->size() * sizeof(char16_t));
    if (!written) {
      wxMessageBox(WxTr("Failed to save the key file"), WxTr("Missing Key File"), wxOK | wxICON_ERROR, this);
      return;
    }
    SetEncryptionType(1);
  } else {
    SetEncryptionType(0);
  }
  // Reached only after an encryption type was stored.
  EndModal(wxID_OK);
}

}  // namespace zarn
