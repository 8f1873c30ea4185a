// The host program's application: it builds the context menu for the items on its command line
// from the registered handlers, pops it up at the pointer (or, for the file manager's restore
// action, chooses the restore item at once), then runs the event loop on which the handlers'
// dialogs and progress windows live, and ends once they are all closed and every handler's
// module has agreed to be unloaded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/timer.h>

#include "brivane_shell/host/context_menu_host.h"
#include "brivane_shell/host/host_arguments.h"
#include "platform/com_runtime.h"

namespace zarn {

class HostApp : public wxApp {
 public:
  // arguments: the command line after the program's name, each argument's bytes as they came.
  explicit HostApp(std::vector<std::string> arguments) : raw_arguments_(std::move(arguments)) {}

  // A freshly loaded handler may need a moment for what it decides from (the extension's first
  // manifest): the menu is built again every kRetryMs for up to kWaitMs until it offers something.
  static constexpr int kRetryMs = 250;
  static constexpr int kWaitMs = 8000;
  // How often the modules are asked whether they may go.
  static constexpr int kUnloadCheckMs = 1000;

  bool OnInit() override;
  int OnExit() override;

 private:
  void Attempt();
  void Offer();
  void PopUp();
  void Done();
  void OnUnloadCheck();

  std::vector<std::string> raw_arguments_;
  std::optional<HostArguments> arguments_;
  std::unique_ptr<platform::ComRuntime> runtime_;
  std::unique_ptr<ContextMenuHost> menus_;
  wxTimer retry_;
  wxTimer unload_check_;
  int waited_ms_ = 0;
};

}  // namespace zarn
