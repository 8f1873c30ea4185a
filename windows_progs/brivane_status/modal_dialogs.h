// OpenModalDialogs: the program's dialogs whose modal loop runs now. A window destroyed under
// such a loop takes the loop's dialog with it while ShowModal is still on the stack, so the
// orderly end asks every loop to end (EndAll), refuses new boxes (RefuseNew) and destroys its
// windows only once the last loop has returned (on_last_closed). GUI thread.
#pragma once

#include <functional>
#include <vector>

#include <wx/modalhook.h>

class wxDialog;

namespace zarn {

class OpenModalDialogs : public wxModalDialogHook {
 public:
  // Registers itself; the base class unregisters it when destroyed.
  OpenModalDialogs();

  bool empty() const { return open_.empty(); }
  // Ends every loop, innermost first (the toolkit ends only the loop that runs now; the next one
  // is ended when the inner one has returned); those dialogs return code from ShowModal. A box
  // whose loop the toolkit cannot end (a native one) is left to its user.
  void EndAll(int code);
  // From now on a dialog is not shown: ShowModal returns code at once.
  void RefuseNew(int code) { refuse_code_ = code; }
  // Called when the last open dialog has left its loop (inside its ShowModal).
  void set_on_last_closed(std::function<void()> callback) { on_last_closed_ = std::move(callback); }

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog* dialog) override;

 private:
  void EndInnermost();

  std::vector<wxDialog*> open_;  // innermost last
  int refuse_code_;
  int end_code_;  // wxID_NONE until EndAll
  std::function<void()> on_last_closed_;
};

}  // namespace zarn
