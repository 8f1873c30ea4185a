// Windows that fit the screen they open on. A dialog sized by its sizers fits a small screen by
// itself; GTK's file chooser does not: it opens at a size it remembers or works out from the
// font (1096 x 822 on a 1024 x 768 screen, its Save and Cancel off the screen). GUI thread.
#pragma once

#include <wx/gdicmn.h>
#include <wx/modalhook.h>

class wxTopLevelWindow;
class wxWindow;

namespace zarn {

// Where a window of that size goes in the area: no larger than the area, moved in as little as
// it takes. Toolkit-free arithmetic.
wxRect FitRectInArea(const wxRect& window, const wxRect& area);

// The work area of the display that holds the middle of the rectangle (the first display when
// none does).
wxRect DisplayAreaAround(const wxRect& window);

// Where the window lies on the screen as the toolkit under wx has it: wx does not follow the size
// of a native dialog (GTK's file chooser reads 20 x 20 to it).
wxRect WindowScreenRect(wxTopLevelWindow* window);

// Shrinks a window that wx sizes itself (a frame, one of our dialogs; shown or not) to the work
// area of its display when it is larger and moves it inside; true when it changed it.
bool FitOnDisplay(wxTopLevelWindow* window);

// While it lives, every modal dialog, native ones included, is fitted onto its display as soon
// as its modal loop runs (a native dialog takes its size when it is shown, not before).
class FitDialogsOnDisplay : public wxModalDialogHook {
 public:
  FitDialogsOnDisplay() { Register(); }

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}
};

}  // namespace zarn
