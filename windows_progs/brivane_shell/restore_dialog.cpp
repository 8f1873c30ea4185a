/*
 * Builds and runs the restore dialog. The constructor lays out the intro, the version list and the
 * buttons, then fills the list at once for one file, or through the lister_ worker for a folder or
 * several items. Restore and Copy To turn the selected row's backup time into a request; Copy To
 * for several items first runs CheckCopy on sender_. Send opens the progress window and writes the
 * request on sender_, then delivers the answer with PostToGui. Workers capture alive_, which the
 * destructor clears before it stops and joins both workers, so results that arrive late are
 * dropped.
 */
#include "brivane_shell/restore_dialog.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>

#include <functional>
#include <unordered_set>

#include "brivane_shell/folder_browser_dialog.h"
#include "brivane_shell/gui_handover.h"
#include "brivane_shell/restore_items.h"
#include "brivane_shell/restore_progress_window.h"
#include "brivane_shell/restore_request_writer.h"
#include "core/log.h"
#include "core/translation.h"
#include "gui/art.h"
#include "gui/busy_spinner.h"
#include "gui/display_fit.h"
#include "gui/wx_support.h"
#include "platform/file_system.h"
#include "platform/windows_path.h"

namespace zarn {

namespace {

// Ids start at 100, so kRestoreId is 101 and kCopyToId is 102.
enum { kListId = 100, kRestoreId, kCopyToId };

}  // namespace

// Links are not followed, so a link whose target is missing still counts as present; any nonzero
// Stat result counts as absent.
bool PathExists(const std::string& path) {
  platform::FileInfo info;
  return platform::CurrentFileSystem().Stat(path, /*follow_links=*/false, &info) == 0;
}

RestoreVersionsDialog::RestoreVersionsDialog(RestoreJob job)
    : wxDialog(nullptr, wxID_ANY, WxTr("Restore Files"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER),
      job_(std::move(job)) {
  wxIconBundle icons;
  // One icon bundle holds four sizes, so the window system can pick the one that fits.
  for (int size : {16, 24, 32, 48}) icons.AddIcon(ArtIcon(ArtId::kAppIcon, size));
  SetIcons(icons);
  auto* panel = new wxPanel(this);
  auto* column = new wxBoxSizer(wxVERTICAL);

  auto* head = new wxBoxSizer(wxHORIZONTAL);
  head->Add(new wxStaticBitmap(panel, wxID_ANY, Art(ArtId::kAppIcon, wxSize(32, 32))),
            wxSizerFlags().Border(wxRIGHT, panel->FromDIP(12)));
  intro_ = new wxStaticText(panel, wxID_ANY, Wx(DialogIntroText(job_.display_name, job_.in_manifest)));
  intro_->Wrap(panel->FromDIP(380));
  head->Add(intro_, wxSizerFlags(1));
  column->Add(head, wxSizerFlags().Expand().Border());

  label_ = new wxStaticText(panel, wxID_ANY, Wx(VersionsLabel(job_.display_name)));
  column->Add(label_, wxSizerFlags().Border(wxLEFT | wxRIGHT | wxTOP));
  list_ = new wxListCtrl(panel, kListId, wxDefaultPosition, wxDefaultSize,
                         wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_THEME);
  // Each date column is as wide as a sample date string plus 24 DIP of padding.
  const int date_width = list_->GetTextExtent("00/00/0000 00:00 PM").GetWidth() + list_->FromDIP(24);
  list_->AppendColumn(WxTr("Backup Time"), wxLIST_FORMAT_LEFT, date_width);
  // OneFile needs a non-empty display name and no folder; only then are the modified-time and size
  // columns added.
  if (OneFile()) {
    list_->AppendColumn(WxTr("Modified Time"), wxLIST_FORMAT_LEFT, date_width);
    list_->AppendColumn(WxTr("File Size"), wxLIST_FORMAT_LEFT,
                        list_->GetTextExtent("000.0 MB").GetWidth() + list_->FromDIP(24));
  }
  list_->SetMinSize(list_->FromDIP(wxSize(440, 220)));
  // The one column of backup runs takes the list's width.
  if (!OneFile()) list_->SetColumnWidth(0, list_->GetMinSize().x - list_->FromDIP(8));
  column->Add(list_, wxSizerFlags(1).Expand().Border());

  column->Add(new wxStaticLine(panel), wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  spinner_ = new BusySpinner(panel, wxID_ANY);
  spinner_->Hide();
  copy_ = new wxButton(panel, kCopyToId, WxTr("&Copy To..."));
  restore_ = new wxButton(panel, kRestoreId, WxTr("&Restore"));
  cancel_ = new wxButton(panel, wxID_CANCEL, WxTr("&Cancel"));
  buttons->Add(spinner_, wxSizerFlags().CenterVertical());
  buttons->AddStretchSpacer();
  buttons->Add(copy_, wxSizerFlags().Border(wxRIGHT));
  buttons->Add(restore_, wxSizerFlags().Border(wxRIGHT));
  buttons->Add(cancel_);
  column->Add(buttons, wxSizerFlags().Expand().Border());

  panel->SetSizer(column);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(panel, wxSizerFlags(1).Expand());
  SetSizerAndFit(outer);

  // The one file's own entry, or the backup runs for a folder or several items.
  const ManifestFile* entry =
      job_.manifest ? job_.manifest->GetFile(OneFile() ? job_.selection.front() : kSimpleMapEntry)
                    : nullptr;
  // With no manifest or no entry, ListVersions gets null directly and no worker is started.
  if (OneFile() || !entry) {
    ShowVersions(ListVersions(entry, OneFile(), VersionDatePattern()));
  } else {
    // Of the backup runs, those in which something of the selection was there: the manifest is
    // searched on a worker, the rows come when it is done.
    listing_ = true;
    spinner_->Show();
    spinner_->Start();
    // The worker and its posted callback hold a copy of the token, so the callback can still check
    // it after the dialog is gone.
    std::shared_ptr<bool> alive = alive_;
    // The manifest reference and the selection are copied into the worker, so the worker never
    // reads job_.
    lister_.Start([this, alive, manifest = job_.manifest, selection = job_.selection, entry] {
      std::unordered_set<uint32_t> existed =
          BackupTimesSelectionExisted(*manifest, selection, entry->GetVersions());
      // When a stop is requested, nothing is posted and no rows arrive.
      if (ThreadShouldStop()) return;
      PostToGui([this, alive, entry, existed = std::move(existed)] {
        // If the dialog is already being destroyed, the result is dropped.
        if (!*alive) return;
        listing_ = false;
        spinner_->StopInactive();
        spinner_->Hide();
        Layout();
        ShowVersions(ListVersions(entry, false, VersionDatePattern(),
                                  [&existed](uint32_t time) { return existed.count(time) != 0; }));
      });
    });
  }
  // The buttons start disabled until a row is selected, including while listing is still in
  // progress.
  UpdateButtons();

  list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { UpdateButtons(); });
  list_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { UpdateButtons(); });
  restore_->Bind(wxEVT_BUTTON, &RestoreVersionsDialog::OnRestore, this);
  copy_->Bind(wxEVT_BUTTON, &RestoreVersionsDialog::OnCopyTo, this);
  // Cancel destroys the dialog without a close event; it is disabled while a request is being
  // sent.
  cancel_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Destroy(); });
  Bind(wxEVT_CLOSE_WINDOW, &RestoreVersionsDialog::OnClose, this);
}

