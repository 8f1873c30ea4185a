// What GUI tests share. The test program's main is a wxApp (gui_test_main.cpp) that runs every
// test on its first idle event, with wx asserts turned into test failures and every modal box
// that no test expects made a failure too.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <wx/mousestate.h>
#include <wx/testing.h>
#include <wx/window.h>

class wxCheckBox;
class wxChoice;
class wxListCtrl;
class wxNotebook;
class wxTreeCtrl;
class wxTopLevelWindow;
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
// A click of the button (double with count 2) at a point of the window's client area, the
// pointer moved there first; then FlushEvents.
void ClickAt(wxWindow* window, const wxPoint& client_point, wxMouseButton button = wxMOUSE_BTN_LEFT,
             int count = 1);
// A left click on a report list's column header (the generic list's header window, found
// among its children), at the given fraction of the column's width. Two clicks at the same
// place in a row count as a double click.
void ClickListHeader(wxListCtrl* list, int column, double at = 0.5);
// A click on a report list's row, at the given point of its item rectangle (wxLIST_RECT_*):
// x_offset from the rectangle's left edge (-1: its middle), vertically in its middle.
void ClickListRow(wxListCtrl* list, long row, int rect_code, int x_offset = -1,
                  wxMouseButton button = wxMOUSE_BTN_LEFT, int count = 1);
// Where a user clicks on a tree node, found with the tree's own hit test (client coordinates,
// the middle of the row): its expander, and the left end of its image. wxDefaultPosition when
// the node shows none.
wxPoint TreeExpanderAt(wxTreeCtrl* tree, const wxTreeItemId& item);
wxPoint TreeImageStartAt(wxTreeCtrl* tree, const wxTreeItemId& item);
// A click in the middle of a notebook page's tab, found with the notebook's hit test; false
// when the tab is not shown.
bool ClickNotebookTab(wxNotebook* notebook, int page);
// A choice made as the user makes it: the selection, then the wxEVT_CHOICE its handlers see.
void Choose(wxChoice* choice, int index);
// The pointer moved to a point of the window's client area and left there for ms, the events
// running meanwhile: a user's hover, long enough for a tooltip.
void HoverAt(wxWindow* window, const wxPoint& client_point, int ms);
// A left double click at a point of the window's client area (ClickAt with count 2).
void DoubleClickAt(wxWindow* window, const wxPoint& point);
// Where a user clicks a check box: its box at the left, not the label.
wxPoint CheckBoxSpot(wxCheckBox* box);
// A report list's column header, in the list's client coordinates (the generic list draws its
// header in a window of its own above the rows).
wxRect ListHeaderRect(wxListCtrl* list, int column);

// Runs show, which opens a modal dialog of any kind (a native one too); once its loop runs and its
// place on the screen has settled, takes that place and ends the dialog with wxID_CANCEL. The
// rectangle in screen coordinates; empty when no dialog came.
wxRect ModalDialogRect(const std::function<void()>& show);
// Whether the window, as the toolkit under wx has it, lies within the work area of the display it
// is on; a message naming it and both rectangles when it does not.
::testing::AssertionResult FitsItsDisplay(wxTopLevelWindow* window);
::testing::AssertionResult FitsItsDisplay(const wxRect& window, const char* what);

}  // namespace zarn::testing
