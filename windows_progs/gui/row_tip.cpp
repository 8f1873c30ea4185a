#include "gui/row_tip.h"

#include "gui/layout.h"
#include "gui/wx_support.h"

namespace zarn {

RowNoteLine::RowNoteLine(wxWindow* parent)
    : wxStaticText(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE) {
  SetMinSize(wxSize(FromDIP(100), kLines * GetCharHeight()));
  Bind(wxEVT_SIZE, &RowNoteLine::OnSize, this);
}

void RowNoteLine::SetNote(const std::string& note) {
  if (note == note_) return;
  note_ = note;
  wrapped_width_ = -1;
  Wrap();
}

void RowNoteLine::OnSize(wxSizeEvent& event) {
  Wrap();
  event.Skip();
}

void RowNoteLine::Wrap() {
  const int width = GetClientSize().x;
  if (width == wrapped_width_ || width <= 0) return;
  wrapped_width_ = width;
  const wxString label = WrapToWidth(*this, Wx(note_), width);
  if (GetLabel() == label) return;
  SetLabel(label);
  // A long name takes more lines than the line keeps room for: it grows (and stays grown), once it
  // has the width its window gives it (before that it is as narrow as its minimum).
  const int needed = static_cast<int>(label.Freq('\n') + 1) * GetCharHeight();
  if (needed > GetMinSize().y && width > GetMinSize().x) {
    SetMinSize(wxSize(GetMinSize().x, needed));
    GetParent()->Layout();
  }
}

namespace {

const wxEventTypeTag<wxMouseEvent> kPresses[] = {wxEVT_LEFT_DOWN, wxEVT_RIGHT_DOWN, wxEVT_MIDDLE_DOWN};

}  // namespace

RowTip::RowTip(wxWindow* control, Describe describe) : control_(control), describe_(std::move(describe)) {
  control_->Bind(wxEVT_LEAVE_WINDOW, &RowTip::OnLeave, this);
  for (const auto& press : kPresses) control_->Bind(press, &RowTip::OnPress, this);
  control_->Bind(wxEVT_KEY_DOWN, &RowTip::OnKey, this);
}

RowTip::~RowTip() {
  // The control outlives its members for a moment: nothing may reach this tip meanwhile.
  control_->Unbind(wxEVT_LEAVE_WINDOW, &RowTip::OnLeave, this);
  for (const auto& press : kPresses) control_->Unbind(press, &RowTip::OnPress, this);
  control_->Unbind(wxEVT_KEY_DOWN, &RowTip::OnKey, this);
}

void RowTip::SetLine(RowNoteLine* line) {
  line_ = line;
  if (line_) line_->Show(enabled_);
}

void RowTip::Enable(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (!line_) return;
  line_->SetNote(std::string());
  line_->Show(on);
  line_->GetParent()->Layout();
}

void RowTip::PointAt(long key) {
  if (key == key_) return;
  key_ = key;
  Reread();
}

void RowTip::Reread() { Write(key_ < 0 || !enabled_ ? std::string() : describe_(key_)); }

std::string RowTip::text() const { return line_ ? line_->note() : std::string(); }

void RowTip::Write(const std::string& note) {
  if (line_) line_->SetNote(note);
}

void RowTip::OnLeave(wxMouseEvent& event) {
  key_ = -1;
  Write(std::string());
  event.Skip();
}

void RowTip::OnPress(wxMouseEvent& event) {
  // After the control has handled it: a check box may have changed what the row says.
  control_->CallAfter([this] { Reread(); });
  event.Skip();
}

void RowTip::OnKey(wxKeyEvent& event) {
  control_->CallAfter([this] { Reread(); });
  event.Skip();
}

}  // namespace zarn
