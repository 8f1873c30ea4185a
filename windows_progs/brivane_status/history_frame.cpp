#include "brivane_status/history_frame.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "brivane_status/status_program.h"
#include "core/parameters.h"
#include "core/text_helpers.h"
#include "core/translation.h"
#include "gui/art.h"
#include "gui/display_fit.h"
#include "gui/history_lists.h"
#include "gui/history_panel.h"
#include "gui/layout.h"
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
  inner_sizer->Add(panel_, wxSizerFlags(1).Expand().Border(wxALL, FromDIP(kBorder)));
  inner->SetSizerAndFit(inner_sizer);
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  sizer->Add(inner, wxSizerFlags(1).Expand());
  const wxSize minimum(400, 150);
  sizer->SetMinSize(minimum);
  SetSizer(sizer);
  sizer->SetSizeHints(this);
  SetMinSize(minimum);
  const std::pair<int, int> stored = GetHistoryWindowSize();
  if (stored != std::make_pair(-1, -1)) {
    SetSize(wxSize(stored.first, stored.second));
    FitOnDisplay(this);  // stored on a larger screen, it may not fit this one
  } else {
    SetClientSize(FitToLists());
    // Fitted it stays as the paths and results it shows widen the columns, until the user sizes
    // the window.
    fitted_ = GetSize();
    panel_->SetOnColumnsWidened([this] {
      if (GetSize() != fitted_) return;
      SetClientSize(FitToLists());
      fitted_ = GetSize();
    });
  }
  Bind(wxEVT_CLOSE_WINDOW, &HistoryFrame::OnClose, this);
  window_messages_ = program_.window_messages();
  if (auto hub = window_messages_.lock()) handle_ = hub->Register(this, kHistoryWindowClass);
}

wxSize HistoryFrame::FitToLists() {
  // Never beyond the screen.
  const wxRect screen = wxDisplay(this).GetClientArea();
  const wxSize most(screen.width * 9 / 10, screen.height * 9 / 10);
  const int border = FromDIP(kBorder);
  // The history page asks only for its minimum; fitted, the window shows both lists whole. Where
  // the screen is too narrow for that, the files' folders give up room first (the name is in a
  // column of its own), then their notes.
  BackupDetailsList* files = panel_->details_list();
  int excess = WholeColumnsWidth(files) + 2 * border - most.x;
  for (int column : {BackupDetailsList::kPathColumn, BackupDetailsList::kOtherDetailsColumn}) {
    excess -= files->NarrowColumn(column, excess);
  }
  const BackupHistoryList* runs = panel_->backup_list();
  const int lists_width = std::max(WholeColumnsWidth(runs), WholeColumnsWidth(files));
  // Each pane: its header and kFittedRows rows.
  const int pane_height = (kFittedRows + 1) * (runs->GetCharHeight() + FromDIP(8));
  wxSize fitted(lists_width + 2 * border,
                panel_->last_backup_line()->GetBestSize().y + 2 * pane_height + FromDIP(8) + 2 * border);
  fitted.DecTo(most);
  fitted.IncTo(GetClientSize());  // the fitted minimum
  return fitted;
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
