// ThrottlePanel: the bandwidth throttle of the Options tab: "Enable Bandwidth Throttle" (a
// three-state check box whose third state means "a stored schedule these controls cannot show,
// kept as it is"), and in "Throttling Parameters" the rate slider with its label, "Always
// Throttle" or "Throttle Between These Hours" from one time to another. It turns the controls
// into the "options.throttle" text and back (throttle_model.h). GUI thread only.
#pragma once

#include <string>

#include <wx/panel.h>

#include "brivane_configuration/throttle_model.h"

class wxCheckBox;
class wxRadioButton;
class wxSlider;
class wxStaticBox;
class wxStaticText;

namespace zarn {

class TimeOfDayCtrl;

class ThrottlePanel : public wxPanel {
 public:
  ThrottlePanel(wxWindow* parent, wxWindowID id);

  // Shows a stored text (kept for saving when the controls cannot show it).
  void Load(const std::string& stored);
  ThrottleControls Controls() const;
  // The "options.throttle" text of the controls.
  std::string Text() const { return BuildThrottle(Controls(), stored_); }

  wxCheckBox* check_box() const { return check_; }
  wxSlider* slider() const { return slider_; }
  wxStaticText* slider_label() const { return slider_label_; }
  wxRadioButton* always_radio() const { return always_; }
  wxRadioButton* hours_radio() const { return hours_; }
  TimeOfDayCtrl* start_time() const { return start_; }
  TimeOfDayCtrl* end_time() const { return end_; }

 private:
  // The box, the slider, its label and the radios; the times only in hours mode.
  void EnableControls(bool enable);
  void EnableTimes();
  void ShowSliderLabel();
  void OnCheckBox(wxCommandEvent& event);
  void OnSlider(wxCommandEvent& event);
  void OnRadio(wxCommandEvent& event);

  std::string stored_;
  bool controls_enabled_ = true;
  wxCheckBox* check_ = nullptr;
  wxStaticBox* box_ = nullptr;
  wxSlider* slider_ = nullptr;
  wxStaticText* slider_label_ = nullptr;
  wxRadioButton* always_ = nullptr;
  wxRadioButton* hours_ = nullptr;
  wxStaticText* from_label_ = nullptr;
  TimeOfDayCtrl* start_ = nullptr;
  wxStaticText* to_label_ = nullptr;
  TimeOfDayCtrl* end_ = nullptr;
};

}  // namespace zarn
