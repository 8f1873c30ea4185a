/*
 * Tracks every dialog whose modal loop runs now, through the toolkit's modal hook: Enter records a
 * dialog or refuses it, and after EndAll sets a code, Exit ends each enclosing loop in turn,
 * calling on_last_closed once the outermost returns.
 */
#include "brivane_status/modal_dialogs.h"

#include <algorithm>

#include <wx/dialog.h>

namespace zarn {

OpenModalDialogs::OpenModalDialogs() : refuse_code_(wxID_NONE), end_code_(wxID_NONE) { Register(); }

void OpenModalDialogs::EndAll(int code) {
  end_code_ = code;
  EndInnermost();
}

void OpenModalDialogs::EndInnermost() {
  if (!open_.empty() && open_.back()->IsModal()) open_.back()->EndModal(end_code_);
}

int OpenModalDialogs::Enter(wxDialog* dialog) {
  // Returning anything but wxID_NONE makes the toolkit skip the dialog and hand that code back
  // from ShowModal.
  if (refuse_code_ != wxID_NONE) return refuse_code_;
  open_.push_back(dialog);
  return wxID_NONE;
}

void OpenModalDialogs::Exit(wxDialog* dialog) {
  auto it = std::find(open_.begin(), open_.end(), dialog);
  if (it == open_.end()) return;
  open_.erase(it);
  if (end_code_ == wxID_NONE) return;
  // The enclosing loop runs again now: it can be ended.
  if (!open_.empty()) EndInnermost();
  else if (on_last_closed_) on_last_closed_();
}

}  // namespace zarn
