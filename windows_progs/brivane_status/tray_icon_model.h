// The tray icon's picture by state and animation frame (toolkit-free).
#pragma once

#include <cstdint>

#include "gui/art.h"

namespace zarn {

enum TrayState : int32_t { TRAY_GOOD = 0, TRAY_BAD = 1, TRAY_PROGRESS = 2 };

// The good or bad picture, or progress frame (frame mod 16) while a job runs.
ArtId TrayPicture(TrayState state, uint32_t frame);

}  // namespace zarn
