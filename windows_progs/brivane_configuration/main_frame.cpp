/*
 * The main window makes an empty holder panel for each notebook page, builds the shown tab at once
 * and the rest one per idle event, and shows quota figures refreshed from the synchroniser's
 * totals every 250 ms. Save runs as a chain of callbacks: a synchroniser pass when needed, the
 * options page's idle wait, the size wait dialog, the questions, then a worker task that writes
 * the selection and reports back on the GUI thread. The flags saving_ and closing_, shared by
 * Save, SaveEnded and OnClose, decide whether a close is vetoed, asked about or let through. The
 * destructor stops the timer and tasks and destroys the tabs before the synchroniser and store
 * they use.
 */
#include "brivane_configuration/main_frame.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include "brivane_configuration/backup_sets_page.h"
#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/main_frame_model.h"
#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/options_page.h"
#include "brivane_configuration/schedule_page.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "brivane_configuration/size_wait_dialog.h"
#include "core/configuration_store.h"
#include "core/param_names.h"
#include "core/param_store.h"
#include "core/parameters.h"
#include "core/scans.h"
#include "core/translation.h"
#include "gui/art.h"
#include "gui/display_fit.h"
#include "gui/history_panel.h"
#include "gui/link_opener.h"
#include "gui/text_format.h"
#include "gui/wx_support.h"

