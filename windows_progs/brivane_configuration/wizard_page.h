// WizardPage: a page of the set-up wizard: its header (title and subtitle, drawn by the page
// since the toolkit's wizard has none), its content below, and its previous and next page asked
// of the wizard's routing. GUI thread only.
#pragma once

#include <wx/wizard.h>

#include "brivane_configuration/wizard_model.h"

class wxBoxSizer;
class wxRadioButton;

namespace zarn {

class ConfigWizard;

class WizardPage : public wxWizardPage {
 public:
  // Empty title: no header (the login and finish pages). side: the picture beside the page.
  WizardPage(ConfigWizard* wizard, WizardPageId id, const wxString& title, const wxString& subtitle,
             bool side_picture = false);

  WizardPageId page_id() const { return id_; }
  wxWizardPage* GetPrev() const override;
  wxWizardPage* GetNext() const override;

 protected:
  // The sizer the page puts its controls into.
  wxBoxSizer* content() const { return content_; }
  ConfigWizard* wizard() const { return wizard_; }

 private:
  ConfigWizard* wizard_;
  WizardPageId id_;
  wxBoxSizer* content_ = nullptr;
};

// This toolkit always checks one radio of a group: a hidden, checked first radio lets a group
// start with none of its visible radios chosen. Make it just before the group's visible radios,
// which then carry no group flag.
wxRadioButton* NoChoiceRadio(wxWindow* parent);

}  // namespace zarn
