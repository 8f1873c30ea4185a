/*
 * Builds the status window's controls and keeps them current from service pipe messages, state
 * snapshots, connection events and a 250 ms timer. Each input updates the TransferStatus model and
 * PanelState; UpdateStatusTexts then turns them, through ComputeProgressView, into labels, gauge
 * values and shown or hidden lines, growing the window when they need more room. History summaries
 * load on BackgroundTasks one at a time, with at most one more queued, and ApplySummary may raise
 * a quota or overdue alert modally. Update offers either run the installer, do nothing, or show a
 * prompt that a newer offer replaces.
 */
#include "brivane_status/progress_panel.h"

#include <algorithm>
#include <cerrno>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/gauge.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "brivane_status/alert_dialog.h"
#include "brivane_status/restore_page.h"
#include "brivane_status/status_program.h"
#include "brivane_status/update_dialog.h"
#include "brivane_status/update_model.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/text_helpers.h"
#include "core/translation.h"
#include "gui/error_table.h"
#include "gui/hyperlink.h"
#include "gui/layout.h"
#include "gui/link_opener.h"
#include "gui/web_site.h"
#include "gui/wx_support.h"
#include "platform/clock.h"
#include "platform/user_temp_files.h"

namespace zarn {

// Shared between the handler showing the dialog and any later handler that replaces it, so
// whichever settles it first records the outcome and the other leaves it alone.
struct ProgressPanel::UpdatePrompt {
  UpdatePipeMessage update;
  UpdateDialog* dialog = nullptr;
  bool settled = false;  // run or declined already
};

namespace {

// Intervals in timer ticks of kTickMs: 50 ticks × 250 ms = 12.5 s, 240 × 250 ms = 60 s.
constexpr uint64_t kSyncEveryTicks = 50;      // 12.5 s
constexpr uint64_t kSummaryEveryTicks = 240;  // 60 s
constexpr uint64_t kRateEveryTicks = 4;       // 1 s
constexpr uint64_t kAverageEveryTicks = 40;   // 10 s

int64_t NowMs() { return platform::CurrentClock().NowUnixMs(); }

// Any other code is a start, stop or reply, and re-enables the Start button that OnStartOrCancel
// disabled.
bool IsProgressCode(uint32_t code) {
  return code == MSG_PREPARE_PROGRESS || code == MSG_SEND_PROGRESS || code == MSG_RESTORE_PROGRESS;
}

}  // namespace

// Controls exist before the first summary load and SyncShowOption touch them, and the tray icon
// before any pipe message sets its state.
ProgressPanel::ProgressPanel(wxWindow* parent, StatusProgram& program)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      program_(program),
      timer_(this, kTimerId) {
  BuildControls();
  ReadViewSettings();
  tray_ = std::make_unique<StatusTrayIcon>(program_);
  Bind(wxEVT_BUTTON, &ProgressPanel::OnStartOrCancel, this, kStartId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { program_.LaunchConfigProgram(); }, kConfigureId);
  Bind(wxEVT_BUTTON, &ProgressPanel::OnHide, this, kHideId);
  Bind(wxEVT_CHECKBOX, &ProgressPanel::OnShowOptionClicked, this, kShowOptionId);
  Bind(wxEVT_TIMER, &ProgressPanel::OnTimer, this, kTimerId);
  Bind(wxEVT_BUTTON, &ProgressPanel::OnRestoreFiles, this, kRestoreId);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { program_.ShowHistoryWindow(); }, kHistoryId);
  timer_.Start(kTickMs);
  UpdateLastBackupSummary();
  SyncShowOption();
  CallAfter([this] { Tick(); });  // the first tick as soon as the loop runs
}

// The timer goes first so no tick reaches the panel while it is torn down; the restore login page,
// written from the account password, is deleted with it.
ProgressPanel::~ProgressPanel() {
  timer_.Stop();
  tasks_.StopAll();
  RemoveRestorePage();
}