namespace zarn {
namespace {

// What the save on the worker did.
enum class SaveOutcome { kSaved, kSelectionFailed };

}  // namespace

MainFrame::MainFrame(std::unique_ptr<ConfigurationStore> store, std::unique_ptr<SelectionSync> sync)
    : wxFrame(nullptr, wxID_ANY, Wx(FormatText(Tr("Zarn Remote Backup (%s) - Configuration"), "1.6.4.6"))),
      store_(std::move(store)),
      sync_(std::move(sync)),
      quota_(GetCacheQuota()),
      quota_used_(GetCacheQuotaUsed()),
      display_timer_(this, kDisplayTimerId) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  // With the cached quota unknown, no Increase Quota button, gauge or label is made (gauge_ and
  // quota_label_ stay null) and the status bar gets two fields instead of four, matching the field
  // count ComputeQuotaDisplay returns.
  const bool quota_known = quota_ != kQuotaUnknown;
  auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
  notebook_ = new wxNotebook(panel, kNotebookId);
  notebook_->SetMinSize(FromDIP(wxSize(300, 200)));
  // The titles are in Tab order, so titles[tab] belongs to the page whose index is that Tab value.
  const wxString titles[kTabCount] = {WxTr("Backup Sets"), WxTr("File System"), WxTr("Schedule"), WxTr("Options"),
                                      WxTr("History")};
  for (int tab = 0; tab < kTabCount; ++tab) {
    // All pages exist from the start so the notebook shows every tab; BuildTab later fills a
    // holder through its vertical sizer.
    tab_holders_[tab] = new wxPanel(notebook_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    tab_holders_[tab]->SetSizer(new wxBoxSizer(wxVERTICAL));
    notebook_->AddPage(tab_holders_[tab], titles[tab]);
  }
  const int shown_tab = GetParamInt(param::kConfigWindowTab, 0);
  // For a stored tab 3 and five tabs the order is 3, 0, 1, 2, 4; an out-of-range stored value puts
  // tab 0 first.
  tabs_to_build_ = TabBuildOrder(shown_tab, kTabCount);
  // Only the first tab is built now; OnIdle builds the others, one per idle event.
  BuildTab(tabs_to_build_.front());

  wxButton* increase = quota_known ? new wxButton(panel, kIncreaseQuotaId, WxTr("Increase &Quota")) : nullptr;
  save_ = new wxButton(panel, wxID_SAVE);
  auto* cancel = new wxButton(panel, wxID_CANCEL);
  wxStatusBar* status = CreateStatusBar(quota_known ? 4 : 2, wxSTB_DEFAULT_STYLE | wxFULL_REPAINT_ON_RESIZE,
                                        wxID_ANY, "status_line");
  if (quota_known) {
    // Negative widths are proportions: the four fields share the bar as 2:3:3:2.
    const int widths[] = {-2, -3, -3, -2};
    status->SetStatusWidths(4, widths);
    quota_label_ = new wxStaticText(panel, wxID_ANY, wxString());
    gauge_ = new wxGauge(panel, wxID_ANY, kQuotaGaugeRange, wxDefaultPosition, FromDIP(wxSize(50, 25)),
                         wxGA_HORIZONTAL | wxGA_SMOOTH);
  } else {
    const int widths[] = {-3, -2};
    status->SetStatusWidths(2, widths);
  }

  const int gap = FromDIP(7);
  const int near = FromDIP(3);
  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  if (quota_known) {
    bottom->Add(increase, wxSizerFlags().CenterVertical().Border(wxLEFT, near));
    bottom->AddSpacer(FromDIP(14));
    auto* meter = new wxBoxSizer(wxVERTICAL);
    meter->AddSpacer(1);
    meter->Add(gauge_, wxSizerFlags(1).Expand());
    meter->Add(quota_label_);
    bottom->Add(meter, wxSizerFlags(17).Expand().Border(wxRIGHT, FromDIP(14)));
    bottom->AddStretchSpacer(3);
  } else {
    bottom->AddStretchSpacer(1);
  }
  bottom->Add(save_, wxSizerFlags().CenterVertical().Border(wxRIGHT, near));
  bottom->Add(cancel, wxSizerFlags().CenterVertical().Border(wxLEFT, near));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(notebook_, wxSizerFlags(1).Expand().Border(wxALL, gap));
  column->Add(bottom, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxBOTTOM, gap));
  panel->SetSizer(column);
  SetMinSize(FromDIP(wxSize(550, 150)));
  // Placement comes after the sizers are set, because SizeFittingTabs measures the panel's best
  // size.
  PlaceFromStoredGeometry();

  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { UpdateQuotaDisplay(); }, kDisplayTimerId);
  notebook_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGING, &MainFrame::OnPageChanging, this);
  notebook_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &MainFrame::OnPageChanged, this);
  Bind(EVT_SHELL_TREE_CHANGE, &MainFrame::OnFileSystemChange, this);
  Bind(EVT_FILE_LIST_CHANGE, &MainFrame::OnFileSystemChange, this);
  if (increase) increase->Bind(wxEVT_BUTTON, &MainFrame::OnIncreaseQuota, this);
  save_->Bind(wxEVT_BUTTON, &MainFrame::OnSave, this);
  cancel->Bind(wxEVT_BUTTON, &MainFrame::OnCancel, this);
  Bind(wxEVT_CLOSE_WINDOW, &MainFrame::OnClose, this);
  Bind(wxEVT_IDLE, &MainFrame::OnIdle, this);

  display_timer_.Start(250);
  // Called once here so the fields are filled before the first timer tick.
  UpdateQuotaDisplay();
  // The tabs of the selection stay closed to changes until the first pass has derived what the
  // sets select (the page-changing guard); the window itself stays usable.
  StartPass();
  // ChangeSelection sends no page-changing event, so the guard that vetoes tab changes during the
  // first pass cannot block the stored tab; tab 0 needs no call, being selected already.
  if (shown_tab > 0 && shown_tab < kTabCount) notebook_->ChangeSelection(shown_tab);
}

MainFrame::~MainFrame() {
  // The timer and the worker tasks stop first so no tick or task result reaches a window being
  // torn down.
  display_timer_.Stop();
  tasks_.StopAll();
  // The tabs use the synchroniser to the end of their lives.
  DestroyChildren();
  // The synchroniser goes before the store because it works on the store.
  sync_.reset();
  store_.reset();
}

// A tab counts as built exactly when its page pointer is set; an index out of range is never
// built.
bool MainFrame::IsTabBuilt(int tab) const {
  switch (tab) {
    case kSetsTab:
      return sets_page_ != nullptr;
    case kFileSystemTab:
      return file_system_page_ != nullptr;
    case kScheduleTab:
      return schedule_page_ != nullptr;
    case kOptionsTab:
      return options_page_ != nullptr;
    case kHistoryTab:
      return history_page_ != nullptr;
    default:
      return false;
  }
}

