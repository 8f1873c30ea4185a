/*
 * Makes Save wait until the selection synchroniser is idle. RunIfBusy returns at once when it
 * already is. Otherwise it shows a modal dialog, and a 250 ms timer closes that dialog with
 * wxID_OK once IsIdle() turns true.
 */
#include "brivane_configuration/size_wait_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "brivane_configuration/model/selection_sync.h"
#include "gui/wx_support.h"

namespace zarn {

SizeWaitDialog::SizeWaitDialog(wxWindow* parent, wxWindowID id, const SelectionSync& sync)
    : wxDialog(parent, id, wxString(), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      sync_(sync),
      timer_(this, kTimerId) {
  const int gap = FromDIP(7);
  auto* text = new wxStaticText(
      this, wxID_ANY, WxTr("Waiting for size calculation to finish. . .\n\nIf you click Cancel your changes will be lost."));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->AddStretchSpacer();
  row->Add(new wxButton(this, wxID_CANCEL));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(text, wxSizerFlags().Expand().Border(wxALL, gap));
  column->Add(row, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxBOTTOM, gap));
  SetSizerAndFit(column);
  CentreOnParent();
  Bind(wxEVT_TIMER, &SizeWaitDialog::OnTimer, this, kTimerId);
  timer_.Start(250);
}

SizeWaitDialog::~SizeWaitDialog() { timer_.Stop(); }

int SizeWaitDialog::RunIfBusy() {
  if (sync_.IsIdle()) return wxID_OK;
  return ShowModal();
}

void SizeWaitDialog::OnTimer(wxTimerEvent&) {
  // The timer runs from construction on. The IsModal check makes ticks before ShowModal, or after
  // it returned, do nothing.
  if (sync_.IsIdle() && IsModal()) EndModal(wxID_OK);
}

}  // namespace zarn