void ProgressPanel::BuildControls() {
  const wxFont base = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  wxFont title = base;
  title.SetFractionalPointSize(base.GetFractionalPointSize() * 1.5);
  title.SetWeight(wxFONTWEIGHT_BOLD);
  wxFont small = base;
  small.SetFractionalPointSize(base.GetFractionalPointSize() * 0.9);
  // The widest texts the progress lines take decide their room (GTK fonts are larger than the
  // sizes the layout was drawn for).
  wxClientDC dc(this);
  dc.SetFont(small);
  // Example: if the sample rate text measures 170 px, half is 170 and wide is max(300 DIP, 350) =
  // 350, so two half-width labels plus their gaps fill one line.
  const int half = std::max(FromDIP(150), dc.GetTextExtent(WxTr("Current bitrate: 1023.9 Kb/s")).x);
  const int wide = std::max(FromDIP(300), 2 * half + FromDIP(10));
  text_width_ = wide;
  // Every label gets a minimum width, so the sizer never makes the text column narrower than wide.
  auto text = [&](const wxString& label, const wxFont* font, int min_width, long style = 0) {
    auto* t = new wxStaticText(this, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, style);
    if (font) t->SetFont(*font);
    t->SetMinSize(wxSize(min_width, -1));
    return t;
  };

  // Made in visual order: the status column, then the buttons.
  headline_ = text(WxTr("Connecting to Backup Service"), &title, wide);
  detail_ = text(wxString(), nullptr, wide);
  summary_ = text(wxString(), nullptr, wide);
  link_ = new wxHyperLink(this, wxID_ANY, " ");
  link_->SetMinSize(wxSize(wide, -1));
  // Long paths are shortened in the middle instead of widening the window.
  encoding_file_ = text(wxString(), &small, wide, wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_MIDDLE);
  encoding_total_ = text(wxString(), &small, half);
  encoding_rate_ = text(wxString(), &small, half);
  encoding_gauge_ = new wxGauge(this, wxID_ANY, 250, wxDefaultPosition, wxDefaultSize,
                                wxGA_HORIZONTAL | wxGA_SMOOTH);
  encoding_gauge_->SetMinSize(wxSize(wide, -1));
  transfer_line_ = text(wxString(), &small, wide, wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_MIDDLE);
  network_total_ = text(wxString(), &small, half);
  bitrate_ = text(wxString(), &small, half);
  network_gauge_ = new wxGauge(this, wxID_ANY, 250, wxDefaultPosition, wxDefaultSize,
                               wxGA_HORIZONTAL | wxGA_SMOOTH);
  network_gauge_->SetMinSize(wxSize(wide, -1));
  show_option_ = new wxCheckBox(this, kShowOptionId, WxTr("S&how this window after successful backups"));
  show_option_->SetMinSize(wxSize(wide, -1));
  start_ = new wxButton(this, kStartId, WxTr("&Start Backup"));
  // As wide as its widest label from the start: the column keeps its width whatever it says.
  wxSize start_size;
  // The last label is the initial one, so the button ends up reading Start Backup while sized for
  // all five.
  for (const char* label : {"&Cancel Backup", "&Cancel Restore", "Starting...", "Cancelling...", "&Start Backup"}) {
    start_->SetLabel(WxTr(label));
    start_size.IncTo(start_->GetBestSize());
  }
  start_->SetMinSize(start_size);
  configure_ = new wxButton(this, kConfigureId, WxTr("Con&figure"));
  restore_ = new wxButton(this, kRestoreId, WxTr("&Restore Files"));
  history_ = new wxButton(this, kHistoryId, WxTr("H&istory"));
  hide_ = new wxButton(this, kHideId, WxTr("&Hide"));

  const int gap = FromDIP(7);
  const int half_gap = FromDIP(5);
  auto* left = new wxBoxSizer(wxVERTICAL);
  left->Add(headline_, wxSizerFlags().Expand());
  // The stretch spacers share any extra height between the headline, encoding, network and option
  // groups.
  left->AddStretchSpacer();
  left->Add(detail_, wxSizerFlags().Expand().Border(wxTOP, gap));
  left->Add(summary_, wxSizerFlags().Expand());
  left->Add(link_, wxSizerFlags().Expand());
  left->Add(encoding_file_, wxSizerFlags().Expand());
  auto* encoding_row = new wxBoxSizer(wxHORIZONTAL);
  encoding_row->Add(encoding_total_, wxSizerFlags().Border(wxRIGHT, half_gap));
  encoding_row->Add(encoding_rate_, wxSizerFlags().Border(wxLEFT, half_gap));
  left->Add(encoding_row, wxSizerFlags().Expand());
  left->Add(encoding_gauge_, wxSizerFlags().Expand().Border(wxBOTTOM, gap));
  left->AddStretchSpacer();
  left->Add(transfer_line_, wxSizerFlags().Expand());
  auto* network_row = new wxBoxSizer(wxHORIZONTAL);
  network_row->Add(network_total_, wxSizerFlags().Border(wxRIGHT, half_gap));
  network_row->AddStretchSpacer();
  network_row->Add(bitrate_, wxSizerFlags().Border(wxLEFT, half_gap));
  left->Add(network_row, wxSizerFlags().Expand());
  left->Add(network_gauge_, wxSizerFlags().Expand().Border(wxBOTTOM, gap));
  left->AddStretchSpacer();
  left->Add(show_option_, wxSizerFlags().Expand());

  auto* right = new wxBoxSizer(wxVERTICAL);
  right->Add(start_, wxSizerFlags().Expand());
  right->Add(configure_, wxSizerFlags().Expand().Border(wxTOP, gap));
  right->Add(restore_, wxSizerFlags().Expand().Border(wxTOP, gap));
  right->Add(history_, wxSizerFlags().Expand().Border(wxTOP, gap));
  right->AddStretchSpacer();
  right->Add(hide_, wxSizerFlags().Expand());

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // Only the text column takes extra width; the button column keeps its own.
  row->Add(left, wxSizerFlags(1).Expand().Border(wxALL, gap));
  row->Add(right, wxSizerFlags(0).Expand().Border(wxALL, gap));
  SetSizerAndFit(row);
}

