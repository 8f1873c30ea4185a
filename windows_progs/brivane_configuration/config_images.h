// The pictures that the program's list controls and its folder tree share, made once on the GUI
// thread and kept until ReleaseConfigImages (the application's exit).
//
// The toolkit's list control on this desktop has no state images or overlays (and its tree
// measures a row again on every state image change), so a row's check box and its icon (with
// the green check drawn over items the user selected) are composed into one picture in the
// item-image slot: the check box on the left, the icon slot on the right.
// Every list and the folder tree hit-test that picture the same way (HitsRowCheckBox).
// GUI thread only.
#pragma once

#include <wx/gdicmn.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>

#include "brivane_configuration/check_image.h"
#include "platform/shell_namespace.h"

namespace zarn {

// The shell icons: the image of ShellIconIndex(icon, green_check).
wxImageList* GetShellIconList();
int ShellIconIndex(platform::ShellIcon icon, bool green_check);

// What the icon slot of a list row holds.
struct RowIcon {
  static constexpr int kBlank = -1;       // nothing
  static constexpr int kGreenCheck = -2;  // the green check alone (the set list)
  // A shell icon (platform::ShellIcon's value) or one of the two above.
  int icon = kBlank;
  bool green_check = false;
};

// Row pictures with a check box: index RowImageIndex(check, icon).
wxImageList* GetCheckedRowImageList();
int RowImageIndex(CheckImage check, RowIcon icon);

// True when a click at point (list client coordinates) falls on the check box of a row whose
// item-image rectangle is icon_rect (wxLIST_RECT_ICON of that row).
bool HitsRowCheckBox(const wxRect& icon_rect, const wxPoint& point);
// The row whose check box the point of a mouse event of the list falls on, or -1. The list
// passes on the events of the window that draws its rows with that window's coordinates, which
// HitTest takes too, while GetItemRect counts from the list's own top, above the header.
long CheckBoxRowAt(const wxListCtrl& list, const wxPoint& event_point);

// Frees every list (the controls that used them must be gone).
void ReleaseConfigImages();

}  // namespace zarn
