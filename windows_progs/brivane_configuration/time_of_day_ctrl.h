// TimeOfDayCtrl: the program's time-of-day picker (the wizard's schedule page, the Schedule tab,
// the throttle's times). It shows a time in the user's time picture without seconds; the arrow
// keys and the spin buttons step the field under the caret, and a typed time is taken when the
// field loses the focus or Return is pressed (a text that reads as no time is put back).
// Each change made by the user sends a wxEVT_TIME_CHANGED wxDateEvent (today at that time) with
// the control's id. GUI thread only.
#pragma once

#include <wx/panel.h>

#include "brivane_configuration/time_of_day_model.h"

class wxSpinButton;
class wxSpinEvent;
class wxTextCtrl;

namespace zarn {

class TimeOfDayCtrl : public wxPanel {
 public:
  // pattern: a strftime pattern of the time picture; empty: the user's (GetTimeFormatPattern).
  TimeOfDayCtrl(wxWindow* parent, wxWindowID id, const TimeOfDay& time = TimeOfDay{},
                const std::string& pattern = std::string());

  // Seconds are dropped. Sends no event.
  void SetTime(const TimeOfDay& time);
  TimeOfDay GetTime() const { return time_; }

  wxTextCtrl* text() const { return text_; }
  bool Enable(bool enable = true) override;

 private:
  void ShowTime(const TimeOfDay& time);
  void Changed(const TimeOfDay& time);
  void Step(int delta);
  void TakeTyped();
  void OnKey(wxKeyEvent& event);
  void OnSpin(wxSpinEvent& event);

  TimeOfDayText format_;
  TimeOfDay time_;
  wxTextCtrl* text_ = nullptr;
  wxSpinButton* spin_ = nullptr;
};

}  // namespace zarn
