/*
 * Turns test requests into simulated user input: text and keys go straight to the simulator, while
 * a tree click first scrolls the item into view and asks a locator where to click. Each call lets
 * the events it caused run before it returns.
 */
#include "user_input.h"

#include <wx/treectrl.h>
#include <wx/uiaction.h>

#include "gui/testing/gui_test.h"

namespace zarn::testing {

void TypeText(const std::string& text) {
  wxUIActionSimulator().Text(text.c_str());
  FlushEvents();
}

void PressKey(int key, int modifiers) {
  wxUIActionSimulator().Char(key, modifiers);
  FlushEvents();
}

namespace {

// The place of the item that where() finds once the item is scrolled into view, clicked.
bool ClickTreeItemAt(wxTreeCtrl* tree, const wxTreeItemId& item,
                     wxPoint (*where)(wxTreeCtrl*, const wxTreeItemId&), const wxPoint& inward) {
  tree->EnsureVisible(item);
  FlushEvents();
  const wxPoint at = where(tree, item);
  // A locator that answers wxDefaultPosition has found no place.
  if (at == wxDefaultPosition) return false;
  ClickAt(tree, at + inward);
  return true;
}

}  // namespace

bool ClickTreeButton(wxTreeCtrl* tree, const wxTreeItemId& item) {
  return ClickTreeItemAt(tree, item, TreeExpanderAt, wxPoint(2, 0));
}

bool ClickTreeCheckBox(wxTreeCtrl* tree, const wxTreeItemId& item) {
  return ClickTreeItemAt(tree, item, TreeImageStartAt, wxPoint(2, 0));
}

}  // namespace zarn::testing