void MainFrame::BuildTab(int tab) {
  // Out-of-range and repeated calls return here, so the accessors, the page events and OnIdle may
  // all call it for the same tab.
  if (tab < 0 || tab >= kTabCount || IsTabBuilt(tab)) return;
  wxPanel* holder = tab_holders_[tab];
  wxWindow* page = nullptr;
  switch (tab) {
    case kSetsTab:
      page = sets_page_ = new BackupSetsPage(holder, wxID_ANY, *sync_);
      break;
    case kFileSystemTab:
      page = file_system_page_ = new FileSystemPanel(holder, wxID_ANY, sync_.get(), nullptr);
      break;
    case kScheduleTab:
      page = schedule_page_ = new SchedulePanel(holder, wxID_ANY);
      break;
    case kOptionsTab:
      // The callback refreshes the File System tab only when that tab has been built.
      page = options_page_ = new OptionsPanel(holder, wxID_ANY, sync_.get(), [this] {
        if (file_system_page_) file_system_page_->RefreshAfterSetChanges();
      });
      break;
    default:
      // Only kHistoryTab reaches here, the range having been checked above.
      page = history_page_ = new StatusPanel(holder, wxID_ANY);
      break;
  }
  holder->GetSizer()->Add(page, wxSizerFlags(1).Expand());
  holder->InvalidateBestSize();
  // A tab made in a page that is smaller than it needs (the window not sized yet, or about to
  // grow for it) keeps its own size until the page has grown: the toolkit complains of every
  // control given less room than it needs.
  const wxSize needed = page->GetBestSize();
  const wxSize room = holder->GetClientSize();
  if (room.x >= needed.x && room.y >= needed.y) holder->Layout();
  else page->SetSize(wxSize(std::max(room.x, needed.x), std::max(room.y, needed.y)));
  // Removing the tab whichever way it was built keeps OnIdle from picking an already-built tab.
  std::erase(tabs_to_build_, tab);
  // In fit mode the window only grows: IncTo keeps the larger of each dimension, and a maximized
  // window is left alone.
  if (fit_to_tabs_ && !IsMaximized()) {
    wxSize size = GetSize();
    size.IncTo(SizeFittingTabs());
    if (size != GetSize()) SetSize(size);
  }
}

void MainFrame::OnIdle(wxIdleEvent& event) {
  // Skipped so other idle handlers still run.
  event.Skip();
  if (tabs_to_build_.empty() || IsBeingDeleted()) return;
  BuildTab(tabs_to_build_.front());
  // RequestMore asks for another idle event even without new input, so the remaining tabs are
  // built without waiting for user activity.
  if (!tabs_to_build_.empty()) event.RequestMore();
}

BackupSetsPage* MainFrame::backup_sets_page() {
  BuildTab(kSetsTab);
  return sets_page_;
}

FileSystemPanel* MainFrame::file_system_page() {
  BuildTab(kFileSystemTab);
  return file_system_page_;
}

SchedulePanel* MainFrame::schedule_page() {
  BuildTab(kScheduleTab);
  return schedule_page_;
}

OptionsPanel* MainFrame::options_page() {
  BuildTab(kOptionsTab);
  return options_page_;
}

StatusPanel* MainFrame::history_page() {
  BuildTab(kHistoryTab);
  return history_page_;
}

wxSize MainFrame::SizeFittingTabs() {
  // GTK's fonts and controls are larger than the size was made for: every tab must fit.
  wxSize first = FromDIP(wxSize(650, 400));
  // The notebook's minimum (300x200 DIPs from the constructor) is lifted while measuring so the
  // best size reflects what the built pages need, then restored.
  const wxSize minimum = notebook_->GetMinSize();
  notebook_->SetMinSize(wxDefaultSize);
  wxSize fit = ClientToWindowSize(notebook_->GetParent()->GetBestSize());
  // The status bar lies outside the panel, so its height is added to the window size; the result
  // is never below 650x400 DIPs.
  fit.y += GetStatusBar()->GetSize().y;
  notebook_->SetMinSize(minimum);
  first.IncTo(fit);
  return first;
}

