#include "gui/testing/gui_test.h"

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>

namespace zarn::testing {

void FlushEvents() {
  for (int i = 0; i < 3; ++i) {
    wxTheApp->ProcessPendingEvents();
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
    wxTheApp->ProcessIdle();
  }
}

bool WaitFor(const std::function<bool()>& predicate, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    FlushEvents();
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() > deadline) return predicate();
    wxMilliSleep(2);  // yield the processor to the threads being waited for
  }
}

void ClickAt(wxWindow* window, const wxPoint& point, int button) {
  wxUIActionSimulator sim;
  sim.MouseMove(window->ClientToScreen(point));
  FlushEvents();
  sim.MouseClick(button);
  FlushEvents();
}

void ClickOn(wxWindow* window) {
  const wxRect r = window->GetScreenRect();
  ClickAt(window, window->ScreenToClient(wxPoint(r.GetX() + r.GetWidth() / 2, r.GetY() + r.GetHeight() / 2)));
}

void Choose(wxChoice* choice, int index) {
  choice->SetSelection(index);
  wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
  event.SetEventObject(choice);
  event.SetInt(index);
  choice->GetEventHandler()->ProcessEvent(event);
}

}  // namespace zarn::testing
