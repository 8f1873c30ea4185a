/*
 * Maps a state to a picture. Progress cycles by frame modulo the frame count; unknown states show
 * good.
 */
#include "brivane_status/tray_icon_model.h"

namespace zarn {

ArtId TrayPicture(TrayState state, uint32_t frame) {
  switch (state) {
    case TRAY_BAD: return ArtId::kTrayBad;
    case TRAY_PROGRESS: return TrayProgressFrame(static_cast<int>(frame % kTrayProgressFrames));
    case TRAY_GOOD:
    default: return ArtId::kTrayGood;
  }
}

}  // namespace zarn
