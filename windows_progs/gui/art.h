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
  kCheckUnchecked = kSpin1 + 8,  // the tri-state check box of the lists and the folder tree
  kCheckPartial,
  kCheckChecked,
  kGreenCheck,    // drawn over an item the user selected itself
  kShellComputer,  // ... to kShellComputer + 8: the shell icons, in platform::ShellIcon order
  kWizardSidebar = kShellComputer + 9,  // the side picture of the wizard's first and last pages
  kCount,
};

inline constexpr int kTrayProgressFrames = 16;
inline constexpr int kSpinnerFrames = 8;
inline constexpr int kShellIcons = 9;

ArtId TrayProgressFrame(int frame);  // frame mod 16
ArtId SpinnerFrame(int frame);       // frame mod 8
// The art of a shell icon (platform::ShellIcon's value, 0 to kShellIcons - 1; others: a file).
ArtId ShellIconArt(int shell_icon);

// The picture at a default size in DIPs (16 x 16 unless given). Bundles are made once and cached.
wxBitmapBundle Art(ArtId id, wxSize dip = wxSize(16, 16));
// The picture as an icon of exactly size pixels (window and tray icons).
wxIcon ArtIcon(ArtId id, int size = 16);
// The picture as window icons at the usual sizes.
wxIconBundle ArtIconBundle(ArtId id);
// The name of the SVG an id is drawn from (for tests and messages).
const char* ArtName(ArtId id);

}  // namespace zarn
