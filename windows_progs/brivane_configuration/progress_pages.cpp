/*
 * Holds four wizard pages. The scanning page shows one spinner each for loading and populating,
 * and it enables Next once the wizard reports both done. On its first showing, the sets page
 * builds the set list, ticks every set with files and adds their files to the selection. A 250 ms
 * timer then refreshes the quota texts, the gauge and the estimate from the selection totals, and
 * it gates Next on the quota. The schedule page saves its radio choice and times when validated.
 * The finish page refreshes its estimate on the same timer until the synchroniser is idle.
 */
#include "brivane_configuration/progress_pages.h"

#include <algorithm>

#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/config_wizard.h"
#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/time_of_day_ctrl.h"
#include "core/parameters.h"
#include "gui/busy_spinner.h"
#include "gui/display_fit.h"
#include "gui/row_tip.h"
#include "gui/wx_support.h"

namespace zarn {

namespace {

// The timer period used by both the sets page and the finish page.
constexpr int kTickMs = 250;

// Comparing first skips a relabel, and the layout work it can cause, on ticks where nothing
// changed.
void SetIfChanged(wxStaticText* text, const std::string& value) {
  const wxString v = Wx(value);
  if (text->GetLabel() != v) text->SetLabel(v);
}

// Next is looked up by wxID_FORWARD; if no such window is found, nothing happens.
void EnableNext(ConfigWizard* wizard, bool enable) {
  if (wxWindow* next = wizard->FindWindow(wxID_FORWARD)) next->Enable(enable);
}

// A null sync gives 0 files and 0 bytes. Negative bytes, or zero files, give 0 bytes; for example,
// f = 0 and b = 500 give 0.
int64_t SelectionBytes(const SelectionSync* sync, int64_t* files) {
  int64_t f = 0, b = 0;
  if (sync) sync->GetTotals(&f, &b);
  if (files) *files = f;
  return b < 0 || f == 0 ? 0 : b;
}

}  // namespace

ScanningPage::ScanningPage(ConfigWizard* wizard)
    : WizardPage(wizard, WizardPageId::kScanning, WxTr("Scanning..."),
                 WxTr("Zarn is looking for files to backup.")) {
  auto* text = new wxStaticText(this, wxID_ANY,
                                WxTr("Please wait while Zarn Remote Backup finishes\nsetting up a "
                                     "default configuration and scanning\nyour system."),
                                wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
  const char* names[2] = {"Load Configuration", "Populate Backup Sets"};
  auto* rows = new wxFlexGridSizer(2, FromDIP(3), FromDIP(7));
  for (int i = 0; i < 2; ++i) {
    spinners_[i] = new BusySpinner(this, wxID_ANY);
    rows->Add(spinners_[i], wxSizerFlags().CentreVertical());
    rows->Add(new wxStaticText(this, wxID_ANY, WxTr(names[i])), wxSizerFlags().CentreVertical());
  }
  wxBoxSizer* c = content();
  c->AddStretchSpacer();
  c->Add(text, wxSizerFlags().Centre());
  c->AddStretchSpacer();
  c->Add(rows, wxSizerFlags().Centre());
  c->AddStretchSpacer();
}

// Codes 0 and 1 start and stop the "Load Configuration" spinner, and codes 2 and 3 do the same for
// "Populate Backup Sets". Other codes are ignored. Next is touched only while this page is
// current.
void ScanningPage::OnProgress(int code) {
  if (code < 0 || code > 3) return;
  BusySpinner* spinner = spinners_[code / 2];
  if (code % 2 == 0) spinner->Start();
  else spinner->StopDone();
  if (wizard()->GetCurrentPage() == this) UpdateNext();
}

void ScanningPage::UpdateNext() {
  EnableNext(wizard(), wizard()->config_loaded() && wizard()->sets_populated());
}

WizardSetsPage::WizardSetsPage(ConfigWizard* wizard)
    : WizardPage(wizard, WizardPageId::kSets, WxTr("Backup Sets"),
                 WxTr("What kinds of files should Zarn backup?")),
      timer_(this, 100) {
  auto* text = new wxStaticText(this, wxID_ANY,
                                WxTr("Zarn has scanned your computer, and pre-selected some "
                                     "recommended items to backup.  You can select more advanced "
                                     "options later in Expert Mode."),
                                wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
  text->Wrap(FromDIP(400));
  list_slot_ = new wxBoxSizer(wxVERTICAL);
  // The slot reserves 120 DIP of height before the list exists, and the list takes the same
  // minimum when it is added.
  list_slot_->SetMinSize(wxSize(-1, FromDIP(120)));
  quota_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
  remaining_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
  used_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
  files_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
  gauge_ = new wxGauge(this, wxID_ANY, 1000, wxDefaultPosition, wxDefaultSize,
                       wxGA_HORIZONTAL | wxGA_SMOOTH);
  caption_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
  estimate_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
  auto* grid = new wxFlexGridSizer(2, FromDIP(2), FromDIP(20));
  grid->Add(quota_);
  grid->Add(used_);
  grid->Add(remaining_);
  grid->Add(files_);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(text, wxSizerFlags().Centre());
  column->Add(list_slot_, wxSizerFlags(1).Expand().Border(wxTOP, FromDIP(7)));
  column->Add(grid, wxSizerFlags().Border(wxTOP, FromDIP(7)));
  column->Add(estimate_, wxSizerFlags().Border(wxTOP, FromDIP(5)));
  column->Add(gauge_, wxSizerFlags().Expand().Border(wxTOP, FromDIP(5)));
  column->Add(caption_);
  content()->Add(column, wxSizerFlags(1).Expand().Border(wxALL, FromDIP(20)));
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); }, 100);
}

