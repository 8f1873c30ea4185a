#include "gui/testing/gui_test.h"

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/treectrl.h>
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

void ClickOn(wxWindow* window) {
  wxUIActionSimulator sim;
  const wxRect r = window->GetScreenRect();
  sim.MouseMove(r.GetX() + r.GetWidth() / 2, r.GetY() + r.GetHeight() / 2);
  FlushEvents();
  sim.MouseClick();
  FlushEvents();
}

void ClickAt(wxWindow* window, const wxPoint& point) {
  wxUIActionSimulator sim;
  sim.MouseMove(window->ClientToScreen(point));
  FlushEvents();
  sim.MouseClick();
  FlushEvents();
}

namespace {

// The leftmost point left of the node's label, on the middle of its row, where the tree's hit
// test gives the node with all of flags.
wxPoint LeftmostHit(wxTreeCtrl* tree, const wxTreeItemId& item, int flags) {
  wxRect label;
  if (!tree->GetBoundingRect(item, label, true)) return wxDefaultPosition;
  const int y = label.y + label.height / 2;
  wxPoint found = wxDefaultPosition;
  for (int x = label.x; x >= 0; --x) {
    int hit = 0;
    if (tree->HitTest(wxPoint(x, y), hit) == item && (hit & flags) == flags)
      found = wxPoint(x, y);
    else if (found != wxDefaultPosition)
      break;
  }
  return found;
}

}  // namespace

wxPoint TreeExpanderAt(wxTreeCtrl* tree, const wxTreeItemId& item) {
  return LeftmostHit(tree, item, wxTREE_HITTEST_ONITEMBUTTON);
}

wxPoint TreeImageStartAt(wxTreeCtrl* tree, const wxTreeItemId& item) {
  return LeftmostHit(tree, item, wxTREE_HITTEST_ONITEMICON);
}

void Choose(wxChoice* choice, int index) {
  choice->SetSelection(index);
  wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
  event.SetEventObject(choice);
  event.SetInt(index);
  choice->GetEventHandler()->ProcessEvent(event);
}

}  // namespace zarn::testing
