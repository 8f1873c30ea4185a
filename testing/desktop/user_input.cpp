#include "user_input.h"

#include <wx/imaglist.h>
#include <wx/listctrl.h>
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

// The item's whole row and its label, scrolled into view.
bool RowOf(wxTreeCtrl* tree, const wxTreeItemId& item, wxRect* row, wxRect* label) {
  tree->EnsureVisible(item);
  FlushEvents();
  return tree->GetBoundingRect(item, *row) && tree->GetBoundingRect(item, *label, true);
}

// A point of the row, left of the label, where the tree's hit test reports all of flags.
bool FindInRow(wxTreeCtrl* tree, const wxTreeItemId& item, int flags, wxPoint* at) {
  wxRect row, label;
  if (!RowOf(tree, item, &row, &label)) return false;
  const int y = row.y + row.height / 2;
  for (int x = 0; x < label.x; ++x) {
    int hit = 0;
    if (tree->HitTest(wxPoint(x, y), hit) == item && (hit & flags) == flags) {
      *at = wxPoint(x, y);
      // The middle of the span the hit test gives, not its first pixel.
      int end = x;
      while (end + 1 < label.x && tree->HitTest(wxPoint(end + 1, y), hit) == item && (hit & flags) == flags) ++end;
      at->x = (x + end) / 2;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ClickTreeButton(wxTreeCtrl* tree, const wxTreeItemId& item) {
  wxPoint at;
  if (!FindInRow(tree, item, wxTREE_HITTEST_ONITEMBUTTON, &at)) return false;
  ClickAt(tree, at);
  return true;
}

bool ClickTreeCheckBox(wxTreeCtrl* tree, const wxTreeItemId& item) {
  wxRect row, label;
  if (!tree->GetImageList() || !RowOf(tree, item, &row, &label)) return false;
  // The picture ends just before the label; the check box is its left part.
  const wxSize picture = tree->GetImageList()->GetSize();
  const wxPoint at(label.x - picture.x + picture.y / 2 - 2, row.y + row.height / 2);
  int hit = 0;
  if (tree->HitTest(at, hit) != item || !(hit & wxTREE_HITTEST_ONITEMICON)) return false;
  ClickAt(tree, at);
  return true;
}

bool ClickTreeLabel(wxTreeCtrl* tree, const wxTreeItemId& item, int button) {
  wxRect row, label;
  if (!RowOf(tree, item, &row, &label)) return false;
  ClickAt(tree, wxPoint(label.x + label.width / 2, label.y + label.height / 2), button);
  return true;
}

bool ClickListRow(wxListCtrl* list, long row, int button) {
  list->EnsureVisible(row);
  FlushEvents();
  wxRect label;
  if (!list->GetItemRect(row, label, wxLIST_RECT_LABEL)) return false;
  ClickAt(list, wxPoint(label.x + label.width / 2, label.y + label.height / 2), button);
  return true;
}

bool ClickListCheckBox(wxListCtrl* list, long row) {
  list->EnsureVisible(row);
  FlushEvents();
  wxRect icon;
  wxImageList* images = list->GetImageList(wxIMAGE_LIST_SMALL);
  if (!images || !list->GetItemRect(row, icon, wxLIST_RECT_ICON)) return false;
  const int side = images->GetSize().y;
  ClickAt(list, wxPoint(icon.x + side / 2, icon.y + icon.height / 2));
  return true;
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
