/*
 * Builds menu pictures from the app icon and keeps them in a process-wide map keyed by icon id.
 * GetMenuBitmap returns the cached entry when there is one. Otherwise it renders the icon at size
 * by size, blends it over the given colour into opaque four-byte pixels, and stores the pixels
 * together with the bitmap that points into them. FreeMenuBitmaps empties the map, so every
 * pointer handed out before it stops being valid.
 */
#include "brivane_shell/menu_bitmaps.h"

#include <wx/image.h>

#include <map>
#include <memory>
#include <vector>

#include "gui/art.h"

namespace zarn {

namespace {

// The pixels and the bitmap that points into them live in one heap object, so the entry keeps the
// same address while the map grows.
struct CachedBitmap {
  std::vector<uint8_t> pixels;
  com::MenuBitmap bitmap;
};

std::map<uint32_t, std::unique_ptr<CachedBitmap>>& Cache() {
  static std::map<uint32_t, std::unique_ptr<CachedBitmap>> cache;
  return cache;
}

}  // namespace

const com::MenuBitmap* GetMenuBitmap(uint32_t icon_id, uint32_t colour, int32_t size) {
  auto& cache = Cache();
  auto found = cache.find(icon_id);
  // The lookup uses the icon id alone: colour and size are not compared, so a later call gets the
  // picture made by the first one.
  if (found != cache.end()) return &found->second->bitmap;
  // Only ids whose low 16 bits equal kMenuPictureId are drawn; for example, 0x10089 has low bits
  // 0x89 = 137.
  if ((icon_id & 0xFFFF) != kMenuPictureId || size <= 0) return nullptr;
  wxBitmap picture = Art(ArtId::kAppIcon).GetBitmap(wxSize(size, size));
  if (!picture.IsOk()) return nullptr;
  wxImage image = picture.ConvertToImage();
  if (!image.IsOk()) return nullptr;
  auto made = std::make_unique<CachedBitmap>();
  made->pixels.resize(static_cast<size_t>(size) * size * 4);
  // Red is read from the low byte, then green, then blue: 0x00204080 gives back = {0x80, 0x40,
  // 0x20}.
  const int back[3] = {static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                       static_cast<int>((colour >> 16) & 0xFF)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const bool inside = x < image.GetWidth() && y < image.GetHeight();
      // Pixels past the rendered image get alpha 0, so the background colour fills them.
      const int alpha = !inside ? 0 : image.HasAlpha() ? image.GetAlpha(x, y) : 255;
      const int pixel[3] = {inside ? image.GetRed(x, y) : 0, inside ? image.GetGreen(x, y) : 0,
                            inside ? image.GetBlue(x, y) : 0};
      uint8_t* out = &made->pixels[(static_cast<size_t>(y) * size + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // Blends each channel over the background; for example, pixel 200 at alpha 128 over 0
        // gives (200*128 + 0*127)/255 = 100.
        out[c] = static_cast<uint8_t>((pixel[c] * alpha + back[c] * (255 - alpha)) / 255);
      }
      out[3] = 255;
    }
  }
  // The bitmap points into pixels, so the vector must not be resized once this is set.
  made->bitmap = com::MenuBitmap{size, size, made->pixels.data()};
  const com::MenuBitmap* result = &made->bitmap;
  cache.emplace(icon_id, std::move(made));
  return result;
}

void FreeMenuBitmaps() { Cache().clear(); }

size_t MenuBitmapCount() { return Cache().size(); }

}  // namespace zarn