// Setting only on change keeps the 250 ms tick from relabelling unchanged controls.
void ProgressPanel::SetText(wxWindow* control, const std::string& text) {
  const wxString label = Wx(text);
  if (control->GetLabel() != label) control->SetLabel(label);
}

// UpdateStatusTexts skips a hidden window, so texts are refreshed as it is shown.
void ProgressPanel::ShowFrame(bool show) {
  if (wxWindow* frame = GetParent()) {
    frame->Show(show);
    if (show) UpdateStatusTexts();
  }
}

void ProgressPanel::RemoveTrayIcon() {
  if (tray_) tray_->RemoveIcon();
}

// A running backup is cancelled, else a running restore; otherwise a backup starts, and user_acted
// keeps its stop notice from hiding the window. The button stays disabled until a non-progress
// message re-enables it.
void ProgressPanel::OnStartOrCancel(wxCommandEvent&) {
  uint32_t command = MSG_BACKUP_START;
  if (transfer_.backup_running) {
    command = MSG_BACKUP_STOP;
  } else if (transfer_.restore_running) {
    command = MSG_RESTORE_STOP;
  } else {
    state_.user_acted = true;
  }
  start_->Disable();
  start_->SetLabel(command == MSG_BACKUP_START ? WxTr("Starting...") : WxTr("Cancelling..."));
  program_.QueueCommand(std::make_unique<PipeMessage>(command));
}

void ProgressPanel::OnHide(wxCommandEvent&) {
  // Marks user_acted so the backup's stop notice does not hide the window on its own.
  if (transfer_.backup_running) state_.user_acted = true;
  ShowFrame(false);
}

// The one box stands for two options: during a backup the progress option, otherwise the notify
// option; SyncShowOption and v.check_label follow the same choice.
void ProgressPanel::OnShowOptionClicked(wxCommandEvent&) {
  if (transfer_.backup_running) SetOptionProgress(show_option_->GetValue());
  else SetOptionNotify(show_option_->GetValue());
}

