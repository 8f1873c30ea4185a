/*
 * Test helpers that drive the GUI with real simulated input. FlushEvents and WaitFor pump the
 * event loop, and every click goes through ClickScreen, which moves the pointer, flushes, clicks
 * and flushes again. ClickAt waits for the window to stop moving before converting its point to
 * screen coordinates. Click targets come from the controls' own hit tests or item rectangles.
 * ModalDialogRect hooks the first modal dialog, samples its place on a timer until it is steady,
 * then cancels it; FitsItsDisplay checks a rectangle against its display's work area.
 */
#include "gui/testing/gui_test.h"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/treectrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>
#include <sstream>

#include "gui/display_fit.h"

namespace zarn::testing {

void FlushEvents() {
  // Handling one batch of events or idle handlers can post more, so three rounds are run rather
  // than one.
  for (int i = 0; i < 3; ++i) {
    wxTheApp->ProcessPendingEvents();
    // The yield happens only while an event loop is active, since before the main loop runs there
    // is none.
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
    wxTheApp->ProcessIdle();
  }
}

bool WaitFor(const std::function<bool()>& predicate, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    FlushEvents();
    if (predicate()) return true;
    // After the deadline the predicate is checked once more, so a change in the last moment still
    // counts.
    if (std::chrono::steady_clock::now() > deadline) return predicate();
    wxMilliSleep(2);  // yield the processor to the threads being waited for
  }
}

namespace {

// The pointer to a place of the screen, then a click there (or two, a double click).
void ClickScreen(const wxPoint& at, int button, bool twice) {
  wxUIActionSimulator sim;
  sim.MouseMove(at);
  // The flush between the move and the click lets enter and motion handlers see the pointer before
  // the press arrives.
  FlushEvents();
  if (twice) sim.MouseDblClick(button);
  else sim.MouseClick(button);
  FlushEvents();
}

// The point on the screen once the window has stayed in place for 100 ms: the toolkit moves
// windows after a layout when its next frame is drawn, not at once.
wxPoint SettledScreenPoint(wxWindow* window, const wxPoint& client_point) {
  wxPoint last = window->ClientToScreen(client_point);
  auto since = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        const wxPoint now = window->ClientToScreen(client_point);
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        // The point counts as settled once it has not changed for over 100 ms. If it never
        // settles, WaitFor stops after 5 s and the last position is used.
        return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(100);
      },
      5000);
  return last;
}

}  // namespace

void ClickOn(wxWindow* window) {
  const wxRect r = window->GetScreenRect();
  // Unlike ClickAt, this takes the screen rectangle at once, without waiting for the window to
  // settle.
  ClickScreen(wxPoint(r.GetX() + r.GetWidth() / 2, r.GetY() + r.GetHeight() / 2), wxMOUSE_BTN_LEFT, false);
}

void ClickAt(wxWindow* window, const wxPoint& client_point, wxMouseButton button, int count) {
  ClickScreen(SettledScreenPoint(window, client_point), button, count == 2);
}

void ClickListHeader(wxListCtrl* list, int column, double at) {
  const wxRect header = ListHeaderRect(list, column);
  // at is a fraction of the column's width: 0.5 on a 100-pixel column starting at x 200 gives x
  // 250.
  ClickAt(list, wxPoint(header.x + static_cast<int>(header.width * at), header.y + header.height / 2));
}

void ClickListRow(wxListCtrl* list, long row, int rect_code, int x_offset, wxMouseButton button, int count) {
  list->EnsureVisible(row);
  // The flush lets the scroll take effect before GetItemRect reads the row. A row whose rectangle
  // cannot be had gets no click.
  FlushEvents();
  wxRect rect;
  if (!list->GetItemRect(row, rect, rect_code)) return;
  const int x = x_offset < 0 ? rect.x + rect.width / 2 : rect.x + x_offset;
  ClickAt(list, wxPoint(x, rect.y + rect.height / 2), button, count);
}

