#include "app/status_app.h"

wxIMPLEMENT_APP_NO_MAIN(zarn::StatusApp);

int main(int, char** argv) {
  // The program takes no arguments.
  int no_arguments = 1;
  return wxEntry(no_arguments, argv);
}