// Also run every kSyncEveryTicks, so the box follows the stored option.
void ProgressPanel::SyncShowOption() {
  show_option_->SetValue(transfer_.backup_running ? GetOptionProgress() : GetOptionNotify());
}

void ProgressPanel::RemoveRestorePage() {
  if (restore_page_.empty()) return;
  const int error = platform::RemoveUserTempFile(restore_page_);
  // ENOENT is not an error here; either way the page is forgotten and its time reset to -1.
  if (error != 0 && error != ENOENT)  // the program's clean-up may have taken it already
    LogError("Unable to remove temp file %s", restore_page_.c_str());
  restore_page_.clear();
  restore_page_created_ms_ = -1;
}

void ProgressPanel::OnTimer(wxTimerEvent&) { Tick(); }

void ProgressPanel::Tick() {
  // ticks_ is read before it is increased, so the first tick has t = 0, which every interval
  // divides: it syncs the option and asks for a summary, which only sets summary_wanted_ while the
  // constructor's load is still running.
  const uint64_t t = ticks_;
  // A login page is removed kRestorePageLifeMs (15 s) after the browser was started on it,
  // measured on the tick clock.
  if (!restore_page_.empty() &&
      platform::CurrentClock().TickMs() - restore_page_created_ms_ > kRestorePageLifeMs)
    RemoveRestorePage();
  if (t % kSyncEveryTicks == 0) SyncShowOption();
  // Under an alert's modal loop the timer keeps ticking: no second summary meanwhile.
  if (t % kSummaryEveryTicks == 0 && !in_alert_) UpdateLastBackupSummary();
  // Rates are sampled only during a job: every tick adds idle samples, every 4 ticks (1 s) the
  // current rates, every 40 ticks (10 s) the averages.
  if (transfer_.backup_running || transfer_.restore_running) {
    transfer_.AddIdleSamples();
    if (t % kRateEveryTicks == 0) {
      transfer_.UpdateEncodeRate();
      transfer_.UpdateBitrate();
      transfer_.UpdateRestoreRate();
    }
    if (t % kAverageEveryTicks == 0) {
      transfer_.UpdateAverageBitrate();
      transfer_.UpdateAverageRestoreRate();
    }
  }
  UpdateStatusTexts();
  ++ticks_;
}

void ProgressPanel::OnPipeMessage(const PipeMessage& m) {
  // Cleared by every message and set again at the end only by a send notice with a negative
  // amount, so it stays set only while such notices are the latest.
  state_.network_problem = false;
  transfer_.ApplyPipeMessage(m);
  switch (m.code) {
    case MSG_BACKUP_START:
      if (GetOptionProgress()) ShowFrame(true);
      tray_->SetState(TRAY_PROGRESS);
      break;
    case MSG_RESTORE_START:
      tray_->SetState(TRAY_PROGRESS);
      break;
    case MSG_BACKUP_STOP:
      // Shown if the notify option is on; otherwise hidden only when the progress option showed
      // it, the user did nothing meanwhile and the result is 0, so a failed backup stays on
      // screen.
      if (GetOptionNotify()) ShowFrame(true);
      else if (GetOptionProgress() && !state_.user_acted && m.result == 0) ShowFrame(false);
      state_.user_acted = false;
      tray_->SetState(TRAY_GOOD);
      // Cleared so the next summaries may raise the quota and overdue alerts again.
      marks_.quota_shown = marks_.overdue_shown = false;
      // Loads numbered above this one started after the stop; ApplySummary clears stop_result only
      // for those. Example: 7 loads so far, the next line starts load 8 (or queues it); a load 7
      // still running when it returns leaves the stop result in place, load 8 clears it.
      loads_before_stop_ = summary_loads_;
      UpdateLastBackupSummary();
      // stop_result is set only for a failed backup; a success leaves it empty.
      state_.stop_result.reset();
      if (m.result != 0) {
        state_.last_result = m.result;
        state_.stop_result = m.result;
      }
      ++backups_ended_;
      break;
    case MSG_RESTORE_STOP:
      tray_->SetState(TRAY_GOOD);
      if (m.result != 0) state_.last_result = m.result;
      break;
    default:
      break;
  }
  if (!IsProgressCode(m.code)) start_->Enable();
  // Only starts and stops change which option the box stands for and the window's lines.
  if (m.code == MSG_BACKUP_START || m.code == MSG_BACKUP_STOP || m.code == MSG_RESTORE_START ||
      m.code == MSG_RESTORE_STOP) {
    SyncShowOption();
    UpdateStatusTexts();
  }
  if (m.code == MSG_SEND_PROGRESS && m.amount < 0) state_.network_problem = true;
}

