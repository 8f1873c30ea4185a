// Pictures of windows for a person to review (scripts/screenshots.sh): a window is raised, GTK
// is given time to draw, and ImageMagick's import saves it by its title. GUI thread only.
#pragma once

#include <string>

class wxDialog;
class wxTopLevelWindow;

namespace zarn::testing {

// Saves the window as folder/name.png; prints "saved" or "FAILED" with the path.
bool CaptureWindow(wxTopLevelWindow* window, const std::string& folder, const std::string& name);
// Shows a non-modal dialog, captures it and destroys it.
bool CaptureDialog(wxDialog* dialog, const std::string& folder, const std::string& name);

}  // namespace zarn::testing