namespace {

// The leftmost point left of the node's label, on the middle of its row, where the tree's hit
// test gives the node with all of flags.
wxPoint LeftmostHit(wxTreeCtrl* tree, const wxTreeItemId& item, int flags) {
  wxRect label;
  if (!tree->GetBoundingRect(item, label, true)) return wxDefaultPosition;
  const int y = label.y + label.height / 2;
  wxPoint found = wxDefaultPosition;
  // The scan goes left from the label pixel by pixel and stops at the first miss after a run of
  // hits, so the result is the left end of the run nearest the label. Every bit of flags must be
  // set.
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

namespace {

wxPoint NotebookTabAt(wxNotebook* notebook, int page) {
  const wxSize size = notebook->GetClientSize();
  auto on_tab = [&](int x, int y) { return notebook->HitTest(wxPoint(x, y)) == page; };
  // Only the top half of the client area is scanned, in 2-pixel steps. The first hit lies near the
  // tab's top-left corner; from there the scan runs right to find the tab's right edge, then down
  // from the middle to find its bottom.
  for (int y = 0; y < size.y / 2; y += 2) {
    for (int x = 0; x < size.x; x += 2) {
      if (!on_tab(x, y)) continue;
      int right = x, bottom = y;
      while (right + 1 < size.x && on_tab(right + 1, y)) ++right;
      const int middle = (x + right) / 2;
      while (bottom + 1 < size.y && on_tab(middle, bottom + 1)) ++bottom;
      return wxPoint(middle, (y + bottom) / 2);
    }
  }
  return wxDefaultPosition;
}

}  // namespace

bool ClickNotebookTab(wxNotebook* notebook, int page) {
  const wxPoint at = NotebookTabAt(notebook, page);
  if (at == wxDefaultPosition) return false;
  ClickAt(notebook, at);
  return true;
}

void Choose(wxChoice* choice, int index) {
  // SetSelection sends no wxEVT_CHOICE, so the event is built here and processed synchronously.
  choice->SetSelection(index);
  wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
  event.SetEventObject(choice);
  event.SetInt(index);
  choice->GetEventHandler()->ProcessEvent(event);
}

void HoverAt(wxWindow* window, const wxPoint& client_point, int ms) {
  wxUIActionSimulator().MouseMove(SettledScreenPoint(window, client_point));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The timeout is one second longer than ms, so reaching the time is what ends the wait.
  WaitFor([&] { return std::chrono::steady_clock::now() >= until; }, ms + 1000);
}

void DoubleClickAt(wxWindow* window, const wxPoint& point) {
  ClickAt(window, point, wxMOUSE_BTN_LEFT, 2);
}

wxPoint CheckBoxSpot(wxCheckBox* box) {
  return wxPoint(box->FromDIP(10), box->GetClientSize().y / 2);
}

wxRect ListHeaderRect(wxListCtrl* list, int column) {
  wxRect header;
  for (wxWindow* child : list->GetChildren()) {
    // The last shown header child wins. With none, header stays an empty rectangle at the origin.
    if (child->IsShown() && wxString(child->GetClassInfo()->GetClassName()) == "wxListHeaderWindow")
      header = child->GetRect();
  }
  int x = header.x;
  for (int i = 0; i < column; ++i) x += list->GetColumnWidth(i);
  return wxRect(x, header.y, list->GetColumnWidth(column), header.height);
}

namespace {

// The first dialog whose modal loop starts while it lives.
class FirstModalDialog : public wxModalDialogHook {
 public:
  FirstModalDialog() { Register(); }
  wxDialog* dialog() const { return dialog_; }

 protected:
  int Enter(wxDialog* dialog) override {
    // Only the first dialog is kept, and returning wxID_NONE lets it run its modal loop normally.
    if (!dialog_) dialog_ = dialog;
    return wxID_NONE;
  }
  void Exit(wxDialog*) override {}

 private:
  wxDialog* dialog_ = nullptr;
};

}  // namespace

wxRect ModalDialogRect(const std::function<void()>& show) {
  // The rectangle must match the previous sample on 4 ticks of 50 ms in a row, about 200 ms,
  // before it is taken.
  constexpr int kSteadyTicks = 4;
  FirstModalDialog spy;
  wxRect taken, last;
  int steady = 0;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    wxDialog* dialog = spy.dialog();
    if (!dialog || !dialog->IsShown() || !taken.IsEmpty()) return;
    const wxRect now = WindowScreenRect(dialog);
    steady = now == last ? steady + 1 : 0;
    last = now;
    if (steady < kSteadyTicks) return;
    taken = now;
    // EndModal makes show() return, and the non-empty taken makes any later tick do nothing.
    dialog->EndModal(wxID_CANCEL);
  });
  timer.Start(50);
  // show blocks in the dialog's modal loop, where the timer fires. If no dialog comes, taken stays
  // empty.
  show();
  timer.Stop();
  return taken;
}

::testing::AssertionResult FitsItsDisplay(const wxRect& r, const char* what) {
  // An empty rectangle is what ModalDialogRect returns when no dialog was shown.
  if (r.IsEmpty()) return ::testing::AssertionFailure() << what << " was not shown";
  const wxRect area = DisplayAreaAround(r);
  if (area.Contains(r)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " at (" << r.x << "," << r.y << ") " << r.width << "x"
                                       << r.height << " does not fit the display's area (" << area.x << ","
                                       << area.y << ") " << area.width << "x" << area.height;
}

::testing::AssertionResult FitsItsDisplay(wxTopLevelWindow* window) {
  return FitsItsDisplay(WindowScreenRect(window), window->GetTitle().utf8_string().c_str());
}

}  // namespace zarn::testing