void MainFrame::PlaceFromStoredGeometry() {
  const std::pair<int, int> size = GetParamPair(param::kConfigWindowSize);
  // Fit mode only when both stored values are -1.
  fit_to_tabs_ = size.first == -1 && size.second == -1;
  SetSize(fit_to_tabs_ ? SizeFittingTabs() : wxSize(size.first, size.second));
  const std::pair<int, int> place = GetParamPair(param::kConfigWindowLocation);
  // A location with a negative coordinate is not applied, leaving the default position.
  if (place.first >= 0 && place.second >= 0) Move(place.first, place.second);
  // Stored on a larger screen, it may not fit this one.
  FitOnDisplay(this);
  // Maximizing after the fit keeps the restored size the fitted one.
  if (GetParamBool(param::kConfigWindowIsMaximized, false)) Maximize();
}

void MainFrame::StoreGeometry() {
  const wxPoint place = GetPosition();
  const wxSize size = GetSize();
  SetParamPair(param::kConfigWindowLocation, {place.x, place.y});
  SetParamPair(param::kConfigWindowSize, {size.x, size.y});
  SetParamBool(param::kConfigWindowIsMaximized, IsMaximized());
  // The tab stored here is the one built first at the next start.
  SetParamInt(param::kConfigWindowTab, notebook_->GetSelection());
}

bool MainFrame::HasChanges() const {
  // Unbuilt tabs have null pointers and count as unchanged.
  return (sets_page_ && sets_page_->change_count() > 0) ||
         (file_system_page_ && file_system_page_->change_count() > 0) || (options_page_ && options_page_->HasChanged()) ||
         (schedule_page_ && schedule_page_->HasChanged());
}

void MainFrame::UpdateQuotaDisplay() {
  int64_t files = 0;
  int64_t bytes = 0;
  sync_->GetTotals(&files, &bytes);
  const QuotaDisplay display = ComputeQuotaDisplay(quota_, quota_used_, files, bytes);
  wxStatusBar* status = GetStatusBar();
  // The loop stops at the shorter of the computed fields and the bar's fields.
  for (size_t i = 0; i < display.fields.size() && static_cast<int>(i) < status->GetFieldsCount(); ++i) {
    const wxString text = Wx(display.fields[i]);
    // Each text is set only when it differs, so unchanged 250 ms ticks cause no repaint.
    if (status->GetStatusText(static_cast<int>(i)) != text) status->SetStatusText(text, static_cast<int>(i));
  }
  // With the quota unknown has_gauge is false and gauge_ is null, so nothing below runs.
  if (!display.has_gauge || !gauge_) return;
  if (gauge_->GetValue() != display.gauge_value) gauge_->SetValue(display.gauge_value);
  const wxString label = Wx(display.label);
  const wxColour colour = display.label_red ? *wxRED : wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
  if (quota_label_->GetLabel() != label || quota_label_->GetForegroundColour() != colour) {
    quota_label_->SetForegroundColour(colour);
    quota_label_->SetLabel(label);
    // The new label may be wider or narrower, so its sizer is laid out again.
    quota_label_->GetParent()->Layout();
  }
}

void MainFrame::StartPass() {
  sync_->Start([this] { PassDone(); });
}

void MainFrame::PassDone() {
  // Only a built Sets tab that is currently shown is told the pass ended.
  if (sets_page_ && notebook_->GetSelection() == kSetsTab) sets_page_->OnSyncPassDone();
}

void MainFrame::OnPageChanging(wxBookCtrlEvent& event) {
  const int from = event.GetOldSelection();
  const int to = event.GetSelection();
  // Moving into or out of Sets or File System is vetoed while a pass runs, the first pass
  // included; moves among the other three tabs are always allowed.
  const bool selection_tab = from == kSetsTab || from == kFileSystemTab || to == kSetsTab || to == kFileSystemTab;
  if (selection_tab && sync_->IsRunning()) {
    event.Veto();
    return;
  }
  // The count makes one pass per batch of changes: leaving with count 3 after the last pass saw 1
  // starts a pass and records 3, and leaving again without new changes starts none.
  if (from == kFileSystemTab && file_system_page_ && file_system_page_->change_count() > last_file_system_count_) {
    StartPass();
    last_file_system_count_ = file_system_page_->change_count();
  }
  // Building before the change means the page exists when it is shown.
  BuildTab(to);
}

