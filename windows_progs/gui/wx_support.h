// The toolkit's place in the programs: texts cross between std::string (UTF-8) and wxString
// here, the catalogue lookup serves core/translation.h, wx asserts and wx log records go to the
// process log instead of popping boxes. GUI thread only, unless said otherwise.
#pragma once

#include <string>

#include <wx/string.h>

namespace zarn {

// Installs the translation lookup, the assert handler (an assert becomes one "Warning: " log
// line, never a box) and a wx log target that forwards to the process log at once from any
// thread. Call once from OnInit.
void InstallToolkitSupport();

// UTF-8 both ways, whatever the C locale. Any thread.
inline wxString Wx(const std::string& utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }
inline std::string Utf8(const wxString& text) { return text.utf8_string(); }
// The translated text (catalogue lookup) as a wxString.
wxString WxTr(const char* text);

}  // namespace zarn
