/*
 * Builds the Schedule tab and moves values between its controls and the stored scheduling
 * parameters. The constructor loads the stored values into stored_ and lays out the two
 * radio-button groups and the warning spin. It then shows stored_ through ScheduleControlsFor and
 * ShowControls, and only after that binds the handlers. Shown reads the controls back; HasChanged
 * compares that with stored_, and Save hands it to SaveSchedule. ApplyMode and ApplyPeriod keep
 * the enabled and visible controls in step with the chosen mode and period.
 */
#include "brivane_configuration/schedule_page.h"

#include <initializer_list>

#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "brivane_configuration/time_of_day_ctrl.h"
#include "core/translation.h"
#include "gui/wx_support.h"
#include "platform/clock.h"

namespace zarn {
namespace {

// The spin's minimum is range[0], its maximum range[1], and it starts at range[0]; style is added
// to the arrow keys, as wxSP_WRAP is for the interval spin.
wxSpinCtrl* MakeSpin(wxWindow* parent, const int (&range)[2], long style = 0) {
  return new wxSpinCtrl(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                        wxSP_ARROW_KEYS | style, range[0], range[1], range[0], "wxSpinCtrl");
}

}  // namespace

// stored_ is filled in the initializer list, before any control exists, so the ShowControls call
// at the constructor's end can display it.
SchedulePanel::SchedulePanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      stored_(LoadStoredSchedule()) {
  // DIP spacings: gap between rows and around the boxes, wide between grid columns and before the
  // warning row, indent before each group box, and near between the controls of a scheduled row.
  const int gap = FromDIP(7);
  const int wide = FromDIP(14);
  const int indent = FromDIP(17);
  const int near = FromDIP(5);

  automatic_ = new wxRadioButton(this, kAutomaticId,
                                 WxTr("&Automatic (Perform backups when your computer is not in use)"),
                                 wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  // The group's controls are children of this box, and ApplyMode switches the box together with
  // them.
  auto* automatic_sizer = new wxStaticBoxSizer(wxVERTICAL, this, WxTr("Automatic Parameters"));
  automatic_box_ = automatic_sizer->GetStaticBox();
  max_load_ = MakeSpin(automatic_box_, kMaxLoadRange);
  max_load_label_ = new wxStaticText(automatic_box_, wxID_ANY, WxTr("Don't backup if the &CPU is over this % busy."));
  min_idle_ = MakeSpin(automatic_box_, kMinIdleRange);
  wxString idle = WxTr("Don't backup unless the computer has been\r\n&idle for at least this long (minutes).");
  // The translated text carries a CRLF, which becomes a plain newline for the label.
  idle.Replace("\r\n", "\n");
  min_idle_label_ = new wxStaticText(automatic_box_, wxID_ANY, idle);
  auto* automatic_grid = new wxFlexGridSizer(2, gap, wide);
  automatic_grid->AddGrowableCol(1);
  automatic_grid->Add(max_load_, wxSizerFlags().Right());
  automatic_grid->Add(max_load_label_, wxSizerFlags().CenterVertical());
  automatic_grid->Add(min_idle_, wxSizerFlags().Right());
  automatic_grid->Add(min_idle_label_, wxSizerFlags().CenterVertical());
  automatic_sizer->Add(automatic_grid, wxSizerFlags().Expand().Border(wxALL, gap));

  scheduled_ = new wxRadioButton(this, kScheduledId, WxTr("&Scheduled (Perform backups at a time of your choice)"));
  auto* scheduled_sizer = new wxStaticBoxSizer(wxVERTICAL, this, WxTr("Scheduled Parameters"));
  scheduled_box_ = scheduled_sizer->GetStaticBox();
  const wxString periods[] = {WxTr("Daily"), WxTr("Weekly")};
  // Index 0 is Daily and 1 is Weekly; ShowControls, Shown and ApplyPeriod all treat selection 1 as
  // weekly.
  period_ = new wxChoice(scheduled_box_, kPeriodId, wxDefaultPosition, wxDefaultSize, 2, periods);
  at_label_ = new wxStaticText(scheduled_box_, wxID_ANY, "Backup at");
  time_ = new TimeOfDayCtrl(scheduled_box_, wxID_ANY);
  on_label_ = new wxStaticText(scheduled_box_, wxID_ANY, WxTr("on"));
  wxArrayString days;
  // Sunday comes first, so a selection index is the same 0 to 6 weekday that ScheduleControls and
  // LocalWeekday use.
  for (const char* day : {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"})
    days.Add(WxTr(day));
  weekday_ = new wxChoice(scheduled_box_, wxID_ANY, wxDefaultPosition, wxDefaultSize, days);
  every_label_ = new wxStaticText(scheduled_box_, wxID_ANY, WxTr("every"));
  // wxSP_WRAP makes the arrows wrap between 1 and the top; ShowControls may raise the top above 7.
  every_ = MakeSpin(scheduled_box_, kEveryRange, wxSP_WRAP);
  unit_ = new wxStaticText(scheduled_box_, wxID_ANY, WxTr("weeks"));
  auto* when = new wxBoxSizer(wxHORIZONTAL);
  for (wxWindow* w : std::initializer_list<wxWindow*>{at_label_, time_, on_label_, weekday_})
    when->Add(w, wxSizerFlags().CenterVertical().Border(wxLEFT, near));
  when->AddStretchSpacer();
  auto* how_often = new wxBoxSizer(wxHORIZONTAL);
  for (wxWindow* w : std::initializer_list<wxWindow*>{every_label_, every_, unit_})
    how_often->Add(w, wxSizerFlags().CenterVertical().Border(wxLEFT, near));
  how_often->AddStretchSpacer();
  // Row one holds the period choice and the time row. Row two puts a spacer under the choice, so
  // the interval row lines up under the time row.
  auto* scheduled_grid = new wxFlexGridSizer(2, near, wide);
  scheduled_grid->Add(period_, wxSizerFlags().CenterVertical());
  scheduled_grid->Add(when, wxSizerFlags().Expand());
  scheduled_grid->AddStretchSpacer();
  scheduled_grid->Add(how_often, wxSizerFlags().Expand());
  scheduled_sizer->Add(scheduled_grid, wxSizerFlags().Expand().Border(wxALL, gap));

  warning_days_ = MakeSpin(this, kWarningDaysRange);  // as wide as its digits and buttons need
  auto* warning_grid = new wxFlexGridSizer(2, gap, wide);
  warning_grid->Add(warning_days_);
  warning_grid->Add(new wxStaticText(this, wxID_ANY, WxTr("A&lert me if a backup hasn't happened in this many days.")),
                    wxSizerFlags().CenterVertical());

  // Puts a group box after a fixed indent, so the box sits indented under its radio button.
  auto indented = [indent](wxSizer* box) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddSpacer(indent);
    row->Add(box, wxSizerFlags(1).Expand());
    return row;
  };
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->AddSpacer(gap);
  column->Add(automatic_, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, gap));
  column->AddSpacer(gap);
  column->Add(indented(automatic_sizer), wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, gap));
  column->AddSpacer(gap);
  column->Add(scheduled_, wxSizerFlags().Border(wxLEFT | wxRIGHT, gap));
  column->AddSpacer(gap);
  column->Add(indented(scheduled_sizer), wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, gap));
  column->AddSpacer(wide);
  column->Add(warning_grid, wxSizerFlags().Border(wxLEFT | wxRIGHT, gap));
  column->AddSpacer(gap);
  // The panel is fitted while every control is visible, so its size includes the weekday controls
  // that ApplyPeriod may hide.
  SetSizerAndFit(column);