void WizardSetsPage::OnShown() {
  if (shown_) {
    // Shown again (Back, then Next): the quota rule holds Next as it did.
    Update(true);
    return;
  }
  SelectionSync* sync = wizard()->sync();
  // Without a synchroniser, no list or timer is made and shown_ stays false, so a later showing
  // tries again.
  if (!sync) return;
  list_ = new BackupSetListCtrl(this, wxID_ANY, *sync);
  list_->SetMinSize(wxSize(-1, list_slot_->GetMinSize().y));  // more sets scroll
  list_slot_->Add(list_, wxSizerFlags(1).Expand());
  // The sets' notes, below the list, where they cover nothing.
  auto* note = new RowNoteLine(this);
  list_->tip().SetLine(note);
  list_slot_->Add(note, wxSizerFlags().Expand().Border(wxTOP, FromDIP(4)));
  std::vector<PathSet> recommended;
  {
    // The files are gathered while the sets are held for change, and they are added to the
    // selection only after this scope ends.
    SelectionSync::EditSets sets = sync->LockSetsForChange();
    for (BackupSet& set : sets->sets) {
      // Sets with no files are neither ticked nor included.
      if (set.GetFileCount() <= 0) continue;
      set.set_selected(true);
      recommended.push_back(set.GetFiles());
    }
  }
  for (const PathSet& files : recommended) sync->IncludeFiles(files);
  list_->RefreshRows();
  timer_.Start(kTickMs);
  quota_bytes_ = GetCacheQuota();
  used_bytes_ = GetCacheQuotaUsed();
  // An unknown quota (-1) hides the quota, remaining, gauge and caption, leaving the used and
  // files lines.
  if (quota_bytes_ == -1) {
    for (wxWindow* w : std::initializer_list<wxWindow*>{quota_, remaining_, gauge_, caption_}) w->Hide();
  }
  shown_ = true;
  Update(true);
  FitWizard();
}

void WizardSetsPage::FitWizard() {
  // The list and the texts came after the wizard measured its pages: it grows to show them.
  InvalidateBestSize();
  // Once for each best size: the page takes its new size only when the toolkit has resized the
  // wizard, so a second call before that would grow it twice.
  const wxSize best = GetBestSize();
  // When the best size is unchanged since the last fit, only the layout is redone.
  if (best == fitted_best_) {
    Layout();
    return;
  }
  fitted_best_ = best;
  // Example: best size 500x400 and page size 480x420 give missing (20, -20), so the wizard grows
  // by (20, 0).
  const wxSize missing = best - GetSize();
  if (missing.x > 0 || missing.y > 0) {
    wizard()->SetSize(wizard()->GetSize() + wxSize(std::max(missing.x, 0), std::max(missing.y, 0)));
    FitOnDisplay(wizard());  // grown, it may reach past the screen's edge
    wizard()->Layout();
  }
  Layout();
}

