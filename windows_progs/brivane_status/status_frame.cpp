/*
 * Builds the status window around the progress panel and links it to the program's window message
 * hub. The frame registers with the hub under its class, so command messages reach
 * OnWindowCommand, and unregisters in its destructor. A close that can be vetoed only hides the
 * window; the close command calls StatusProgram::Shutdown.
 */
#include "brivane_status/status_frame.h"

#include <wx/sizer.h>

#include "brivane_status/progress_panel.h"
#include "brivane_status/status_program.h"
#include "core/text_helpers.h"
#include "core/translation.h"
#include "gui/art.h"
#include "gui/text_format.h"
#include "gui/window_message_hub.h"
#include "gui/wx_support.h"

namespace zarn {

std::string StatusWindowTitle() {
  return FormatText(Tr("Zarn Remote Backup (%s) - Status"), kClientVersionText);
}

StatusFrame::StatusFrame(StatusProgram& program)
    : wxFrame(nullptr, wxID_ANY, Wx(StatusWindowTitle()), wxDefaultPosition, wxDefaultSize,
              wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxCAPTION | wxCLIP_CHILDREN),
      program_(program) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  panel_ = new ProgressPanel(this, program_);
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  // The panel fills the window: it grows with the window when its lines need more room.
  sizer->Add(panel_, wxSizerFlags(1).Expand());
  SetSizerAndFit(sizer);
  Bind(wxEVT_CLOSE_WINDOW, &StatusFrame::OnClose, this);
  window_messages_ = program_.window_messages();
  // The hub is held weakly: if it is already gone nothing is registered and handle_ stays 0.
  // wparam 0x00100000 splits into notification code 16 and id 0.
  if (auto hub = window_messages_.lock()) handle_ = hub->Register(
      this, kStatusWindowClass, [this](uint32_t message, uint64_t wparam, int64_t) {
        if (message != platform::kWindowMessageCommand) return false;
        return OnWindowCommand(static_cast<uint32_t>((wparam >> 16) & 0xFFFF),
                               static_cast<uint32_t>(wparam & 0xFFFF));
      });
}

StatusFrame::~StatusFrame() {
  if (auto hub = window_messages_.lock()) hub->Unregister(handle_);
}

void StatusFrame::OnClose(wxCloseEvent& event) {
  // The window is the program's for its whole run: closing hides it.
  if (event.CanVeto()) {
    event.Veto();
    Hide();
    return;
  }
  Destroy();
}

bool StatusFrame::OnWindowCommand(uint32_t notification_code, uint32_t) {
  // Any other code returns false, leaving the message unhandled.
  if (notification_code != CLOSE_COMMAND_CODE) return false;
  program_.Shutdown();
  return true;
}

}  // namespace zarn
