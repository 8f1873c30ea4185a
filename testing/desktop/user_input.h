// Input as a user gives it: the toolkit's UI action simulator moves the pointer and presses
// buttons and keys through the X server, so every control meets the events a person makes and
// its own handlers decide what they mean. The pointer goes where the control's own hit test or
// item rectangle says the thing is (then ClickAt of gui_test.h); keys go where the focus is. Each
// call lets the events it caused run (FlushEvents) and returns false when the place could not be
// found. GUI thread.
#pragma once

#include <string>

#include <wx/defs.h>
#include <wx/gdicmn.h>
#include <wx/treebase.h>

class wxListCtrl;
class wxNotebook;
class wxTreeCtrl;
class wxWindow;

namespace zarn::testing {

// Keys for each character of text (ASCII), and one key with modifiers, to the control that has
// the focus. (A click does not move the focus into a text field on a display without a window
// manager: Tab does.)
void TypeText(const std::string& text);
void PressKey(int key, int modifiers = wxMOD_NONE);

// A tree item's expand or collapse button (found with the tree's hit test), its picture's left
// half (where the programs draw a check box into the item image) and its label.
bool ClickTreeButton(wxTreeCtrl* tree, const wxTreeItemId& item);
bool ClickTreeCheckBox(wxTreeCtrl* tree, const wxTreeItemId& item);
bool ClickTreeLabel(wxTreeCtrl* tree, const wxTreeItemId& item, int button = wxMOUSE_BTN_LEFT);

// A list row's label (first column), and the left half of its item image (its check box).
bool ClickListRow(wxListCtrl* list, long row, int button = wxMOUSE_BTN_LEFT);
bool ClickListCheckBox(wxListCtrl* list, long row);

// The tab of a notebook page, found with the notebook's hit test.
bool ClickNotebookTab(wxNotebook* notebook, int page);

}  // namespace zarn::testing
