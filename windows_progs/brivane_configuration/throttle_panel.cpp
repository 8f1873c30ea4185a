/*
 * Shows ThrottleControls in wxWidgets controls. Load takes a stored text, runs it through
 * LoadThrottle, sets each widget and keeps the text in stored_. Controls reads the widgets back
 * into a ThrottleControls for BuildThrottle. controls_enabled_ caches whether the parameter
 * controls are enabled; the time controls further require the hours radio. The check box, slider
 * and radio handlers keep the label and the enabled states in step.
 */
#include "brivane_configuration/throttle_panel.h"

#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "brivane_configuration/time_of_day_ctrl.h"
#include "core/translation.h"
#include "gui/wx_support.h"

namespace zarn {
namespace {

// A time control shows 86400 (the end of the day) as midnight.
TimeOfDay TimeOfSeconds(int seconds) {
  // Wraps any value into 0 to 86399, negatives included, so an end of 86400 shows as 00:00.
  seconds = ((seconds % 86400) + 86400) % 86400;
  // For example, 79200 seconds gives 22:00:00.
  return TimeOfDay{seconds / 3600, seconds / 60 % 60, seconds % 60};
}

}  // namespace

ThrottlePanel::ThrottlePanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE) {
  // Three states, so that a text the controls cannot show can appear as undetermined.
  check_ = new wxCheckBox(this, wxID_ANY, WxTr("Enable Bandwidth &Throttle"), wxDefaultPosition,
                          wxDefaultSize, wxCHK_3STATE);
  auto* note = new wxStaticText(this, wxID_ANY, "(Limit how much of your Internet connection Zarn uses)");
  auto* box_sizer = new wxStaticBoxSizer(wxVERTICAL, this, WxTr("Throttling Parameters"));
  // The parameter controls are children of the static box, so disabling the box also greys them.
  box_ = box_sizer->GetStaticBox();
  // The range ends at 8; position 9, no limit, is never reachable on the slider.
  slider_ = new wxSlider(box_, wxID_ANY, 0, 0, kThrottleTopPosition, wxDefaultPosition, wxDefaultSize,
                         wxSL_HORIZONTAL | wxSL_AUTOTICKS);
  slider_label_ = new wxStaticText(box_, wxID_ANY, WxTr("Don't Backup"));
  always_ = new wxRadioButton(box_, wxID_ANY, WxTr("Al&ways Throttle"), wxDefaultPosition,
                              wxDefaultSize, wxRB_GROUP);
  hours_ = new wxRadioButton(box_, wxID_ANY, WxTr("Throttle Between These &Hours:"));
  // With wxRB_GROUP on the first button the two radios are exclusive; "always" starts selected.
  always_->SetValue(true);
  from_label_ = new wxStaticText(box_, wxID_ANY, WxTr("From"));
  start_ = new TimeOfDayCtrl(box_, wxID_ANY);
  to_label_ = new wxStaticText(box_, wxID_ANY, WxTr("to"));
  end_ = new TimeOfDayCtrl(box_, wxID_ANY);

  const int gap = FromDIP(5);
  auto* times = new wxBoxSizer(wxHORIZONTAL);
  times->Add(from_label_, wxSizerFlags().CenterVertical());
  times->Add(start_, wxSizerFlags().CenterVertical().Border(wxLEFT, gap));
  times->Add(to_label_, wxSizerFlags().CenterVertical().Border(wxLEFT, gap));
  times->Add(end_, wxSizerFlags().CenterVertical().Border(wxLEFT, gap));
  box_sizer->Add(slider_, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxTOP, gap));
  box_sizer->Add(slider_label_, wxSizerFlags().Border(wxLEFT | wxRIGHT, gap));
  box_sizer->AddSpacer(FromDIP(3));
  box_sizer->Add(always_, wxSizerFlags().Border(wxLEFT | wxRIGHT | wxTOP, gap));
  box_sizer->Add(hours_, wxSizerFlags().Border(wxLEFT | wxRIGHT | wxTOP, gap));
  box_sizer->Add(times, wxSizerFlags().Border(wxALL, gap));

  const int indent = FromDIP(17);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(check_);
  column->Add(note, wxSizerFlags().Border(wxLEFT, indent));
  column->Add(box_sizer, wxSizerFlags().Expand().Border(wxLEFT | wxTOP, indent));
  // Sizes the panel to fit its contents.
  SetSizerAndFit(column);

  check_->Bind(wxEVT_CHECKBOX, &ThrottlePanel::OnCheckBox, this);
  slider_->Bind(wxEVT_SLIDER, &ThrottlePanel::OnSlider, this);
  always_->Bind(wxEVT_RADIOBUTTON, &ThrottlePanel::OnRadio, this);
  hours_->Bind(wxEVT_RADIOBUTTON, &ThrottlePanel::OnRadio, this);
}

