// explorer.exe: the host of the file manager's context-menu handlers (see host_app.h).
#include <wx/app.h>

#include "gui/wx_support.h"
#include "host_app.h"

wxIMPLEMENT_APP_NO_MAIN(zarn::HostApp);

int main(int argc, char** argv) {
  zarn::PrepareToolkitEnvironment();
  return wxEntry(argc, argv);
}
