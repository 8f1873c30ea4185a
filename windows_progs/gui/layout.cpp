#include "gui/layout.h"

#include <wx/listctrl.h>
#include <wx/menuitem.h>
#include <wx/settings.h>

#include "platform/loaded_module.h"

namespace zarn {

void ShowMenuItemPicture(wxMenuItem* item) {
#ifdef __WXGTK__
  // wx leaves this to GTK's setting; GTK itself is loaded with wx, so its call is found there.
  using SetAlwaysShowImage = void (*)(void* image_menu_item, int always);
  static const auto set_always = reinterpret_cast<SetAlwaysShowImage>(
      platform::FindLoadedFunction("gtk_image_menu_item_set_always_show_image"));
  if (set_always && item && item->GetMenuItem() && item->GetBitmap().IsOk())
    set_always(item->GetMenuItem(), 1);
#else
  (void)item;
#endif
}

int WholeColumnsWidth(const wxListCtrl* list) {
  int width = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list) + list->FromDIP(4);
  for (int c = 0; c < list->GetColumnCount(); ++c) width += list->GetColumnWidth(c);
  return width;
}

}  // namespace zarn