void ProgressPanel::OnStatePipeMessage(const StatePipeMessage& snapshot) {
  // A snapshot replaces the model; the quota and overdue marks reset only on a change from running
  // to idle.
  const bool was_running = transfer_.backup_running;
  transfer_.ApplyStatePipeMessage(snapshot);
  if (transfer_.backup_running && GetOptionProgress()) ShowFrame(true);
  if (!transfer_.backup_running && was_running) marks_.quota_shown = marks_.overdue_shown = false;
  tray_->SetState(transfer_.backup_running || transfer_.restore_running ? TRAY_PROGRESS : TRAY_GOOD);
  // The same choice SyncShowOption makes.
  show_option_->SetValue(transfer_.backup_running ? GetOptionProgress() : GetOptionNotify());
  UpdateLastBackupSummary();
  UpdateStatusTexts();
}

void ProgressPanel::OnServiceConnection(const ServiceConnectionEvent& e) {
  switch (e.status) {
    case CONNECTION_OPEN:
      // What runs is the status pipe's to tell: its snapshot may have come before this news
      // from the other pipe, and the job it showed goes on.
      state_.last_result = 0;
      state_.service_failed = state_.connecting = false;
      if (!transfer_.backup_running && !transfer_.restore_running) start_->SetLabel(WxTr("&Start Backup"));
      break;
    case CONNECTION_FAILED:
      state_.service_failed = true;
      state_.connecting = false;
      state_.last_result =
          e.detail == kDetailTimeout ? RESULT_SERVICE_NOT_STARTED : RESULT_SERVICE_CONFIG_ERROR;
      start_->SetLabel(WxTr("&Start Backup"));
      break;
    case CONNECTION_PENDING:
      state_.connecting = true;
      state_.service_failed = false;
      state_.last_result = 0;
      start_->SetLabel(WxTr("&Start Backup"));
      break;
    case CONNECTION_SERVICE_STARTED:
      break;
  }
  // The tooltip follows the connection at once, not a summary load later.
  if (!transfer_.backup_running && !transfer_.restore_running) tray_->SetTooltip(IdleTooltip(state_));
  UpdateLastBackupSummary();
  UpdateStatusTexts();
}

// summary_count_ counts requests and goes to DecideAlerts, even when LoadSummary folds several
// requests into one load.
void ProgressPanel::UpdateLastBackupSummary() {
  ++summary_count_;
  LoadSummary();
}

void ProgressPanel::LoadSummary() {
  // A request during a load is remembered once; ApplySummary starts it when the running one
  // returns, so at most one load runs.
  if (summary_loading_) {
    summary_wanted_ = true;
    return;
  }
  summary_loading_ = true;
  // Numbered so ApplySummary can tell loads started after the last stop notice.
  const uint64_t load = ++summary_loads_;
  tasks_.Run<HistorySummary>([] { return LoadHistorySummary(); },
                             [this, load](HistorySummary s) { ApplySummary(std::move(s), load); });
}

void ProgressPanel::ReadViewSettings() {
  settings_.quota = GetCacheQuota();
  settings_.last_required_version = static_cast<uint64_t>(GetLastRequiredVersion());
  settings_.own_version = PackClientVersion(GetClientVersion());
}

