// Where the toolkit on this system needs a word more than wx gives it. GUI thread.
#pragma once

class wxListCtrl;
class wxMenuItem;

namespace zarn {

// GTK 3 hides the pictures of menu items unless the theme asks for them: this item's picture
// is shown whatever the theme says. Call after the item was appended to its menu.
void ShowMenuItemPicture(wxMenuItem* item);

// The width at which a report list shows every column whole beside its vertical scroll bar.
int WholeColumnsWidth(const wxListCtrl* list);

}  // namespace zarn
