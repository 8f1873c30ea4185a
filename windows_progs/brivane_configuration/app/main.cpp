#include "app/config_app.h"
#include "gui/wx_support.h"

wxIMPLEMENT_APP_NO_MAIN(zarn::ConfigApp);

int main(int, char** argv) {
  // The program takes no arguments.
  int no_arguments = 1;
  zarn::PrepareToolkitEnvironment();
  return wxEntry(no_arguments, argv);
}