void MainFrame::OnPageChanged(wxBookCtrlEvent& event) {
  event.Skip();
  // Returns at once when OnPageChanging already built the tab.
  BuildTab(event.GetSelection());
  switch (event.GetSelection()) {
    case kSetsTab:
      // Not null: the tab was built just above.
      sets_page_->OnShown();
      break;
    case kFileSystemTab:
      // The Backup Sets tab may not be made yet (nothing changed there then).
      if (sets_page_ && sets_page_->change_count() > last_set_count_) {
        file_system_page_->RefreshAfterSetChanges();
        last_set_count_ = sets_page_->change_count();
      } else {
        // Without new set changes only the tooltip flag needs refreshing, not the whole tab.
        file_system_page_->RefreshTooltipFlag();
      }
      break;
    default:
      break;
  }
}

void MainFrame::OnFileSystemChange(wxCommandEvent&) {
  // A choice that lands once the File System tab was left (a click's toggle runs after the
  // click, and the tab may have been clicked meanwhile; a question is answered later) reaches
  // the sets through a pass of its own, as leaving the tab would have started.
  if (!file_system_page_ || notebook_->GetSelection() == kFileSystemTab) return;
  // Only changes newer than the last pass start another.
  if (file_system_page_->change_count() <= last_file_system_count_) return;
  StartPass();
  last_file_system_count_ = file_system_page_->change_count();
}

void MainFrame::OnIncreaseQuota(wxCommandEvent&) { OpenWithAssociatedProgram("text/html", QuotaPurchaseAddress()); }

void MainFrame::OnSave(wxCommandEvent&) {
  // Ignored while a pass runs; Save itself ignores a repeated click through saving_.
  if (sync_->IsRunning()) return;
  Save();
}

void MainFrame::OnCancel(wxCommandEvent&) {
  if (saving_) return;
  // closing_ makes OnClose skip the Save Changes question.
  closing_ = true;
  Close();
}

void MainFrame::Save() {
  if (saving_) return;
  saving_ = true;
  // Save stays disabled until SaveEnded.
  save_->Disable();
  // Folder choices made in the File System tab reach the sets' files through a pass first.
  if (notebook_->GetSelection() == kFileSystemTab || sync_->IsRunning()) {
    // The callback does what StartPass's would, then carries the save on.
    sync_->Start([this] {
      PassDone();
      SaveAfterPass();
    });
    return;
  }
  SaveAfterPass();
}

void MainFrame::SaveAfterPass() {
  // A changed gray-list choice is applied to the selection before it is measured or saved.
  if (!options_page_) {
    SaveAfterSizes();
    return;
  }
  // The save goes on from the options page's callback once that page is idle.
  options_page_->WhenIdle([this] { SaveAfterSizes(); });
}

void MainFrame::SaveAfterSizes() {
  if (quota_ != kQuotaUnknown) {
    // The size wait only matters for the over-quota test, so it runs only with a known quota;
    // cancelling it ends the save and closes the window without writing anything.
    SizeWaitDialog wait(this, wxID_ANY, *sync_);
    if (wait.RunIfBusy() == wxID_CANCEL) {
      SaveEnded(true);
      return;
    }
  }
  int64_t files = 0;
  int64_t bytes = 0;
  sync_->GetTotals(&files, &bytes);
  if (files == 0) {
    wxMessageDialog ask(this,
                        WxTr("You have not selected any files to back up. If you continue, nothing will be "
                             "backed up by Zarn.\n\nDo you still want to quit?"),
                        WxTr("No files selected"), wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_QUESTION);
    // Any answer but OK ends the save with the window left open.
    if (ask.ShowModal() != wxID_OK) {
      SaveEnded(false);
      return;
    }
  }
  // Sizes are counted as ComputeQuotaDisplay counts them: quota 1000, used 900 and a selection of
  // 200 give 1100, over the quota.
  if (IsOverQuota(quota_, quota_used_, bytes < 0 || files == 0 ? 0 : bytes)) {
    wxMessageDialog ask(this,
                        WxTr("You are trying to close the Zarn Configuration application, but you are over "
                             "quota.\n\nClick OK to discard your changes and use your previously saved "
                             "configuration."),
                        WxTr("Over Quota"), wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_WARNING);
    // OK discards the selection changes but still saves the options and schedule, then closes.
    if (ask.ShowModal() != wxID_OK) {
      SaveEnded(false);
      return;
    }
    // Only the selection is over the quota: the options and the schedule are kept.
    SaveOptionsAndSchedule();
    SaveEnded(true);
    return;
  }
  WriteConfiguration();
}

