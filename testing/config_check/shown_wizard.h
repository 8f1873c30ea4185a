// The set-up wizard on its login page as the program shows it on a first start, but outside its
// modal loop, for a check or a picture that goes through it page by page. The program's workers
// (loader, config-pipe listener) run; the wizard is the program's until it is destroyed.
#pragma once

#include "brivane_configuration/config_program.h"
#include "brivane_configuration/config_wizard.h"
#include "gui/testing/gui_test.h"

namespace zarn::testing {

inline ConfigWizard* ShowWizard(ConfigProgram& program) {
  program.StartWorkers();
  auto* wizard = new ConfigWizard(nullptr, wxID_ANY, program);
  program.AttachWizard(wizard);
  wizard->ShowPage(wizard->login_page());
  wizard->Show();
  FlushEvents();
  return wizard;
}

}  // namespace zarn::testing
