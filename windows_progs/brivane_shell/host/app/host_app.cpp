/*
 * Runs the host as a short-lived wx application. OnInit parses the raw arguments, warns of items
 * left out, creates the COM runtime and the ContextMenuHost, and queues the first Attempt on the
 * event loop. Attempt builds the menu and retries on retry_ until something is offered or the wait
 * runs out. Offer then either invokes the restore verb or pops the menu up. Done gives the
 * handlers back and starts unload_check_, which ends the loop once no server module is loaded and
 * no top-level window is left.
 */
#include "host_app.h"

#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <cstdio>

#include "brivane_shell/selection_model.h"
#include "core/translation.h"
#include "gui/wx_support.h"

namespace zarn {

bool HostApp::OnInit() {
  InstallToolkitSupport();
  // Destroying the pop-up anchor must not end the program; only OnUnloadCheck decides when the
  // loop ends.
  SetExitOnFrameDelete(false);
  std::string error;
  std::vector<std::string> skipped;
  arguments_ = ParseHostArguments(raw_arguments_, &error, &skipped);
  // An item left out is never left out silently.
  if (!skipped.empty()) {
    for (const std::string& item : skipped) {
      std::fprintf(stderr, "explorer.exe: %s is no full path; left out\n", item.c_str());
    }
    wxMessageDialog told(nullptr, Wx(SkippedItemsText(skipped)), WxTr("Zarn Remote Backup"),
                         wxOK | wxICON_WARNING);
    told.ShowModal();
  }
  // The warning about skipped items above is shown even when parsing failed. Returning false ends
  // the program before the loop runs.
  if (!arguments_) {
    std::fprintf(stderr, "explorer.exe: %s\nusage: explorer.exe [--restore] [--background FOLDER] "
                 "[PATH...]\n", error.c_str());
    return false;
  }
  runtime_ = std::make_unique<platform::ComRuntime>();
  menus_ = std::make_unique<ContextMenuHost>(*runtime_);
  retry_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Attempt(); });
  unload_check_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnUnloadCheck(); });
  // Queued so that the first build runs inside the event loop, not within OnInit.
  CallAfter([this] { Attempt(); });
  return true;
}

int HostApp::OnExit() {
  retry_.Stop();
  unload_check_.Stop();
  menus_.reset();
  // Windows of a module go before the module does.
  for (wxWindow* window : wxTopLevelWindows) window->Destroy();
  // Destroy only queues deletion, so the windows are actually deleted here, before the runtime
  // frees the libraries their code lives in.
  DeletePendingObjects();
  if (runtime_) runtime_->FreeUnusedLibraries();
  runtime_.reset();
  return wxApp::OnExit();
}

void HostApp::Attempt() {
  std::string error;
  // A failed Build with no reason in error is not reported.
  if (!menus_->Build(arguments_->selection, com::CMF_NORMAL, &error) && !error.empty()) {
    std::fprintf(stderr, "explorer.exe: %s\n", error.c_str());
  }
  // In restore mode only the restore verb counts as offered; otherwise any item does.
  const bool offered = arguments_->restore ? menus_->FindCommand(kRestoreVerb).has_value()
                                           : !menus_->menu().Items().empty();
  // With 250 and 8000 this allows 32 retries after the first build (waited_ms_ 0, 250, … 7750),
  // after which Offer runs with whatever the menu holds, even nothing.
  if (!offered && waited_ms_ < kWaitMs) {
    waited_ms_ += kRetryMs;
    retry_.StartOnce(kRetryMs);
    return;
  }
  Offer();
}

void HostApp::Offer() {
  if (!arguments_->restore) {
    PopUp();
    return;
  }
  if (std::optional<uint32_t> command = menus_->FindCommand(kRestoreVerb)) {
    menus_->Invoke(*command);
  } else {
    wxMessageDialog nothing(nullptr,
                            WxTr("No earlier versions of the selected items are backed up on the "
                                 "Zarn servers."),
                            WxTr("Zarn Remote Backup"), wxOK | wxICON_INFORMATION);
    nothing.ShowModal();
  }
  Done();
}

void HostApp::PopUp() {
  // A menu pops up over a window: a borderless speck at the pointer.
  auto* anchor = new wxFrame(nullptr, wxID_ANY, "Zarn", wxGetMousePosition(), wxSize(1, 1),
                             wxFRAME_NO_TASKBAR | wxBORDER_NONE | wxSTAY_ON_TOP);
  anchor->Show();
  std::unique_ptr<wxMenu> menu(menus_->menu().MakeMenu());
  // An empty menu is never popped up and counts as no choice.
  const int chosen = menu->GetMenuItemCount() == 0
                         ? wxID_NONE
                         : anchor->GetPopupMenuSelectionFromUser(*menu, wxPoint(0, 0));
  anchor->Destroy();
  // MakeMenu gives each item its command id, so the chosen id goes straight to Invoke.
  if (chosen != wxID_NONE) menus_->Invoke(static_cast<uint32_t>(chosen));
  Done();
}

void HostApp::Done() {
  // The menu is closed: its handlers are given back; their dialogs live on.
  menus_->Clear();
  unload_check_.Start(kUnloadCheckMs);
  // The first check runs at once, so a host with no windows and no loaded modules exits without
  // waiting kUnloadCheckMs.
  OnUnloadCheck();
}

void HostApp::OnUnloadCheck() {
  runtime_->FreeUnusedLibraries();
  if (runtime_->LoadedServerCount() == 0 && wxTopLevelWindows.IsEmpty()) ExitMainLoop();
}

}  // namespace zarn
