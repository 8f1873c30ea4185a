// Pictures of windows for a person to review (scripts/screenshots.sh): a window is raised, GTK
// is given time to draw, and ImageMagick's import saves it by its title. GUI thread only.
#pragma once

#include <functional>
#include <string>

class wxDialog;
class wxString;
class wxTopLevelWindow;

namespace zarn::testing {

// Saves what import's arguments name (e.g. -window "Title") as folder/name.png; prints "saved" or
// "FAILED" with the path.
bool SaveScreen(const wxString& what, const std::string& folder, const std::string& name);
// Saves the window as folder/name.png after raising it and letting GTK draw.
bool CaptureWindow(wxTopLevelWindow* window, const std::string& folder, const std::string& name);
// Shows a non-modal dialog, captures it and destroys it.
bool CaptureDialog(wxDialog* dialog, const std::string& folder, const std::string& name);
// Runs show (which opens a modal window titled title), saves that window while it is up, then
// dismisses it with Escape.
bool CaptureModal(const std::function<void()>& show, const wxString& title, const std::string& folder,
                  const std::string& name);

}  // namespace zarn::testing
