// Input as a user gives it, beside the clicks of gui_test.h: the toolkit's UI action simulator
// moves the pointer and presses buttons and keys through the X server, so every control meets the
// events a person makes and its own handlers decide what they mean. The pointer goes where the
// control's own hit test says the thing is; keys go where the focus is. Each call lets the events
// it caused run (FlushEvents) and returns false when the place could not be found. GUI thread.
#pragma once

#include <string>

#include <wx/defs.h>
#include <wx/gdicmn.h>
#include <wx/treebase.h>

class wxTreeCtrl;
class wxWindow;

namespace zarn::testing {

// Keys for each character of text (ASCII), and one key with modifiers, to the control that has
// the focus. (A click does not move the focus into a text field on a display without a window
// manager: Tab does.)
void TypeText(const std::string& text);
void PressKey(int key, int modifiers = wxMOD_NONE);

// A tree item, scrolled into view: its expand or collapse button, and the left end of its
// picture (where the programs draw a check box into the item image).
bool ClickTreeButton(wxTreeCtrl* tree, const wxTreeItemId& item);
bool ClickTreeCheckBox(wxTreeCtrl* tree, const wxTreeItemId& item);

}  // namespace zarn::testing
