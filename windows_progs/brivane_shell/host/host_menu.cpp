/*
 * Implements the ShellMenu callbacks that handlers call while adding their items. Insert positions
 * past the end are clamped to append, pictures are copied, and CheckMarkSize and BackgroundColour
 * report values computed once in the constructor. MakeMenu turns the entries into a wxMenu,
 * folding separators.
 */
#include "brivane_shell/host/host_menu.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/image.h>
#include <wx/settings.h>

#include "gui/layout.h"
#include "gui/wx_support.h"

namespace zarn {

HostMenu::HostMenu() {
  const int icon = wxSystemSettings::GetMetric(wxSYS_SMALLICON_X);
  // Handlers draw in the screen's pixels: at a scale of 2 a 16 point picture takes 32 of them.
  picture_scale_ = std::max(1.0, wxDisplay().GetScaleFactor());
  // Falls back to 16 when the metric is not positive; 16 at a scale of 1.5 gives 24.
  picture_size_ = wxRound((icon > 0 ? icon : 16) * picture_scale_);
  const wxColour menu = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
  // Red in the low byte, then green, then blue at bit 16: the Windows COLORREF layout.
  background_ = static_cast<uint32_t>(menu.Red()) | static_cast<uint32_t>(menu.Green()) << 8 |
                static_cast<uint32_t>(menu.Blue()) << 16;
}

bool HostMenu::InsertSeparator(uint32_t position) {
  // Any position past the end appends.
  if (position > entries_.size()) position = static_cast<uint32_t>(entries_.size());
  Entry entry;
  entry.separator = true;
  entries_.insert(entries_.begin() + position, std::move(entry));
  return true;
}

bool HostMenu::InsertString(uint32_t position, uint32_t command_id, const char* text) {
  if (!text) return false;
  if (position > entries_.size()) position = static_cast<uint32_t>(entries_.size());
  Entry entry;
  entry.command_id = command_id;
  entry.text = text;
  entries_.insert(entries_.begin() + position, std::move(entry));
  return true;
}

bool HostMenu::SetItemBitmaps(uint32_t position, const com::MenuBitmap* unchecked,
                              const com::MenuBitmap*) {
  // A separator or an out-of-range position takes no picture.
  if (position >= entries_.size() || entries_[position].separator) return false;
  Entry& entry = entries_[position];
  // A null or empty bitmap clears any earlier picture and still succeeds.
  if (!unchecked || !unchecked->rgba || unchecked->width <= 0 || unchecked->height <= 0) {
    entry.picture.clear();
    return true;
  }
  entry.picture_width = unchecked->width;
  entry.picture_height = unchecked->height;
  // Copies width × height × 4 bytes (16 × 16 gives 1024); the checked bitmap is ignored.
  entry.picture.assign(unchecked->rgba,
                       unchecked->rgba + static_cast<size_t>(unchecked->width) * unchecked->height * 4);
  return true;
}

std::vector<const HostMenu::Entry*> HostMenu::Items() const {
  std::vector<const Entry*> items;
  for (const Entry& entry : entries_) {
    if (!entry.separator) items.push_back(&entry);
  }
  return items;
}

wxMenu* HostMenu::MakeMenu() const {
  auto* menu = new wxMenu;
  bool separator_due = false;
  for (const Entry& entry : entries_) {
    if (entry.separator) {
      // A separator is only marked due after an item exists, and it is only added before the next
      // item. So [sep, A, sep, sep, B, sep] becomes A, separator, B.
      separator_due = menu->GetMenuItemCount() > 0;
      continue;
    }
    if (separator_due) menu->AppendSeparator();
    separator_due = false;
    auto* item = new wxMenuItem(menu, static_cast<int>(entry.command_id), Wx(entry.text));
    if (!entry.picture.empty()) {
      wxImage image(entry.picture_width, entry.picture_height);
      image.InitAlpha();
      for (int y = 0; y < entry.picture_height; ++y) {
        for (int x = 0; x < entry.picture_width; ++x) {
          // Row-major RGBA, four bytes per pixel.
          const uint8_t* p = &entry.picture[(static_cast<size_t>(y) * entry.picture_width + x) * 4];
          image.SetRGB(x, y, p[0], p[1], p[2]);
          image.SetAlpha(x, y, p[3]);
        }
      }
      // The scale makes a 32-pixel picture show at 16 points on a display with a scale of 2.
      item->SetBitmap(wxBitmap(image, wxBITMAP_SCREEN_DEPTH, picture_scale_));
    }
    menu->Append(item);
    ShowMenuItemPicture(item);
  }
  return menu;
}

}  // namespace zarn