void WizardSetsPage::Tick() { Update(false); }

void WizardSetsPage::Update(bool just_shown) {
  int64_t files = 0;
  const int64_t bytes = SelectionBytes(wizard()->sync(), &files);
  const QuotaView v = ViewQuota(quota_bytes_, used_bytes_, files, bytes);
  SetIfChanged(quota_, v.quota);
  SetIfChanged(used_, v.used);
  // Whether the remaining line changed is recorded before SetIfChanged overwrites it.
  const bool remaining_changed = remaining_->GetLabel() != Wx(v.remaining);
  SetIfChanged(remaining_, v.remaining);
  SetIfChanged(files_, v.files);
  // Next is set only while this page is current and the quota is known (neither 0 nor -1), and
  // only when the page is shown or the remaining text changes. Between those moments, Next keeps
  // its state.
  if ((remaining_changed || just_shown) && wizard()->GetCurrentPage() == this && quota_bytes_ != 0 &&
      quota_bytes_ != -1)
    EnableNext(wizard(), !v.over_quota);
  if (v.show_gauge) {
    if (gauge_->GetValue() != v.gauge) gauge_->SetValue(v.gauge);
    SetIfChanged(caption_, v.caption);
    const wxColour colour = v.caption_red ? *wxRED : wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    if (caption_->GetForegroundColour() != colour) {
      caption_->SetForegroundColour(colour);
      caption_->Refresh();
    }
  }
  const wxString estimate = Wx(EstimateText(bytes, false));
  // The label read back holds the newlines that Wrap added; they become spaces for comparison with
  // the unwrapped text.
  wxString shown = estimate_->GetLabel();  // as wrapped
  shown.Replace("\n", " ");
  if (shown != estimate) {
    estimate_->SetLabel(estimate);
    estimate_->Wrap(FromDIP(450));
    // FitWizard is used only once the page has been shown; before that, a plain layout suffices.
    if (shown_) FitWizard();
    else Layout();
  }
}

WizardSchedulePage::WizardSchedulePage(ConfigWizard* wizard)
    : WizardPage(wizard, WizardPageId::kSchedule, WxTr("Choose Scheduling Options"),
                 "How often should Zarn backup your data?") {
  // One random draw gives the starting time of both time controls and the starting weekday.
  const RandomSchedule start = DrawRandomSchedule();
  auto* text = new wxStaticText(this, wxID_ANY,
                                WxTr("Please choose when Zarn should automatically backup your data."));
  NoChoiceRadio(this);
  automatic_ = new wxRadioButton(this, wxID_ANY,
                                 WxTr("&Automatically backup when the computer is not in use"));
  daily_ = new wxRadioButton(this, wxID_ANY, WxTr("Backup &daily at "));
  weekly_ = new wxRadioButton(this, wxID_ANY, WxTr("Backup &weekly every "));
  daily_time_ = new TimeOfDayCtrl(this, wxID_ANY, start.time);
  wxArrayString days;
  for (const char* d : {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"})
    days.Add(WxTr(d));
  weekday_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, days);
  weekday_->SetSelection(start.weekday);
  weekly_time_ = new TimeOfDayCtrl(this, wxID_ANY, start.time);
  // The time and weekday controls stay disabled until a radio click calls UpdateEnabled.
  daily_time_->Disable();
  weekday_->Disable();
  weekly_time_->Disable();
  auto* daily_row = new wxBoxSizer(wxHORIZONTAL);
  daily_row->Add(daily_, wxSizerFlags().CentreVertical());
  daily_row->Add(daily_time_, wxSizerFlags().CentreVertical());
  auto* weekly_row = new wxBoxSizer(wxHORIZONTAL);
  weekly_row->Add(weekly_, wxSizerFlags().CentreVertical());
  weekly_row->Add(weekday_, wxSizerFlags().CentreVertical());
  weekly_row->Add(new wxStaticText(this, wxID_ANY, WxTr(" at ")),
                  wxSizerFlags().CentreVertical().Border(wxLEFT | wxRIGHT, FromDIP(5)));
  weekly_row->Add(weekly_time_, wxSizerFlags().CentreVertical());
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(text, wxSizerFlags().Border(wxALL, FromDIP(14)));
  column->Add(automatic_, wxSizerFlags().Border(wxTOP | wxBOTTOM, FromDIP(4)));
  column->Add(daily_row, wxSizerFlags().Border(wxTOP | wxBOTTOM, FromDIP(4)));
  column->Add(weekly_row, wxSizerFlags().Border(wxTOP | wxBOTTOM, FromDIP(4)));
  column->AddSpacer(FromDIP(14));
  content()->Add(column, wxSizerFlags().Centre().Border(wxALL, FromDIP(20)));
  for (wxRadioButton* r : {automatic_, daily_, weekly_})
    r->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { UpdateEnabled(); });
}

