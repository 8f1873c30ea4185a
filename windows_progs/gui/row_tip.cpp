#include "gui/row_tip.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/popupwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/wx_support.h"

namespace zarn {

wxPoint RowTipPlace(const wxRect& control, const wxRect& row, const wxSize& tip, const wxRect& display) {
  const int gap = 4;
  const int top = std::clamp(row.y, display.y, std::max(display.y, display.GetBottom() + 1 - tip.y));
  if (control.GetRight() + 1 + gap + tip.x <= display.GetRight() + 1) return wxPoint(control.GetRight() + 1 + gap, top);
  if (control.x - gap - tip.x >= display.x) return wxPoint(control.x - gap - tip.x, top);
  const int left = std::clamp(control.x, display.x, std::max(display.x, display.GetRight() + 1 - tip.x));
  return wxPoint(left, control.GetBottom() + 1 + gap);
}

namespace {

const wxEventTypeTag<wxMouseEvent> kPresses[] = {wxEVT_LEFT_DOWN, wxEVT_RIGHT_DOWN, wxEVT_MIDDLE_DOWN,
                                                 wxEVT_MOUSEWHEEL};

}  // namespace

RowTip::RowTip(wxWindow* control) : control_(control) {
  timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Show(); });
  control_->Bind(wxEVT_LEAVE_WINDOW, &RowTip::Forget, this);
  for (const auto& press : kPresses) control_->Bind(press, &RowTip::OnPress, this);
  control_->Bind(wxEVT_KEY_DOWN, &RowTip::OnKey, this);
}

RowTip::~RowTip() {
  timer_.Stop();
  // The control outlives its members for a moment: nothing may reach this tip meanwhile.
  control_->Unbind(wxEVT_LEAVE_WINDOW, &RowTip::Forget, this);
  for (const auto& press : kPresses) control_->Unbind(press, &RowTip::OnPress, this);
  control_->Unbind(wxEVT_KEY_DOWN, &RowTip::OnKey, this);
}

void RowTip::OnPress(wxMouseEvent& event) {
  Hide();
  event.Skip();
}

void RowTip::OnKey(wxKeyEvent& event) {
  Hide();
  event.Skip();
}

void RowTip::PointAt(long key, const std::function<Note()>& describe) {
  if (key == key_) return;
  key_ = key;
  note_ = key < 0 ? Note() : describe();
  if (note_.text.empty()) {
    Hide();
    return;
  }
  // Once a note shows, the next row's takes its place at once, as tooltips do.
  if (IsShown()) Show();
  else timer_.StartOnce(kDelayMs);
}

void RowTip::Hide() {
  timer_.Stop();
  if (popup_ && popup_->IsShown()) popup_->Hide();
}

void RowTip::Forget(wxMouseEvent& event) {
  Hide();
  key_ = -1;
  event.Skip();
}

bool RowTip::IsShown() const { return popup_ && popup_->IsShown(); }

wxRect RowTip::ScreenRect() const { return IsShown() ? popup_->GetScreenRect() : wxRect(); }

void RowTip::Show() {
  if (note_.text.empty() || !control_->IsShownOnScreen()) return;
  if (!popup_) {
    popup_ = new wxPopupWindow(control_, wxBORDER_SIMPLE);
    popup_->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK));
    label_ = new wxStaticText(popup_, wxID_ANY, wxString());
    label_->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(label_, wxSizerFlags().Border(wxALL, control_->FromDIP(4)));
    popup_->SetSizer(sizer);
  }
  label_->SetLabel(Wx(note_.text));
  popup_->GetSizer()->Fit(popup_);
  const wxRect row(control_->ClientToScreen(note_.row.GetTopLeft()), note_.row.GetSize());
  const int display = wxDisplay::GetFromWindow(control_);
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  popup_->Move(RowTipPlace(control_->GetScreenRect(), row, popup_->GetSize(), area));
  if (!popup_->IsShown()) popup_->Show();
}

}  // namespace zarn
