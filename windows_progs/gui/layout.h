// Where the toolkit on this system needs a word more than wx gives it. GUI thread.
#pragma once

#include <cstddef>
#include <functional>

#include <wx/string.h>

class wxListCtrl;
class wxMenuItem;
class wxWindow;

namespace zarn {

// GTK 3 hides the pictures of menu items unless the theme asks for them: this item's picture
// is shown whatever the theme says. Call after the item was appended to its menu.
void ShowMenuItemPicture(wxMenuItem* item);

// The text broken into lines no wider than width as the window draws it (its font): WrapText
// (text_wrap.h). A static text shows the lines as they come; its own Wrap breaks at blanks only
// and leaves a long path running past the window's edge.
wxString WrapToWidth(const wxWindow& window, const wxString& text, int width);

// The width at which a report list shows every column whole beside its vertical scroll bar.
int WholeColumnsWidth(const wxListCtrl* list);

// Widens a report list's column so that the widest of its rows' texts shows whole, up to half
// the display's width; never narrows it. A list may hold a hundred thousand rows: only the few
// whose key is longest are measured (key_length ranks a row cheaply, text is what the column
// shows for it). True when the column was widened.
bool WidenColumnToTexts(wxListCtrl* list, int column, size_t rows,
                        const std::function<size_t(size_t)>& key_length,
                        const std::function<wxString(size_t)>& text);

}  // namespace zarn
