// The wizard's later pages: ScanningPage (while the loader still works), WizardSetsPage (the
// recommended sets with the quota and the estimate), WizardSchedulePage (when to back up) and
// FinishPage (how to start). GUI thread only.
#pragma once

#include <wx/timer.h>

#include "brivane_configuration/wizard_page.h"

class wxChoice;
class wxGauge;
class wxRadioButton;
class wxStaticText;

namespace zarn {

class BackupSetListCtrl;
class BusySpinner;
class TimeOfDayCtrl;

class ScanningPage : public WizardPage {
 public:
  explicit ScanningPage(ConfigWizard* wizard);
  void OnProgress(int code);
  // Next only once the configuration is loaded and the sets are populated.
  void UpdateNext();
  BusySpinner* spinner(int row) const { return spinners_[row]; }

 private:
  BusySpinner* spinners_[2] = {};
};

class WizardSetsPage : public WizardPage {
 public:
  explicit WizardSetsPage(ConfigWizard* wizard);
  // The page became current: the first time, the recommended sets are chosen and the timer
  // runs; every time, Next follows the quota rule.
  void OnShown();
  void Tick();

  BackupSetListCtrl* set_list() const { return list_; }
  wxStaticText* quota_text() const { return quota_; }
  wxStaticText* used_text() const { return used_; }
  wxStaticText* remaining_text() const { return remaining_; }
  wxStaticText* files_text() const { return files_; }
  wxStaticText* caption() const { return caption_; }
  wxStaticText* estimate() const { return estimate_; }
  wxGauge* gauge() const { return gauge_; }

 private:
  // The texts, gauge and estimate from the current totals. Next follows the quota rule when the
  // remaining text changed, or always when the page was just shown.
  void Update(bool just_shown);
  // Grows the wizard when the page needs more room than it has.
  void FitWizard();

  wxBoxSizer* list_slot_ = nullptr;
  BackupSetListCtrl* list_ = nullptr;
  wxStaticText* quota_ = nullptr;
  wxStaticText* remaining_ = nullptr;
  wxStaticText* used_ = nullptr;
  wxStaticText* files_ = nullptr;
  wxGauge* gauge_ = nullptr;
  wxStaticText* caption_ = nullptr;
  wxStaticText* estimate_ = nullptr;
  int64_t quota_bytes_ = 0;
  int64_t used_bytes_ = 0;
  wxTimer timer_;
  bool shown_ = false;
  wxSize fitted_best_;  // the page's best size the wizard last grew for
};

class WizardSchedulePage : public WizardPage {
 public:
  explicit WizardSchedulePage(ConfigWizard* wizard);
  // Stores the schedule whenever the page is left; always allows the move.
  bool Validate() override;

  wxRadioButton* automatic() const { return automatic_; }
  wxRadioButton* daily() const { return daily_; }
  wxRadioButton* weekly() const { return weekly_; }
  TimeOfDayCtrl* daily_time() const { return daily_time_; }
  TimeOfDayCtrl* weekly_time() const { return weekly_time_; }
  wxChoice* weekday() const { return weekday_; }

 private:
  void UpdateEnabled();

  wxRadioButton* automatic_ = nullptr;
  wxRadioButton* daily_ = nullptr;
  wxRadioButton* weekly_ = nullptr;
  TimeOfDayCtrl* daily_time_ = nullptr;
  wxChoice* weekday_ = nullptr;
  TimeOfDayCtrl* weekly_time_ = nullptr;
};

class FinishPage : public WizardPage {
 public:
  explicit FinishPage(ConfigWizard* wizard);
  void OnShown();
  void OnLeft();
  void Tick();

  wxRadioButton* start_now() const { return start_now_; }
  wxRadioButton* when_idle() const { return when_idle_; }
  wxRadioButton* expert() const { return expert_; }
  wxStaticText* estimate() const { return estimate_; }

 private:
  wxStaticText* estimate_ = nullptr;
  wxRadioButton* start_now_ = nullptr;
  wxRadioButton* when_idle_ = nullptr;
  wxRadioButton* expert_ = nullptr;
  wxTimer timer_;
};

}  // namespace zarn
