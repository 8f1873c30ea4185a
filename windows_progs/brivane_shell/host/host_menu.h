// The menu the host offers its context-menu handlers: it keeps what they insert (separators,
// items with their command ids and pictures) and turns it into a toolkit menu to pop up. GUI
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/menu.h>

#include "platform/com.h"

namespace zarn {

class HostMenu : public com::ShellMenu {
 public:
  struct Entry {
    bool separator = false;
    uint32_t command_id = 0;
    std::string text;
    int picture_width = 0;
    int picture_height = 0;
    std::vector<uint8_t> picture;  // RGBA, a copy of what the handler gave
  };

  HostMenu();
  virtual ~HostMenu() = default;

  bool InsertSeparator(uint32_t position) override;
  bool InsertString(uint32_t position, uint32_t command_id, const char* text) override;
  bool SetItemBitmaps(uint32_t position, const com::MenuBitmap* unchecked,
                      const com::MenuBitmap* checked) override;
  int32_t CheckMarkSize() const override { return picture_size_; }
  uint32_t BackgroundColour() const override { return background_; }

  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // The items (no separators) in order.
  std::vector<const Entry*> Items() const;
  // A toolkit menu with the same entries; an item's id is its command id. Separators at the
  // start, at the end or next to another are left out.
  wxMenu* MakeMenu() const;

 private:
  std::vector<Entry> entries_;
  int32_t picture_size_;    // in the screen's pixels
  double picture_scale_;    // screen pixels per point
  uint32_t background_;
};

}  // namespace zarn