void ProgressPanel::ApplySummary(HistorySummary summary, uint64_t load) {
  summary_loading_ = false;
  // Quota and version settings are reread with each summary and used by every tick's texts until
  // the next one.
  ReadViewSettings();
  ApplyHistorySummary(state_, summary);
  // Read after the last backup's end: from now on the history speaks for itself.
  if (load > loads_before_stop_) state_.stop_result.reset();
  ++summaries_done_;
  // Alerts and the idle tooltip only when no job runs; during one only the texts follow.
  if (!transfer_.backup_running && !transfer_.restore_running) {
    tray_->SetTooltip(IdleTooltip(state_));
    const AlertDecision d = DecideAlerts(state_, summary, marks_, NowMs(), GetWarningDays(),
                                         GetOptionQuotaWarn(), summary_count_);
    if (d.tray_bad) tray_->SetState(TRAY_BAD);
    UpdateStatusTexts();
    if (d.show_quota_alert || d.show_overdue_alert) {
      // When both alerts are due, only the quota one is shown this time.
      const bool quota = d.show_quota_alert;
      (quota ? marks_.quota_shown : marks_.overdue_shown) = true;
      (quota ? marks_.quota_open : marks_.overdue_open) = true;
      in_alert_ = true;
      {
        // Scoped so the dialog is destroyed before in_alert_ and the open mark are cleared.
        AlertDialog alert(this, quota ? AlertDialog::kOverQuota : AlertDialog::kOverdue);
        alert.ShowModal();
      }
      in_alert_ = false;
      (quota ? marks_.quota_open : marks_.overdue_open) = false;
    }
  } else {
    UpdateStatusTexts();
  }
  // The request queued while this load ran starts now.
  if (summary_wanted_) {
    summary_wanted_ = false;
    LoadSummary();
  }
}

void ProgressPanel::UpdateStatusTexts() {
  // Nothing on a hidden window is seen; it is brought up to date when shown.
  if (!GetParent() || !GetParent()->IsShown()) return;
  // Every visible value comes from the model; this method only copies what changed into the
  // controls.
  const ProgressView v = ComputeProgressView(transfer_, state_, settings_);

  bool relayout = false;
  // Records whether any line appeared or disappeared, which needs a new layout.
  auto show = [&relayout](wxWindow* w, bool on) {
    if (w->IsShown() != on) {
      w->Show(on);
      relayout = true;
    }
  };
  // Every line whole at the window's width: a long path breaks at a folder, not at the edge.
  relayout |= SetWrapped(headline_, headline_text_, v.headline);
  relayout |= SetWrapped(detail_, detail_text_, v.detail);
  relayout |= SetWrapped(summary_, summary_text_, v.summary);
  // The link is relabelled only while shown; hidden, it keeps its last text.
  if (v.link_shown) {
    relayout |= SetWrapped(link_, link_text_, v.link_label);
    link_->SetURL(Wx(v.link_url));
  }
  show(link_, v.link_shown);
  for (wxWindow* w : {static_cast<wxWindow*>(encoding_file_), static_cast<wxWindow*>(encoding_total_),
                      static_cast<wxWindow*>(encoding_rate_), static_cast<wxWindow*>(encoding_gauge_)})
    show(w, v.encoding_shown);
  for (wxWindow* w : {static_cast<wxWindow*>(transfer_line_), static_cast<wxWindow*>(network_total_),
                      static_cast<wxWindow*>(bitrate_), static_cast<wxWindow*>(network_gauge_)})
    show(w, v.network_shown);
  if (v.encoding_shown) {
    SetText(encoding_file_, v.encoding_file);
    SetText(encoding_total_, v.encoding_total);
    SetText(encoding_rate_, v.encoding_rate);
    if (encoding_gauge_->GetValue() != v.encoding_gauge) encoding_gauge_->SetValue(v.encoding_gauge);
  }
  if (v.network_shown) {
    SetText(transfer_line_, v.transfer_line);
    SetText(network_total_, v.network_total);
    SetText(bitrate_, v.bitrate);
    if (network_gauge_->GetValue() != v.network_gauge) network_gauge_->SetValue(v.network_gauge);
  }
  SetText(show_option_, v.check_label);
  // While disabled the button keeps Starting... or Cancelling... until a non-progress message
  // re-enables it.
  if (start_->IsEnabled()) SetText(start_, v.button_label);
  // Only a change of wrapped lines or visibility can change the needed size.
  if (relayout) GrowToFit();
}

