// What GUI tests share. The test program's main is a wxApp (gui_test_main.cpp) that runs every
// test on its first idle event, with wx asserts turned into test failures and every modal box
// that no test expects made a failure too.
#pragma once

#include <functional>

#include <wx/testing.h>
#include <wx/window.h>

class wxChoice;
class wxTreeCtrl;
class wxTreeItemId;

namespace zarn::testing {

// Runs the event loop until predicate is true or timeout_ms passed (pending events, idle
// handlers, timers and events posted by other threads are all processed meanwhile). The
// predicate's last value.
bool WaitFor(const std::function<bool()>& predicate, int timeout_ms = 60000);
// Lets every pending event and idle handler run once.
void FlushEvents();
// A left click in the middle of the window with the UI action simulator, then FlushEvents.
void ClickOn(wxWindow* window);
// A left click at a point of the window (client coordinates), then FlushEvents.
void ClickAt(wxWindow* window, const wxPoint& point);
// Where a user clicks on a tree node, found with the tree's own hit test (client coordinates,
// the middle of the row): its expander, and the left end of its image. wxDefaultPosition when
// the node shows none.
wxPoint TreeExpanderAt(wxTreeCtrl* tree, const wxTreeItemId& item);
wxPoint TreeImageStartAt(wxTreeCtrl* tree, const wxTreeItemId& item);
// A choice made as the user makes it: the selection, then the wxEVT_CHOICE its handlers see.
void Choose(wxChoice* choice, int index);

}  // namespace zarn::testing