  // A stored value outside its spin's range shows clamped, e.g. a load of 150 shows as 100.
  // HasChanged then reports a change until that value is saved.
  ShowControls(ScheduleControlsFor(stored_));
  Bind(wxEVT_RADIOBUTTON, &SchedulePanel::OnMode, this, kAutomaticId);
  Bind(wxEVT_RADIOBUTTON, &SchedulePanel::OnMode, this, kScheduledId);
  Bind(wxEVT_CHOICE, &SchedulePanel::OnPeriod, this, kPeriodId);
}

void SchedulePanel::ShowControls(const ScheduleControls& c) {
  (c.automatic ? automatic_ : scheduled_)->SetValue(true);
  max_load_->SetValue(c.max_load);
  min_idle_->SetValue(c.min_idle);
  period_->SetSelection(c.weekly ? 1 : 0);
  time_->SetTime(c.time);
  weekday_->SetSelection(c.weekday);
  // A stored interval above the spin's range (10 days) shows as it is and is saved unchanged.
  every_->SetRange(kEveryRange[0], EverySpinMaximum(c));
  // The range is set first, because a stored 10 would not fit the earlier range of 1 to 7.
  every_->SetValue(c.every);
  warning_days_->SetValue(c.warning_days);
  // Programmatic SetValue and SetSelection send no change events, so the enabling and the
  // weekday's visibility are applied here directly.
  ApplyMode();
  ApplyPeriod();
}

// The weekday is read in daily mode too; ScheduleChanged and SaveSchedule look at it only when
// weekly.
ScheduleControls SchedulePanel::Shown() const {
  ScheduleControls c;
  c.automatic = automatic_->GetValue();
  c.max_load = max_load_->GetValue();
  c.min_idle = min_idle_->GetValue();
  c.time = time_->GetTime();
  c.weekly = period_->GetSelection() == 1;
  c.every = every_->GetValue();
  c.weekday = weekday_->GetSelection();
  c.warning_days = warning_days_->GetValue();
  return c;
}

void SchedulePanel::Save() {
  // Passing stored_ lets SaveSchedule skip an unchanged interval and anchor. The clock's current
  // Unix time dates a new weekly anchor.
  SaveSchedule(Shown(), stored_, platform::CurrentClock().NowUnix());
  // Reloaded so that HasChanged compares with what was just written, including a new last
  // scheduled backup.
  stored_ = LoadStoredSchedule();
}

void SchedulePanel::ApplyMode() {
  const bool automatic = automatic_->GetValue();
  for (wxWindow* w : std::initializer_list<wxWindow*>{automatic_box_, max_load_, max_load_label_, min_idle_,
                                                      min_idle_label_})
    w->Enable(automatic);
  for (wxWindow* w : std::initializer_list<wxWindow*>{scheduled_box_, period_, at_label_, time_, on_label_,
                                                      weekday_, every_label_, every_, unit_})
    w->Enable(!automatic);
}

void SchedulePanel::ApplyPeriod() {
  const bool weekly = period_->GetSelection() == 1;
  on_label_->Show(weekly);
  weekday_->Show(weekly);
  unit_->SetLabel(weekly ? WxTr("weeks") : WxTr("days"));
  // Layout is needed because hiding the weekday and relabelling the unit change the row widths.
  Layout();
}

void SchedulePanel::OnMode(wxCommandEvent&) { ApplyMode(); }

void SchedulePanel::OnPeriod(wxCommandEvent&) { ApplyPeriod(); }

}  // namespace zarn
