/*
 * Maps each ArtId to the name of an embedded SVG and turns it into wxWidgets bitmaps and icons.
 * The frame and shell-icon ids form contiguous runs in the enum, so ArtName finds their names by
 * offset into the tables and gives the other names through a switch. The frame helpers wrap any
 * int into their run. Art finds the name in EmbeddedArtFiles by linear search, builds a bundle at
 * the requested DIP size and caches it per (id, size); a name with no SVG gives an empty bundle,
 * which is cached as well.
 */
#include "gui/art.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "gui/art_data.h"

namespace zarn {
namespace {

// Index i must name the picture of kTrayProgress0 + i; the other two tables follow the same rule.
const char* const kTrayFrameNames[kTrayProgressFrames] = {
    "tray_progress0",  "tray_progress1",  "tray_progress2",  "tray_progress3",
    "tray_progress4",  "tray_progress5",  "tray_progress6",  "tray_progress7",
    "tray_progress8",  "tray_progress9",  "tray_progress10", "tray_progress11",
    "tray_progress12", "tray_progress13", "tray_progress14", "tray_progress15"};
const char* const kSpinNames[kSpinnerFrames] = {"spin1", "spin2", "spin3", "spin4",
                                                "spin5", "spin6", "spin7", "spin8"};
const char* const kShellNames[kShellIcons] = {
    "shell_computer", "shell_drive", "shell_folder", "shell_folder_open", "shell_desktop",
    "shell_documents", "shell_home", "shell_file", "shell_link"};

const EmbeddedArt* FindArt(const char* name) {
  for (const EmbeddedArt& a : EmbeddedArtFiles())
    if (std::strcmp(a.name, name) == 0) return &a;
  return nullptr;
}

}  // namespace

const char* ArtName(ArtId id) {
  const int n = static_cast<int>(id);
  const int tray0 = static_cast<int>(ArtId::kTrayProgress0);
  const int spin1 = static_cast<int>(ArtId::kSpin1);
  // Runs are tested before the switch, so their ids need no case there; kCount and values outside
  // the enum get an empty name.
  if (n >= tray0 && n < tray0 + kTrayProgressFrames) return kTrayFrameNames[n - tray0];
  if (n >= spin1 && n < spin1 + kSpinnerFrames) return kSpinNames[n - spin1];
  const int shell0 = static_cast<int>(ArtId::kShellComputer);
  if (n >= shell0 && n < shell0 + kShellIcons) return kShellNames[n - shell0];
  switch (id) {
    case ArtId::kAppIcon: return "zarn_icon";
    case ArtId::kLogo: return "logo";
    case ArtId::kTrayGood: return "tray_good";
    case ArtId::kTrayBad: return "tray_bad";
    case ArtId::kSpinInactive: return "spin_inactive";
    case ArtId::kSpinDone: return "spin_done";
    case ArtId::kCheckUnchecked: return "check_unchecked";
    case ArtId::kCheckPartial: return "check_partial";
    case ArtId::kCheckChecked: return "check_checked";
    case ArtId::kGreenCheck: return "green_check";
    case ArtId::kWizardSidebar: return "wizard_sidebar";
    default: return "";
  }
}

ArtId TrayProgressFrame(int frame) {
  // The double modulo keeps negatives in range: -1 gives (-1 % 16 + 16) % 16 = 15, and 17 gives 1.
  return static_cast<ArtId>(static_cast<int>(ArtId::kTrayProgress0) +
                            ((frame % kTrayProgressFrames) + kTrayProgressFrames) % kTrayProgressFrames);
}

ArtId ShellIconArt(int shell_icon) {
  // 7 is the index of "shell_file" in kShellNames.
  if (shell_icon < 0 || shell_icon >= kShellIcons) shell_icon = 7;  // a file
  return static_cast<ArtId>(static_cast<int>(ArtId::kShellComputer) + shell_icon);
}

ArtId SpinnerFrame(int frame) {
  return static_cast<ArtId>(static_cast<int>(ArtId::kSpin1) +
                            ((frame % kSpinnerFrames) + kSpinnerFrames) % kSpinnerFrames);
}

wxBitmapBundle Art(ArtId id, wxSize dip) {
  // Static and unlocked, so GUI thread only. Each distinct id and size gets one entry, and entries
  // are never removed.
  static std::map<std::pair<int, std::pair<int, int>>, wxBitmapBundle> cache;
  const auto key = std::make_pair(static_cast<int>(id), std::make_pair(dip.x, dip.y));
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  wxBitmapBundle bundle;
  if (const EmbeddedArt* art = FindArt(ArtName(id))) bundle = wxBitmapBundle::FromSVG(art->data, art->size, dip);
  cache[key] = bundle;
  return bundle;
}

wxIcon ArtIcon(ArtId id, int size) {
  wxIcon icon;
  // The bitmap is asked for at size pixels exactly, so the icon has that size whatever the display
  // scale.
  icon.CopyFromBitmap(Art(id, wxSize(size, size)).GetBitmap(wxSize(size, size)));
  return icon;
}

}  // namespace zarn

namespace zarn {

wxIconBundle ArtIconBundle(ArtId id) {
  wxIconBundle icons;
  // Four calls with four cache keys, one per size.
  for (int size : {16, 24, 32, 48}) icons.AddIcon(ArtIcon(id, size));
  return icons;
}

}  // namespace zarn
