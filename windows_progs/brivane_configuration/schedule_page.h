// SchedulePanel: the "Schedule" tab of the main window: back up automatically when the computer
// is idle and lightly loaded, or at a time of day every n days or every n weeks on a weekday;
// and after how many days without a backup the status program warns. The main window asks
// whether anything changed and tells the tab to save (schedule_page_model.h). GUI thread only.
#pragma once

#include <wx/panel.h>

#include "brivane_configuration/schedule_page_model.h"

class wxChoice;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticBox;
class wxStaticText;

namespace zarn {

class TimeOfDayCtrl;

class SchedulePanel : public wxPanel {
 public:
  static constexpr int kAutomaticId = 100;
  static constexpr int kScheduledId = 101;
  static constexpr int kPeriodId = 102;

  SchedulePanel(wxWindow* parent, wxWindowID id);

  // What the controls show.
  ScheduleControls Shown() const;
  // Saving would change what the scheduler does.
  bool HasChanged() const { return ScheduleChanged(Shown(), stored_); }
  // Writes the schedule (a weekly anchor from the process clock's now).
  void Save();

  wxRadioButton* automatic_radio() const { return automatic_; }
  wxRadioButton* scheduled_radio() const { return scheduled_; }
  wxChoice* period() const { return period_; }
  TimeOfDayCtrl* time() const { return time_; }
  wxChoice* weekday() const { return weekday_; }
  wxSpinCtrl* every() const { return every_; }
  wxStaticText* unit_label() const { return unit_; }
  wxSpinCtrl* max_load() const { return max_load_; }
  wxSpinCtrl* min_idle() const { return min_idle_; }
  wxSpinCtrl* warning_days() const { return warning_days_; }

 private:
  void ShowControls(const ScheduleControls& controls);
  // Enables the group of the chosen mode and disables the other.
  void ApplyMode();
  // Shows the weekday in weekly mode only, and the unit of the interval.
  void ApplyPeriod();
  void OnMode(wxCommandEvent& event);
  void OnPeriod(wxCommandEvent& event);

  StoredSchedule stored_;
  wxRadioButton* automatic_ = nullptr;
  wxStaticBox* automatic_box_ = nullptr;
  wxSpinCtrl* max_load_ = nullptr;
  wxStaticText* max_load_label_ = nullptr;
  wxSpinCtrl* min_idle_ = nullptr;
  wxStaticText* min_idle_label_ = nullptr;
  wxRadioButton* scheduled_ = nullptr;
  wxStaticBox* scheduled_box_ = nullptr;
  wxChoice* period_ = nullptr;
  wxStaticText* at_label_ = nullptr;
  TimeOfDayCtrl* time_ = nullptr;
  wxStaticText* on_label_ = nullptr;
  wxChoice* weekday_ = nullptr;
  wxStaticText* every_label_ = nullptr;
  wxSpinCtrl* every_ = nullptr;
  wxStaticText* unit_ = nullptr;
  wxSpinCtrl* warning_days_ = nullptr;
};

}  // namespace zarn