// Daily enables only the daily time. Weekly, being neither automatic nor daily, enables the
// weekday and the weekly time. Automatic disables all three.
void WizardSchedulePage::UpdateEnabled() {
  const bool automatic = automatic_->GetValue();
  const bool daily = daily_->GetValue();
  daily_time_->Enable(!automatic && daily);
  weekday_->Enable(!automatic && !daily);
  weekly_time_->Enable(!automatic && !daily);
}

bool WizardSchedulePage::Validate() {
  WizardSchedule s;
  // If no radio is checked, kind keeps WizardSchedule's default. All three times are saved
  // whatever the kind, and the page accepts without checks.
  if (automatic_->GetValue()) s.kind = WizardSchedule::Kind::kAutomatic;
  else if (daily_->GetValue()) s.kind = WizardSchedule::Kind::kDaily;
  else if (weekly_->GetValue()) s.kind = WizardSchedule::Kind::kWeekly;
  s.daily = daily_time_->GetTime();
  s.weekly = weekly_time_->GetTime();
  s.weekday = weekday_->GetSelection();
  SaveWizardSchedule(s);
  return true;
}

FinishPage::FinishPage(ConfigWizard* wizard)
    : WizardPage(wizard, WizardPageId::kFinish, wxEmptyString, wxEmptyString, true), timer_(this, 100) {
  SetBackgroundColour(*wxWHITE);
  auto* text = new wxStaticText(this, wxID_ANY,
                                WxTr("Zarn is now ready to backup your data! Select an option\nand "
                                     "then click Finish."),
                                wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
  estimate_ = new wxStaticText(this, wxID_ANY,
                               WxTr("Your initial backup is estimated to take %s on a typical\n"
                                    "broadband connection.\n"));
  NoChoiceRadio(this);
  start_now_ = new wxRadioButton(this, wxID_ANY, WxTr("I'd like to start my initial backup right &now!"));
  when_idle_ = new wxRadioButton(this, wxID_ANY,
                                 WxTr("Let Zarn start the initial backup when my computer is &idle."));
  expert_ = new wxRadioButton(this, wxID_ANY,
                              WxTr("I'd like to &continue configuring my backup in Expert Mode."));
  auto* radios = new wxBoxSizer(wxVERTICAL);
  for (wxRadioButton* r : {start_now_, when_idle_, expert_}) radios->Add(r, wxSizerFlags().Border(wxALL, FromDIP(4)));
  wxBoxSizer* c = content();
  c->Add(text, wxSizerFlags().Centre().Border(wxALL, FromDIP(14)));
  c->Add(radios, wxSizerFlags().Centre());
  c->Add(estimate_, wxSizerFlags().Border(wxALL, FromDIP(14)));
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); }, 100);
}

void FinishPage::OnShown() {
  timer_.Start(kTickMs);
  // The estimate is shown at once rather than after the first tick.
  SetIfChanged(estimate_, EstimateText(SelectionBytes(wizard()->sync(), nullptr), true));
}

// Stopped when the page is left and restarted by OnShown.
void FinishPage::OnLeft() { timer_.Stop(); }

void FinishPage::Tick() {
  SelectionSync* sync = wizard()->sync();
  // Once sync is absent or idle, the timer stops, but this tick still refreshes the estimate one
  // last time.
  if (!sync || sync->IsIdle()) timer_.Stop();
  SetIfChanged(estimate_, EstimateText(SelectionBytes(sync, nullptr), true));
}

}  // namespace zarn
