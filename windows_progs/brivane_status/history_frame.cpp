#include "brivane_status/history_frame.h"

#include <wx/panel.h>
#include <wx/sizer.h>

#include "brivane_status/status_program.h"
#include "core/parameters.h"
#include "core/text_helpers.h"
#include "core/translation.h"
#include "gui/art.h"
#include "gui/history_panel.h"
#include "gui/text_format.h"
#include "gui/window_message_hub.h"
#include "gui/wx_support.h"

namespace zarn {

std::string HistoryWindowTitle() {
  return FormatText(Tr("Zarn Remote Backup (%s) - History"), kClientVersionText);
}

HistoryFrame::HistoryFrame(StatusProgram& program)
    : wxFrame(nullptr, wxID_ANY, Wx(HistoryWindowTitle()), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxCLIP_CHILDREN),
      program_(program) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  auto* inner = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxTAB_TRAVERSAL | wxBORDER_NONE);
  panel_ = new StatusPanel(inner, wxID_ANY);
  auto* inner_sizer = new wxBoxSizer(wxHORIZONTAL);
  inner_sizer->Add(panel_, wxSizerFlags(1).Expand().Border(wxALL, FromDIP(7)));
  inner->SetSizerAndFit(inner_sizer);
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  sizer->Add(inner, wxSizerFlags(1).Expand());
  const wxSize minimum(400, 150);
  sizer->SetMinSize(minimum);
  SetSizer(sizer);
  sizer->SetSizeHints(this);
  SetMinSize(minimum);
  const std::pair<int, int> stored = GetHistoryWindowSize();
  if (stored != std::make_pair(-1, -1)) SetSize(wxSize(stored.first, stored.second));
  Bind(wxEVT_CLOSE_WINDOW, &HistoryFrame::OnClose, this);
  window_messages_ = program_.window_messages();
  if (auto hub = window_messages_.lock()) handle_ = hub->Register(this, kHistoryWindowClass);
}

HistoryFrame::~HistoryFrame() {
  if (auto hub = window_messages_.lock()) hub->Unregister(handle_);
}

void HistoryFrame::OnClose(wxCloseEvent&) {
  const wxSize size = GetSize();
  SetHistoryWindowSize({size.x, size.y});
  program_.CloseHistoryWindow();
}

}  // namespace zarn
