// explorer.exe: the host of the file manager's context-menu handlers (see host_app.h).
#include <wx/app.h>

#include <string>
#include <vector>

#include "gui/wx_support.h"
#include "host_app.h"

int main(int argc, char** argv) {
  zarn::PrepareToolkitEnvironment();
  // The arguments are file names, any bytes but NUL: taken as they are, never through the
  // toolkit's conversion to its text, which drops a name that is not in the locale's encoding.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  wxApp::SetInstance(new zarn::HostApp(std::move(arguments)));
  int toolkit_argc = 1;
  return wxEntry(toolkit_argc, argv);
}
