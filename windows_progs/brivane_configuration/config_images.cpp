/*
 * Builds, on first use, the 16-pixel image lists the program's lists and folder tree draw from.
 * One holds the shell icons, each plain and with a green check laid over it; the other holds 32×16
 * row pictures, each a check box (or blank) with an icon slot beside it. Each picture is
 * alpha-blended from art onto a transparent image. RowImageIndex and ShellIconIndex turn a
 * CheckImage and RowIcon into list positions, and CheckBoxRowAt says whether a click fell on a
 * row's check half. ReleaseConfigImages drops both lists; the next getter builds them again.
 */
#include "brivane_configuration/config_images.h"

#include <memory>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

#include "gui/art.h"

namespace zarn {
namespace {

constexpr int kSide = 16;
// Icon slots of the row list: the shell icons, the same with the green check, blank, the green
// check alone.
constexpr int kIconSlots = 2 * kShellIcons + 2;

struct Lists {
  std::unique_ptr<wxImageList> shell;
  std::unique_ptr<wxImageList> rows;
};
Lists& TheLists() {
  // A function-local static, so the lists last until released or until the program ends.
  static Lists lists;
  return lists;
}

wxImage Picture(ArtId id) { return Art(id, wxSize(kSide, kSide)).GetBitmap(wxSize(kSide, kSide)).ConvertToImage(); }

wxImage Blank(int width) {
  wxImage image(width, kSide);
  // Every pixel is fully transparent, so whatever is pasted onto it keeps its own shape.
  image.InitAlpha();
  for (int x = 0; x < width; ++x)
    for (int y = 0; y < kSide; ++y) image.SetAlpha(x, y, 0);
  return image;
}

// Draws top over base at x (alpha blended); both keep their alpha.
void Paste(wxImage& base, const wxImage& top, int x0) {
  if (!top.IsOk()) return;
  const bool top_alpha = top.HasAlpha();
  for (int x = 0; x < top.GetWidth() && x0 + x < base.GetWidth(); ++x) {
    for (int y = 0; y < top.GetHeight() && y < base.GetHeight(); ++y) {
      const int a = top_alpha ? top.GetAlpha(x, y) : 255;
      if (a == 0) continue;
      const int b = base.GetAlpha(x0 + x, y);
      // The "over" blend: top alpha 128 over base alpha 255 gives 128 + 255*127/255 = 255; each
      // colour is weighted by each side's share and divided by out, and out 0 gives black.
      const int out = a + b * (255 - a) / 255;
      auto mix = [&](int t, int u) { return out ? (t * a + u * b * (255 - a) / 255) / out : 0; };
      base.SetRGB(x0 + x, y, mix(top.GetRed(x, y), base.GetRed(x0 + x, y)),
                  mix(top.GetGreen(x, y), base.GetGreen(x0 + x, y)),
                  mix(top.GetBlue(x, y), base.GetBlue(x0 + x, y)));
      base.SetAlpha(x0 + x, y, out);
    }
  }
}

ArtId CheckArt(CheckImage check) {
  switch (check) {
    case CheckImage::kPartial: return ArtId::kCheckPartial;
    case CheckImage::kChecked: return ArtId::kCheckChecked;
    // kNone also maps to the empty box here, but the row list never pastes a box for it.
    default: return ArtId::kCheckUnchecked;
  }
}

wxImage IconSlot(int slot) {
  wxImage image = Blank(kSide);
  if (slot < 2 * kShellIcons) {
    // The shell icon comes from the slot modulo kShellIcons, so slot kShellIcons+2 draws icon 2
    // with the check on top.
    Paste(image, Picture(ShellIconArt(slot % kShellIcons)), 0);
    if (slot >= kShellIcons) Paste(image, Picture(ArtId::kGreenCheck), 0);
  } else if (slot == 2 * kShellIcons + 1) {
    Paste(image, Picture(ArtId::kGreenCheck), 0);
  }
  return image;
}

int SlotOf(RowIcon icon) {
  if (icon.icon == RowIcon::kGreenCheck) return 2 * kShellIcons + 1;
  // An icon that is neither the green check nor a valid shell icon gets the blank slot.
  if (icon.icon < 0 || icon.icon >= kShellIcons) return 2 * kShellIcons;
  return icon.icon + (icon.green_check ? kShellIcons : 0);
}

}  // namespace

wxImageList* GetShellIconList() {
  Lists& lists = TheLists();
  if (!lists.shell) {
    lists.shell = std::make_unique<wxImageList>(kSide, kSide, true, 2 * kShellIcons);
    // Only the 2*kShellIcons icon slots go into this list, without the blank and check-only slots.
    for (int slot = 0; slot < 2 * kShellIcons; ++slot) lists.shell->Add(wxBitmap(IconSlot(slot)));
  }
  return lists.shell.get();
}

int ShellIconIndex(platform::ShellIcon icon, bool green_check) {
  return SlotOf(RowIcon{static_cast<int>(icon), green_check});
}

wxImageList* GetCheckedRowImageList() {
  Lists& lists = TheLists();
  if (!lists.rows) {
    // The list is laid out by check then slot, matching RowImageIndex: kPartial with slot 5 sits
    // at 2*kIconSlots+5.
    lists.rows = std::make_unique<wxImageList>(2 * kSide, kSide, true, 4 * kIconSlots);
    for (int check = 0; check < 4; ++check) {
      for (int slot = 0; slot < kIconSlots; ++slot) {
        wxImage row = Blank(2 * kSide);
        // For kNone the left half stays transparent.
        if (check != 0) Paste(row, Picture(CheckArt(static_cast<CheckImage>(check))), 0);
        // The icon fills the right half, starting at x = kSide.
        Paste(row, IconSlot(slot), kSide);
        lists.rows->Add(wxBitmap(row));
      }
    }
  }
  return lists.rows.get();
}

int RowImageIndex(CheckImage check, RowIcon icon) {
  return static_cast<int>(check) * kIconSlots + SlotOf(icon);
}

bool HitsRowCheckBox(const wxRect& icon_rect, const wxPoint& point) {
  // Only the left kSide pixels of the icon rectangle count, the half that shows the check box.
  return point.y >= icon_rect.y && point.y < icon_rect.y + icon_rect.height &&
         point.x >= icon_rect.x && point.x < icon_rect.x + kSide;
}

long CheckBoxRowAt(const wxListCtrl& list, const wxPoint& event_point) {
  int flags = 0;
  const long row = list.HitTest(event_point, flags);
  wxRect icon;
  wxPoint rows_origin;  // the row's corner where the event's window has it
  if (row < 0 || !list.GetItemRect(row, icon, wxLIST_RECT_ICON) ||
      !list.GetItemPosition(row, rows_origin)) {
    // No row under the point, or no icon rectangle for it, means no check box was hit.
    return -1;
  }
  wxRect whole;
  list.GetItemRect(row, whole, wxLIST_RECT_BOUNDS);
  // Moves the icon rectangle by the gap between the row's position and its bounds corner, into the
  // same coordinates as the event point.
  icon.Offset(rows_origin - whole.GetPosition());
  return HitsRowCheckBox(icon, event_point) ? row : -1;
}

void ReleaseConfigImages() {
  Lists& lists = TheLists();
  lists.rows.reset();
  lists.shell.reset();
}

}  // namespace zarn
