/*
 * Builds the common frame of the wizard pages: an optional bold title, subtitle and rule, then the
 * content sizer each page fills. Back and Next are routed through the wizard's PrevOf and NextOf
 * for the page's id.
 */
#include "brivane_configuration/wizard_page.h"

#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "brivane_configuration/config_wizard.h"
#include "gui/art.h"

namespace zarn {

namespace {
wxBitmap SidePicture(wxWindow* wizard) {
  const wxSize size(82, 157);
  // The picture is requested at its 82x157 design size and drawn at that size scaled for the
  // wizard's DPI.
  return Art(ArtId::kWizardSidebar, size).GetBitmap(wizard->FromDIP(size));
}
}  // namespace

WizardPage::WizardPage(ConfigWizard* wizard, WizardPageId id, const wxString& title,
                       const wxString& subtitle, bool side_picture)
    : wxWizardPage(wizard, side_picture ? SidePicture(wizard) : wxNullBitmap),
      wizard_(wizard),
      id_(id) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  if (!title.empty()) {
    auto* heading = new wxStaticText(this, wxID_ANY, title);
    heading->SetFont(heading->GetFont().Bold());
    column->Add(heading, wxSizerFlags().Border(wxLEFT | wxRIGHT | wxTOP));
    column->Add(new wxStaticText(this, wxID_ANY, subtitle), wxSizerFlags().Border(wxLEFT | wxRIGHT));
    column->Add(new wxStaticLine(this), wxSizerFlags().Expand().Border(wxTOP | wxBOTTOM));
  }
  content_ = new wxBoxSizer(wxVERTICAL);
  // Proportion 1 with Expand gives the content all the height the header leaves.
  column->Add(content_, wxSizerFlags(1).Expand());
  SetSizer(column);
}

wxRadioButton* NoChoiceRadio(wxWindow* parent) {
  auto* radio = new wxRadioButton(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxRB_GROUP);
  radio->SetValue(true);
  radio->Hide();
  return radio;
}

wxWizardPage* WizardPage::GetPrev() const { return wizard_->Page(wizard_->PrevOf(id_)); }
wxWizardPage* WizardPage::GetNext() const { return wizard_->Page(wizard_->NextOf(id_)); }

}  // namespace zarn