bool ProgressPanel::SetWrapped(wxWindow* control, std::string& shown, const std::string& text) {
  // A control with an empty label is wrapped again even for the same text.
  if (text == shown && control->GetLabel() != wxString()) return false;
  shown = text;
  // The toolkit's label may measure a pixel or two wider than its pieces do.
  const wxString label = WrapToWidth(*control, Wx(text), text_width_ - FromDIP(4));
  if (control->GetLabel() == label) return false;
  control->SetLabel(label);
  return true;
}

void ProgressPanel::GrowToFit() {
  Layout();
  const wxSize need = GetSizer()->GetMinSize();
  const wxSize have = GetClientSize();
  // Example: needing 420×300 with 400×310 grows the frame by 20×0; any axis already large enough
  // adds 0.
  if (need.x <= have.x && need.y <= have.y) return;
  // The parent is the frame whose client area holds this panel.
  wxWindow* frame = GetParent();
  frame->SetClientSize(frame->GetClientSize() +
                       wxSize(std::max(0, need.x - have.x), std::max(0, need.y - have.y)));
  frame->Layout();
  Layout();
}

void ProgressPanel::OnRestoreFiles(wxCommandEvent&) {
  std::string target;
  // With auto-login a local page is written from the account's user name and password; the
  // previous page is removed first, so at most one exists, and its life starts now.
  if (GetOptionAutoLogin() && IsConfigured()) {
    RemoveRestorePage();
    std::string user;
    (void)LoadAccountUserName(&user);
    const std::string password = GetAccountPassword();
    const std::string page = WriteRestoreLoginPage(user, password);
    // An empty path means the page could not be written; nothing is opened.
    if (page.empty()) return;
    restore_page_ = page;
    restore_page_created_ms_ = platform::CurrentClock().TickMs();
    target = page;
  } else {
    // Without auto-login, or before the program is configured, the browser gets the public restore
    // address.
    target = RestorePageAddress();
  }
  OpenWithAssociatedProgram("text/html", target);
}

void ProgressPanel::OnUpdatePipeMessage(const UpdatePipeMessage& u) {
  switch (DecideUpdate(u, GetOptionAutoUpdate(), GetLastIgnoreVersion())) {
    case UpdateAction::kRunNow:
      RunUpdateInstaller(u);
      return;
    case UpdateAction::kNothing:
      return;
    case UpdateAction::kPrompt:
      break;
  }
  // Settling the older prompt here means that when its ShowModal returns, its own handler skips
  // storing or running anything.
  if (open_prompt_ && !open_prompt_->settled) {
    // A newer message replaces the prompt on screen: that one counts as declined.
    open_prompt_->settled = true;
    if (std::optional<int64_t> v = DeclinedVersionToStore(open_prompt_->update)) SetLastIgnoreVersion(*v);
    open_prompt_->dialog->EndModal(UpdateDialog::kCancelId);
  }
  // Shared, so the older handler still holds its own prompt after open_prompt_ points to a newer
  // one.
  auto prompt = std::make_shared<UpdatePrompt>();
  prompt->update = u;
  UpdateDialog dialog(this);
  // The dialog lives on this stack frame; the pointer is used only while its ShowModal runs.
  prompt->dialog = &dialog;
  open_prompt_ = prompt;
  const int answer = dialog.ShowModal();
  // Ended by the program's own close: the user gave no answer.
  if (program_.shut_down()) prompt->settled = true;
  if (!prompt->settled) {
    prompt->settled = true;
    if (answer == UpdateDialog::kOkId) RunUpdateInstaller(u);
    else if (std::optional<int64_t> v = DeclinedVersionToStore(u)) SetLastIgnoreVersion(*v);
  }
  // Cleared only if no newer prompt replaced this one.
  if (open_prompt_ == prompt) open_prompt_.reset();
}

}  // namespace zarn
