// Every icon and picture of the programs, drawn from our own SVGs (gui/art/, embedded at build
// time): crisp at any size, as a bitmap bundle that picks the size a control needs. GUI thread.
#pragma once

#include <wx/bmpbndl.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>

namespace zarn {

enum class ArtId {
  kAppIcon,       // the programs' window icon
  kLogo,          // the about box's picture
  kTrayGood,      // nothing wrong
  kTrayBad,       // over quota, or a backup overdue
  kTrayProgress0,  // ... to kTrayProgress0 + 15: the turning frames while a job runs
  kSpinInactive = kTrayProgress0 + 16,
  kSpinDone,
  kSpin1,         // ... to kSpin1 + 7: the busy spinner's frames
  kCount = kSpin1 + 8,
};

inline constexpr int kTrayProgressFrames = 16;
inline constexpr int kSpinnerFrames = 8;

ArtId TrayProgressFrame(int frame);  // frame mod 16
ArtId SpinnerFrame(int frame);       // frame mod 8

// The picture at a default size in DIPs (16 x 16 unless given). Bundles are made once and cached.
wxBitmapBundle Art(ArtId id, wxSize dip = wxSize(16, 16));
// The picture as an icon of exactly size pixels (window and tray icons).
wxIcon ArtIcon(ArtId id, int size = 16);
// The picture as window icons at the usual sizes.
wxIconBundle ArtIconBundle(ArtId id);
// The name of the SVG an id is drawn from (for tests and messages).
const char* ArtName(ArtId id);

}  // namespace zarn
