// The toolkit's place in the programs: texts cross between std::string (UTF-8) and wxString
// here, the catalogue lookup serves core/translation.h, wx asserts and wx log records go to the
// process log instead of popping boxes. GUI thread only, unless said otherwise.
#pragma once

#include <optional>
#include <string>

#include <wx/string.h>

namespace zarn {

// Installs the translation lookup, the assert handler (an assert becomes one "Warning: " log
// line, never a box) and a wx log target that forwards to the process log at once from any
// thread. Call once from OnInit.
void InstallToolkitSupport();

// Settles the toolkit's environment before it starts. Our windows draw nothing with OpenGL, and
// letting GTK probe for it loads a software renderer that doubles the resident size of an idle
// program. A value the user set is kept. Call first in main, before wxEntry.
void PrepareToolkitEnvironment();

// UTF-8 both ways, whatever the C locale. Any thread.
inline wxString Wx(const std::string& utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }
inline std::string Utf8(const wxString& text) { return text.utf8_string(); }
// The translated text (catalogue lookup) as a wxString.
wxString WxTr(const char* text);

// A Windows-form path as the toolkit's file dialogs and folder lists hold it: the file's own
// bytes in the toolkit's file-name encoding, which keeps bytes that are not UTF-8. Empty when
// it is not a path of this computer.
wxString FileDialogPath(const std::string& windows_path);
// A path those dialogs give back, in Windows form; nullopt when it is not an absolute path.
std::optional<std::string> WindowsPathOfDialog(const wxString& dialog_path);

}  // namespace zarn
