/*
 * Builds the two encryption pages of the set-up wizard. EncryptionChoicePage notes, when left
 * forward, that a choice was made, and Save writes an encryption type only then. PersonalKeyPage
 * asks once for confirmation of key management, reads the key from its entry on each forward step
 * away from it, and writes it as the user key file when Store is called. The key's buffer is wiped
 * with OPENSSL_cleanse before it is replaced and on destruction.
 */
#include "brivane_configuration/encryption_pages.h"

#include <openssl/crypto.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "brivane_configuration/personal_key_prompts.h"
#include "core/data_keys.h"
#include "core/parameters.h"
#include "gui/wx_support.h"

namespace zarn {

EncryptionChoicePage::EncryptionChoicePage(ConfigWizard* wizard)
    : WizardPage(wizard, WizardPageId::kEncryptionChoice, WxTr("Encryption Settings"),
                 WxTr("How should Zarn encrypt your data?")) {
  auto* text = new wxStaticText(
      this, wxID_ANY,
      WxTr("Zarn Remote Backup always encrypts your data with a 448-bit encryption key.  Should "
           "Zarn uses it's own key, or would you like to provide your own private key?"));
  text->Wrap(FromDIP(350));
  NoChoiceRadio(this);
  built_in_ = new wxRadioButton(this, wxID_ANY, WxTr("Encrypt my data with Zarn's own 448-bit key."));
  personal_ = new wxRadioButton(this, wxID_ANY, WxTr("I'd rather manage my own private symmetric key."));
  auto* radios = new wxBoxSizer(wxVERTICAL);
  radios->Add(built_in_, wxSizerFlags().Border(wxALL, FromDIP(7)));
  radios->Add(personal_, wxSizerFlags().Border(wxALL, FromDIP(7)));
  wxBoxSizer* c = content();
  c->AddStretchSpacer();
  c->Add(text, wxSizerFlags().Centre());
  c->AddStretchSpacer();
  c->Add(radios, wxSizerFlags().Centre());
  c->AddStretchSpacer(2);
  Bind(wxEVT_WIZARD_PAGE_CHANGING, [this](wxWizardEvent& event) {
    // decided_ is set only on a forward step away from this page; Skip lets the change go on and
    // the wizard's own handlers see it.
    if (event.GetDirection() && event.GetPage() == this) decided_ = true;
    event.Skip();
  });
}

bool EncryptionChoicePage::IsPersonalKey() const { return personal_->GetValue(); }

bool EncryptionChoicePage::Save(bool personal_key_accepted) {
  // An undecided page writes nothing and counts as saved; a personal key not yet accepted also
  // returns true without writing.
  if (!decided_) return true;
  if (!IsPersonalKey()) return SetEncryptionType(0);
  if (personal_key_accepted) return SetEncryptionType(1);
  return true;
}

PersonalKeyPage::PersonalKeyPage(ConfigWizard* wizard)
    : WizardPage(wizard, WizardPageId::kPersonalKey, WxTr("Self Encryption Key"),
                 WxTr("Please provide the key you wish to use to encrypt your data.")) {
  auto* text = new wxStaticText(
      this, wxID_ANY,
      WxTr("You can enter any text you like here, or choose to import a file.  The text will be "
           "used to generate a 448-bit key for use with Zarn. Be careful - we do NOT store or "
           "have access to this key, so if you ever lose or forget what you enter here, you will "
           "not be able to restore your data.  Remember, spaces, capitalization, and newlines all "
           "contribute to the key, so you need to remember it EXACTLY."));
  text->Wrap(FromDIP(450));
  content()->Add(text, wxSizerFlags().Border(wxALL, FromDIP(7)));
  // The entry's change callback refreshes which controls are enabled, and the call after it sets
  // their first state.
  entry_.Create(this, content(), kEnterKeyId, kImportKeyId, kBrowseId, [this] { entry_.UpdateEnabled(); });
  entry_.UpdateEnabled();
  Bind(wxEVT_WIZARD_PAGE_CHANGING, &PersonalKeyPage::OnChanging, this);
}

PersonalKeyPage::~PersonalKeyPage() { OPENSSL_cleanse(key_.data(), key_.size() * sizeof(char16_t)); }

void PersonalKeyPage::OnChanging(wxWizardEvent& event) {
  // A vetoed change must count as handled (not skipped), or the wizard does not see the veto.
  if (event.GetPage() != this || !event.GetDirection()) {
    event.Skip();
    return;
  }
  // The confirmation is asked once; after it was accepted, later forward steps only read the key
  // again.
  if (!confirmed_) {
    if (!ConfirmKeyManagement(this)) {
      event.Veto();
      return;
    }
    confirmed_ = true;
  }
  std::optional<std::u16string> key = entry_.Read(this);
  if (!key) {
    event.Veto();
    return;
  }
  // The old key is wiped first, since the assignment alone could release its buffer uncleared.
  OPENSSL_cleanse(key_.data(), key_.size() * sizeof(char16_t));
  key_ = std::move(*key);
  event.Skip();
}

bool PersonalKeyPage::Store() {
  // An empty key, as when the page was never left forward, writes no file and counts as stored.
  if (key_.empty()) return true;
  return WriteUserKeyFile(key_);
}

}  // namespace zarn
