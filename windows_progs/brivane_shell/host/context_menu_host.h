// What a file manager does with context-menu handlers for one right click: finds the handlers
// registered for the kind of items clicked ("HKCR\<kind>\shellex\ContextMenuHandlers", each
// naming a class), creates each through the COM runtime, initialises it with the selection,
// lets it add to the menu, and invokes the chosen command on the handler that added it. GUI
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brivane_shell/host/host_menu.h"
#include "platform/com.h"
#include "platform/com_runtime.h"

namespace zarn {

struct ShellSelection {
  std::string background_folder;   // a folder whose background was clicked, or empty
  std::vector<std::string> items;  // Windows-form paths of the selected items
};

// The handler classes for the selection, in the order the kinds are looked at (files and
// folders, folders, drives, a folder's background), each once.
std::vector<com::GUID> FindContextMenuHandlers(const ShellSelection& selection);

class ContextMenuHost {
 public:
  static constexpr uint32_t kFirstCommand = 1;
  static constexpr uint32_t kLastCommand = 0x7FFF;

  explicit ContextMenuHost(platform::ComRuntime& runtime) : runtime_(runtime) {}
  ~ContextMenuHost() { Clear(); }
  ContextMenuHost(const ContextMenuHost&) = delete;
  ContextMenuHost& operator=(const ContextMenuHost&) = delete;

  // A fresh menu for the selection from every handler that accepts it. False when no handler
  // could be created and initialised (the reasons go to *error).
  bool Build(const ShellSelection& selection, uint32_t flags = com::CMF_NORMAL,
             std::string* error = nullptr);
  const HostMenu& menu() const { return menu_; }
  // The command a handler names by this verb, if one was added.
  std::optional<uint32_t> FindCommand(const std::string& verb) const;
  // The status-bar help of a command.
  std::string HelpText(uint32_t command) const;
  // Hands the command to the handler that added it.
  com::HRESULT Invoke(uint32_t command);
  // Gives back every handler (the menu is closed).
  void Clear();

 private:
  struct Handler {
    com::IContextMenu* menu = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  const Handler* HandlerOf(uint32_t command) const;

  platform::ComRuntime& runtime_;
  HostMenu menu_;
  std::vector<Handler> handlers_;
};

}  // namespace zarn