void ThrottlePanel::Load(const std::string& stored) {
  stored_ = stored;
  const ThrottleControls c = LoadThrottle(stored);
  switch (c.check) {
    case ThrottleCheck::kUnchecked: check_->Set3StateValue(wxCHK_UNCHECKED); break;
    case ThrottleCheck::kChecked: check_->Set3StateValue(wxCHK_CHECKED); break;
    case ThrottleCheck::kUndetermined: check_->Set3StateValue(wxCHK_UNDETERMINED); break;
  }
  slider_->SetValue(c.position);
  ShowSliderLabel();
  (c.hours ? hours_ : always_)->SetValue(true);
  // The times are set even in always mode, where they are 0 and show as 00:00.
  start_->SetTime(TimeOfSeconds(c.start_seconds));
  end_->SetTime(TimeOfSeconds(c.end_seconds));
  // Runs after the radio is set, so EnableTimes sees the loaded mode.
  EnableControls(c.controls_enabled);
}

ThrottleControls ThrottlePanel::Controls() const {
  ThrottleControls c;
  switch (check_->Get3StateValue()) {
    case wxCHK_UNCHECKED: c.check = ThrottleCheck::kUnchecked; break;
    case wxCHK_CHECKED: c.check = ThrottleCheck::kChecked; break;
    default: c.check = ThrottleCheck::kUndetermined; break;
  }
  // Taken from the cached flag rather than from the widgets.
  c.controls_enabled = controls_enabled_;
  c.position = slider_->GetValue();
  c.hours = hours_->GetValue();
  c.start_seconds = start_->GetTime().SecondsSinceMidnight();
  // A midnight end reads as 0 here, which BuildThrottle treats as 86400.
  c.end_seconds = end_->GetTime().SecondsSinceMidnight();
  return c;
}

void ThrottlePanel::EnableControls(bool enable) {
  controls_enabled_ = enable;
  for (wxWindow* w : std::initializer_list<wxWindow*>{box_, slider_, slider_label_, always_, hours_})
    w->Enable(enable);
  EnableTimes();
}

void ThrottlePanel::EnableTimes() {
  // The same rule as ThrottleControls::times_enabled.
  const bool times = controls_enabled_ && hours_->GetValue();
  for (wxWindow* w : std::initializer_list<wxWindow*>{from_label_, start_, to_label_, end_}) w->Enable(times);
}

void ThrottlePanel::ShowSliderLabel() {
  slider_label_->SetLabel(Wx(ThrottleSliderLabel(slider_->GetValue())));
  // The label's width changes with its text, so the sizers are laid out again.
  Layout();
}

void ThrottlePanel::OnCheckBox(wxCommandEvent& event) {
  // Without wxCHK_ALLOW_3RD_STATE_FOR_USER a click sets only checked or unchecked, so undetermined
  // comes only from Load, and any click replaces it.
  EnableControls(check_->Get3StateValue() == wxCHK_CHECKED);
  event.Skip();  // the Options tab hears of every check box
}

// Refreshes the label whenever the slider moves.
void ThrottlePanel::OnSlider(wxCommandEvent&) { ShowSliderLabel(); }

// Either radio changes whether the time controls are usable.
void ThrottlePanel::OnRadio(wxCommandEvent&) { EnableTimes(); }

}  // namespace zarn
