/*
 * Fills gaps between wx and the toolkit: it forces menu pictures to show on GTK, wraps text by the
 * window's own measured widths, and sizes report-list columns.
 */
#include "gui/layout.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/menuitem.h>
#include <wx/settings.h>
#include <wx/window.h>

#include "gui/text_wrap.h"
#include "gui/wx_support.h"
#include "platform/loaded_module.h"

namespace zarn {

void ShowMenuItemPicture(wxMenuItem* item) {
#ifdef __WXGTK__
  // wx leaves this to GTK's setting; GTK itself is loaded with wx, so its call is found there.
  using SetAlwaysShowImage = void (*)(void* image_menu_item, int always);
  // The lookup runs once per process. When GTK has no such function, set_always stays null and
  // every call does nothing.
  static const auto set_always = reinterpret_cast<SetAlwaysShowImage>(
      platform::FindLoadedFunction("gtk_image_menu_item_set_always_show_image"));
  // Items without a native widget or without a valid bitmap are skipped.
  if (set_always && item && item->GetMenuItem() && item->GetBitmap().IsOk())
    set_always(item->GetMenuItem(), 1);
#else
  (void)item;
#endif
}

wxString WrapToWidth(const wxWindow& window, const wxString& text, int width) {
  // WrapText gets the text as UTF-8, and each piece it tries is converted back and measured with
  // the window's text extent, so the breaks follow the window's font.
  return Wx(WrapText(Utf8(text), width, [&](const std::string& piece) { return window.GetTextExtent(Wx(piece)).x; }));
}

int WholeColumnsWidth(const wxListCtrl* list) {
  // The total starts from the vertical scroll bar's width plus a 4-DIP margin, so there is room
  // for the bar even when it is not shown.
  int width = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list) + list->FromDIP(4);
  for (int c = 0; c < list->GetColumnCount(); ++c) width += list->GetColumnWidth(c);
  return width;
}

bool WidenColumnToTexts(wxListCtrl* list, int column, size_t rows,
                        const std::function<size_t(size_t)>& key_length,
                        const std::function<wxString(size_t)>& text) {
  constexpr size_t kMeasured = 64;
  if (rows == 0 || column < 0 || column >= list->GetColumnCount()) return false;
  std::vector<size_t> order(rows);
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<size_t> lengths(rows);
  for (size_t i = 0; i < rows; ++i) lengths[i] = key_length(i);
  const size_t measured = std::min(kMeasured, rows);
  // partial_sort puts only the measured rows with the longest keys first, in descending order.
  // This costs far less than a full sort. Rows with equal key lengths come out in no set order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(measured), order.end(),
                    [&](size_t a, size_t b) { return lengths[a] > lengths[b]; });
  int widest = 0;
  for (size_t i = 0; i < measured; ++i) widest = std::max(widest, list->GetTextExtent(text(order[i])).x);
  // The margins the list draws on both sides of a text.
  widest += list->FromDIP(16);
  const int display = wxDisplay::GetFromWindow(list);
  // A list on no display (wxNOT_FOUND) is measured against display 0.
  const int limit = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea().width / 2;
  // The cap is half the display's width, but never less than the current width. With a limit of
  // 800, a current width of 200 and a widest text of 350, the result is 350. With a current width
  // of 900 and a widest text of 1200, the result is 900, so the column is left alone.
  const int width = std::min(widest, std::max(limit, list->GetColumnWidth(column)));
  // Both the equal and the narrower case return without touching the column.
  if (width <= list->GetColumnWidth(column)) return false;
  list->SetColumnWidth(column, width);
  return true;
}

}  // namespace zarn