void MainFrame::SaveOptionsAndSchedule() {
  if (options_page_) options_page_->Save();
  if (schedule_page_) schedule_page_->Save();
}

void MainFrame::WriteConfiguration() {
  SaveOptionsAndSchedule();
  // Everything the worker needs is read here on the GUI thread; the task captures only plain
  // values and the synchroniser pointer, never a widget.
  const bool gray_list_changed = options_page_ && options_page_->GrayListChanged();
  const bool show_protected = options_page_ && options_page_->Shown().graylist;
  const bool selection_changed = (sets_page_ && sets_page_->change_count() > 0) ||
                                 (file_system_page_ && file_system_page_->change_count() > 0) || gray_list_changed;
  // Nothing may change the selection while it is written.
  notebook_->Disable();
  // The raw pointer is captured, not the owner; the destructor stops the tasks before sync_ is
  // reset.
  SelectionSync* sync = sync_.get();
  tasks_.Run<SaveOutcome>(
      [sync, selection_changed, gray_list_changed, show_protected] {
        if (selection_changed) {
          const bool saved = sync->SaveSelection();
          // The engine scans the sets and the file system again on its next run.
          SetFsScanPending(true);
          SetSetScanPending(true);
          if (!saved) return SaveOutcome::kSelectionFailed;
          // The choice means something only together with the selection saved for it.
          if (gray_list_changed) SetOptionGrayList(show_protected);
        } else {
          // With no selection change the saved selection is left as it is.
          UpdateFilterFolderListFromSaved();
        }
        SetConfigured(true);
        return SaveOutcome::kSaved;
      },
      [this, show_protected](SaveOutcome outcome) {
        // On failure the window stays open with the edits, and SaveEnded re-enables Save and the
        // notebook.
        if (outcome == SaveOutcome::kSelectionFailed) {
          wxMessageDialog error(this,
                                WxTr("Zarn was unable to save all of your configuration data. If this "
                                     "persists, please contact Zarn support."),
                                WxTr("Error Saving Configuration"), wxOK | wxICON_ERROR);
          error.ShowModal();
          SaveEnded(false);
          return;
        }
        if (options_page_) {
          OptionValues saved = options_page_->Shown();
          // The gray-list value recorded as saved is the one captured when the save began,
          // matching what the worker wrote.
          saved.graylist = show_protected;
          options_page_->MarkSaved(saved);
        }
        SaveEnded(true);
      });
}

void MainFrame::SaveEnded(bool closing) {
  saving_ = false;
  save_->Enable();
  notebook_->Enable();
  // A successful save sets closing_ so OnClose does not ask again; a failure or a cancel clears
  // the closing_ that OnClose's Yes set, so the next close box asks anew.
  closing_ = closing;
  if (closing) Close();
}

void MainFrame::OnClose(wxCloseEvent& event) {
  // The geometry is stored on every close request, including vetoed ones.
  StoreGeometry();
  // A close that cannot be vetoed goes through even during a save.
  if (saving_ && event.CanVeto()) {
    event.Veto();  // the save closes the window when it is done
    return;
  }
  // Closes through Save or Cancel set closing_ and skip the question.
  if (!closing_ && event.CanVeto() && HasChanges()) {
    wxMessageDialog ask(this, WxTr("Would you like to save your changes?"), WxTr("Save Changes?"),
                        wxYES_NO | wxCANCEL | wxICON_QUESTION);
    switch (ask.ShowModal()) {
      case wxID_CANCEL:
        event.Veto();
        return;
      case wxID_YES:
        // The save closes the window when it is done, and leaves it open when the user cancels
        // at one of its questions or the save fails.
        event.Veto();
        closing_ = true;
        Save();
        return;
      // No closes without saving.
      default:
        break;
    }
  }
  display_timer_.Stop();
  Destroy();
}

}  // namespace zarn
