#include "user_input.h"

#include <wx/notebook.h>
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

bool ClickNotebookTab(wxNotebook* notebook, int page) {
  const wxSize size = notebook->GetClientSize();
  auto on_tab = [&](int x, int y) { return notebook->HitTest(wxPoint(x, y)) == page; };
  for (int y = 0; y < size.y / 2; y += 2) {
    for (int x = 0; x < size.x; x += 2) {
      if (!on_tab(x, y)) continue;
      // The middle of the tab the hit test outlines.
      int right = x, bottom = y;
      while (right + 1 < size.x && on_tab(right + 1, y)) ++right;
      const int middle = (x + right) / 2;
      while (bottom + 1 < size.y && on_tab(middle, bottom + 1)) ++bottom;
      ClickAt(notebook, wxPoint(middle, (y + bottom) / 2));
      return true;
    }
  }
  return false;
}

}  // namespace zarn::testing
