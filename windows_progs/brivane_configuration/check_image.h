// The tri-state check box of the program's lists and folder tree, as a FolderState shows it.
// Toolkit-free: the models say which box a row shows, config_images.h draws it.
#pragma once

namespace zarn {

enum class CheckImage { kNone = 0, kUnchecked = 1, kPartial = 2, kChecked = 3 };

}  // namespace zarn
