// The pictures of the extension's menu items: the icon drawn at the menu's picture size on the
// menu's colour, made once per icon and kept until FreeMenuBitmaps (the module's detach). GUI
// thread.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace zarn {

// The restore item's picture.
inline constexpr uint32_t kMenuPictureId = 137;

// The cached picture of the icon (made on first use at that size and colour), or null when the
// icon is unknown or cannot be drawn (nothing is cached then).
const com::MenuBitmap* GetMenuBitmap(uint32_t icon_id, uint32_t colour, int32_t size);
// Forgets every picture.
void FreeMenuBitmaps();
// How many pictures are cached (tests).
size_t MenuBitmapCount();

}  // namespace zarn
