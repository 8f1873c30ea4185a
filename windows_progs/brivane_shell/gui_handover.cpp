/*
 * Runs work later on the application's GUI thread, holding a module lock until it has run.
 */
#include "brivane_shell/gui_handover.h"

#include <wx/app.h>

#include "brivane_shell/module_lock.h"

namespace zarn {

void PostToGui(std::function<void()> work) {
  if (!wxTheApp) return;
  LockModule();
  wxTheApp->CallAfter([work = std::move(work)] {
    work();
    UnlockModule();
  });
}

}  // namespace zarn