RestoreVersionsDialog::~RestoreVersionsDialog() {
  *alive_ = false;
  lister_.RequestStop();
  sender_.RequestStop();
  // Both workers are joined before the members they used are destroyed.
  lister_.Join();
  sender_.Join();
}

void RestoreVersionsDialog::ShowVersions(VersionList versions) {
  versions_ = std::move(versions);
  for (size_t i = 0; i < versions_.rows.size(); ++i) {
    const VersionRow& row = versions_.rows[i];
    // Each row is inserted at its own index, so a list row maps straight to versions_.rows, which
    // ChosenTime relies on.
    const long at = list_->InsertItem(static_cast<long>(i), Wx(row.backup_text));
    if (OneFile()) {
      list_->SetItem(at, 1, Wx(row.modified_text));
      list_->SetItem(at, 2, Wx(row.size_text));
    }
  }
  // A negative value means no row is selected in advance.
  if (versions_.selected >= 0) {
    list_->SetItemState(versions_.selected, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                        wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  }
  UpdateButtons();
}

std::optional<int64_t> RestoreVersionsDialog::ChosenTime() const {
  const long row = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  // A selected row with no matching entry in versions_ counts as no choice.
  if (row < 0 || row >= static_cast<long>(versions_.rows.size())) return std::nullopt;
  return versions_.rows[static_cast<size_t>(row)].backup_time;
}

void RestoreVersionsDialog::UpdateButtons() {
  // While sending, every button is disabled; Copy To and Restore also need a chosen row.
  const bool chosen = !sending_ && ChosenTime().has_value();
  copy_->Enable(chosen);
  restore_->Enable(chosen);
  cancel_->Enable(!sending_);
}

void RestoreVersionsDialog::OnRestore(wxCommandEvent&) {
  wxMessageDialog question(this, Wx(OverwriteQuestion(OneFile())), WxTr(kProductCaption),
                           wxYES_NO | wxCANCEL | wxICON_QUESTION);
  const int answer = question.ShowModal();
  const std::optional<int64_t> chosen = ChosenTime();
  // Cancel, closing the question, or a selection lost in the meantime ends the dialog without
  // restoring anything.
  if ((answer != wxID_YES && answer != wxID_NO) || !chosen) {
    Destroy();
    return;
  }
  const bool overwrite = answer == wxID_YES;
  // Base is left empty when overwriting or for one file; otherwise it is the selection's common
  // parent folder.
  const std::string base = overwrite || OneFile() ? std::string() : CommonParentFolder(job_.selection);
  Send(*chosen, base, std::string(), overwrite);
}

void RestoreVersionsDialog::OnCopyTo(wxCommandEvent&) {
  std::string base, target;
  bool overwrite = false;
  if (OneFile()) {
    const wxFileName current(FileDialogPath(job_.selection.front()));
    wxFileDialog save(this, WxTr("Restore File As"), current.GetPath(), current.GetFullName(),
                      WxTr("All Files (*.*)") + "|*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    // Stays in scope for as long as the chooser is shown.
    const FitDialogsOnDisplay fit;  // GTK's chooser opens at a size of its own
    if (save.ShowModal() != wxID_OK) {
      Destroy();
      return;
    }
    // The chosen path is converted to a Windows path; if that fails, a warning is logged and the
    // dialog closes.
    std::optional<std::string> chosen = WindowsPathOfDialog(save.GetPath());
    if (!chosen) {
      LogWarning("Cannot restore to %s", Utf8(save.GetPath()).c_str());
      Destroy();
      return;
    }
    base = job_.selection.front();
    target = *chosen;
    overwrite = true;  // the save dialog has asked already
  } else {
    FolderBrowserDialog browse(this, WxTr("Select a folder to save your restored files in."));
    std::optional<std::string> chosen;
    if (browse.ShowModal() == wxID_OK) chosen = WindowsPathOfDialog(browse.GetPath());
    if (!chosen) {
      Destroy();
      return;
    }
    target = *chosen;
    // A trailing backslash is added: "D:\Restore" becomes "D:\Restore\".
    if (target.empty() || target.back() != '\\') target += '\\';
    // Each item lands under the chosen folder as itself, a folder as that folder.
    base = CopyToBase(job_.selection);
  }
  // The time is read after the modal chooser closes; if no row is chosen by then, the dialog ends.
  const std::optional<int64_t> chosen_time = ChosenTime();
  if (!chosen_time) {
    Destroy();
    return;
  }
  // One file is sent straight away; several items are first checked for what they would replace.
  if (OneFile()) {
    Send(*chosen_time, base, target, overwrite);
  } else {
    CheckCopy(*chosen_time, base, target);
  }
}

void RestoreVersionsDialog::CheckCopy(int64_t chosen_time, std::string base, std::string target) {
  // The buttons are disabled before the worker starts, so nothing can be chosen again while the
  // check runs.
  Busy();
  // Which files would land on something is the file system's to say: asked on the worker.
  std::shared_ptr<bool> alive = alive_;
  sender_.Start([this, alive, manifest = job_.manifest, selection = job_.selection, chosen_time,
                 base = std::move(base), target = std::move(target)] {
    // The items are built as if overwriting, and the file system is then asked whether any of
    // their targets already exist.
    const bool replaces = WouldReplaceAny(
        BuildRestoreItems(*manifest, selection, chosen_time, base, target, true, PathExists),
        PathExists);
    if (ThreadShouldStop()) return;
    PostToGui([this, alive, chosen_time, base, target, replaces] {
      // The result is dropped if the dialog has gone.
      if (*alive) OnCopyChecked(chosen_time, base, target, replaces);
    });
  });
}

void RestoreVersionsDialog::OnCopyChecked(int64_t chosen_time, const std::string& base,
                                          const std::string& target, bool replaces) {
  bool overwrite = false;
  // When nothing would be replaced, the request is sent with overwrite false and no question is
  // asked.
  if (replaces) {
    wxMessageDialog question(this, Wx(ExistingItemsQuestion()), WxTr(kProductCaption),
                             wxYES_NO | wxCANCEL | wxICON_QUESTION);
    const int answer = question.ShowModal();
    // Cancel or closing the question ends the dialog without sending.
    if (answer != wxID_YES && answer != wxID_NO) {
      Destroy();
      return;
    }
    overwrite = answer == wxID_YES;
  }
  Send(chosen_time, base, target, overwrite);
}

void RestoreVersionsDialog::Busy() {
  sending_ = true;
  UpdateButtons();
  spinner_->Show();
  spinner_->Start();
  // Layout is redone so the spinner that has just been shown gets its space.
  Layout();
}

void RestoreVersionsDialog::Send(int64_t chosen_time, std::string base, std::string target,
                                 bool overwrite) {
  // The window is there before the request, so that it sees the restore's end however soon the
  // engine gets to it.
  ShowRestoreProgress();
  Busy();
  sender_.Join();  // a check before it has ended
  // The worker carries only a plain token: wx's references to a window may be made and dropped
  // on the GUI thread alone. The dialog clears it when it goes.
  std::shared_ptr<bool> alive = alive_;
  sender_.Start([this, alive, manifest = job_.manifest, selection = job_.selection, chosen_time,
                 base = std::move(base), target = std::move(target), overwrite] {
    RestoreItemArray items =
        BuildRestoreItems(*manifest, selection, chosen_time, base, target, overwrite, PathExists);
    RestoreRequestAnswer answer = RestoreRequestAnswer::kNoAnswer;
    int64_t restore_id = 0;
    // The three empty strings are passed as they are; the id and the answer come back through the
    // two pointers.
    RestoreRequestWriter().WriteRestoreRequest(items, "", "", "", &restore_id, &answer);
    if (ThreadShouldStop()) return;
    PostToGui([this, alive, answer, restore_id] {
      // The progress window waits for this request by its id from now on, or no longer.
      AnswerRestoreProgress(answer == RestoreRequestAnswer::kTaken ? restore_id : 0);
      // The progress window gets its answer even when the dialog has gone; OnSent runs only while
      // the dialog is alive.
      if (*alive) OnSent(answer);
    });
  });
}

void RestoreVersionsDialog::OnSent(RestoreRequestAnswer answer) {
  sending_ = false;
  spinner_->StopInactive();
  // Any answer other than kTaken shows an error before the dialog closes.
  if (answer != RestoreRequestAnswer::kTaken) {
    wxMessageDialog failed(this, Wx(RequestNotTakenText(answer)), WxTr(kProductCaption),
                           wxOK | wxICON_ERROR);
    failed.ShowModal();
  }
  Destroy();
}

void RestoreVersionsDialog::OnClose(wxCloseEvent& event) {
  // While a request is being sent, a close that can be vetoed is refused; a forced close destroys
  // the dialog, and the destructor then drops the answer.
  if (sending_ && event.CanVeto()) {
    event.Veto();
    return;
  }
  Destroy();
}

// The dialog has no parent and frees itself through Destroy, so the returned pointer is valid only
// until that happens.
RestoreVersionsDialog* StartRestoreDialog(RestoreJob job) {
  auto* dialog = new RestoreVersionsDialog(std::move(job));
  dialog->CentreOnScreen();
  dialog->Show();
  dialog->Raise();
  return dialog;
}

}  // namespace zarn
