// Finding a program's windows and controls as a test meets them, and driving a modal dialog in
// place of its own loop. GUI thread. Include "gui/testing/modal_hook.h" first.
#pragma once

#include <wx/app.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <functional>
#include <string>

#include "gui/testing/modal_hook.h"

namespace zarn::testing {

// The first descendant of parent of type T (that match accepts, when given), depth first.
template <typename T>
T* FindChild(wxWindow* parent, const std::function<bool(T*)>& match = {}) {
  for (wxWindow* child : parent->GetChildren()) {
    if (auto* t = dynamic_cast<T*>(child); t && (!match || match(t))) return t;
    if (T* found = FindChild<T>(child, match)) return found;
  }
  return nullptr;
}

// A top-level window of type T (with that title, when given) that is not on its way out.
template <typename T = wxTopLevelWindow>
T* FindTopLevel(const wxString& title = wxString()) {
  for (wxWindow* w : wxTopLevelWindows) {
    auto* top = dynamic_cast<T*>(w);
    if (top && (title.empty() || top->GetTitle() == title) && !wxTheApp->IsScheduledForDestruction(top))
      return top;
  }
  return nullptr;
}

// Runs the user's part in a modal dialog of type T instead of its own event loop (the dialog is
// not shown unless the part shows it), and ends it with what that part returns.
template <class T>
class DriveDialog : public wxExpectModalBase<T, DriveDialog<T>> {
 public:
  explicit DriveDialog(std::function<int(T*)> drive) : drive_(std::move(drive)) {}

 protected:
  int OnInvoked(T* dialog) const override { return drive_(dialog); }

 private:
  std::function<int(T*)> drive_;
};

}  // namespace zarn::testing
