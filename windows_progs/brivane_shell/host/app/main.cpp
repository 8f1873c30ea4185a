// explorer.exe: the host of the file manager's context-menu handlers (see host_app.h).
#include <wx/app.h>

#include "host_app.h"

wxIMPLEMENT_APP(zarn::HostApp);
