/*
 * Wraps a TimeOfDayText in a text field and a spin button. Typing, the arrow keys and spin clicks
 * all end in Changed, which stores the time, rewrites the text, and sends wxEVT_TIME_CHANGED only
 * when the time really moved. SetTime is the quiet way in: it stores and shows the time without an
 * event. The text is read back only on Return, on focus loss or just before a step, so a
 * half-typed entry never reaches the stored time.
 */
#include "brivane_configuration/time_of_day_ctrl.h"

#include <algorithm>

#include <wx/dateevt.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>

#include "gui/display_formats.h"
#include "gui/wx_support.h"

namespace zarn {

TimeOfDayCtrl::TimeOfDayCtrl(wxWindow* parent, wxWindowID id, const TimeOfDay& time,
                             const std::string& pattern)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER),
      format_(pattern.empty() ? GetTimeFormatPattern() : pattern) {
  text_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                         wxTE_PROCESS_ENTER);
  spin_ = new wxSpinButton(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL);
  // The spin's value is never read, since OnSpin only looks at the event type; the wide range
  // keeps the button from stopping at either end in use.
  spin_->SetRange(-1000000, 1000000);
  // Wide enough for the longest time the picture can show.
  const wxString widest = Wx(format_.Format(TimeOfDay{22, 58, 0})) + "MM";
  text_->SetMinSize(wxSize(text_->GetTextExtent(widest).x + FromDIP(12), -1));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(text_, wxSizerFlags(1).Expand());
  row->Add(spin_, wxSizerFlags().Expand());
  SetSizerAndFit(row);
  text_->Bind(wxEVT_KEY_DOWN, &TimeOfDayCtrl::OnKey, this);
  // Skip lets the text control's own focus handling run after the typed time is taken.
  text_->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& event) {
    TakeTyped();
    event.Skip();
  });
  text_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { TakeTyped(); });
  spin_->Bind(wxEVT_SPIN_UP, &TimeOfDayCtrl::OnSpin, this);
  spin_->Bind(wxEVT_SPIN_DOWN, &TimeOfDayCtrl::OnSpin, this);
  SetTime(time);
}

void TimeOfDayCtrl::SetTime(const TimeOfDay& time) {
  time_ = time;
  time_.second = 0;
  ShowTime(time_);
}

bool TimeOfDayCtrl::Enable(bool enable) {
  const bool changed = wxPanel::Enable(enable);
  text_->Enable(enable);
  spin_->Enable(enable);
  return changed;
}

void TimeOfDayCtrl::ShowTime(const TimeOfDay& time) {
  // The caret is kept, clamped to the new length, so repeated arrow presses keep stepping the same
  // field. ChangeValue sends no text event.
  const long caret = text_->GetInsertionPoint();
  text_->ChangeValue(Wx(format_.Format(time)));
  text_->SetInsertionPoint(std::min<long>(caret, text_->GetLastPosition()));
}

void TimeOfDayCtrl::Changed(const TimeOfDay& time) {
  // The comparison is made before storing. The text is rewritten even when the time is equal,
  // which puts a typed form back into the picture, but no event goes out then.
  const bool differs = !(time == time_);
  time_ = time;
  ShowTime(time_);
  if (!differs) return;
  wxDateTime moment = wxDateTime::Today();
  moment.SetHour(static_cast<wxDateTime::wxDateTime_t>(time_.hour));
  moment.SetMinute(static_cast<wxDateTime::wxDateTime_t>(time_.minute));
  wxDateEvent event(this, moment, wxEVT_TIME_CHANGED);
  ProcessWindowEvent(event);
}

void TimeOfDayCtrl::Step(int delta) {
  TakeTyped();
  // Positions count characters; the pictures the model reads are plain ASCII before the AM/PM
  // word, which is where a caret lands on its field.
  const size_t caret = static_cast<size_t>(std::max<long>(0, text_->GetInsertionPoint()));
  Changed(format_.Step(time_, caret, delta));
}

void TimeOfDayCtrl::TakeTyped() {
  const std::string typed = Utf8(text_->GetValue());
  if (typed == format_.Format(time_)) return;
  std::optional<TimeOfDay> time = format_.Parse(typed);
  if (time) Changed(*time);
  else ShowTime(time_);
}

void TimeOfDayCtrl::OnKey(wxKeyEvent& event) {
  switch (event.GetKeyCode()) {
    case WXK_UP:
    case WXK_NUMPAD_UP: Step(1); return;
    case WXK_DOWN:
    case WXK_NUMPAD_DOWN: Step(-1); return;
    default: event.Skip();
  }
}

void TimeOfDayCtrl::OnSpin(wxSpinEvent& event) {
  Step(event.GetEventType() == wxEVT_SPIN_UP ? 1 : -1);
}

}  // namespace zarn
