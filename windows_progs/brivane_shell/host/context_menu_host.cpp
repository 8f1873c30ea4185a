/*
 * Lets a selection's registered context-menu handlers build one shared menu.
 * FindContextMenuHandlers maps the selection to registry kinds and collects distinct handler
 * classes. Build creates each class, initialises it with the background folder's ID list and a
 * PathDataObject of the items, and lets it insert commands into menu_. Each Handler records the
 * first id it was given and how many it used. HandlerOf, HelpText and Invoke map a menu id back to
 * its handler and the handler's own offset. Build clears first, so every rebuild starts from an
 * empty menu.
 */
#include "brivane_shell/host/context_menu_host.h"

#include "brivane_shell/host/path_data_object.h"
#include "platform/file_system.h"
#include "platform/registry.h"

namespace zarn {

namespace {

bool IsFolder(const std::string& path) {
  platform::FileInfo info;
  return platform::CurrentFileSystem().Stat(path, true, &info) == 0 &&
         (info.attributes & platform::kAttrDirectory) != 0;
}

// Only the bare form "C:\" counts, exactly three characters.
bool IsDriveRoot(const std::string& path) { return path.size() == 3 && path[1] == ':' && path[2] == '\\'; }

}  // namespace

// One selected folder gives the kinds AllFilesystemObjects, Directory and Folder; a clicked
// background adds Directory\Background.
std::vector<com::GUID> FindContextMenuHandlers(const ShellSelection& selection) {
  std::vector<std::string> kinds;
  if (!selection.items.empty()) {
    kinds.push_back("AllFilesystemObjects");
    bool folder = false, drive = false;
    for (const std::string& item : selection.items) {
      // Short-circuits: once a folder is found, no further item is stat'ed for it.
      folder = folder || IsFolder(item);
      drive = drive || IsDriveRoot(item);
    }
    if (folder) {
      kinds.push_back("Directory");
      kinds.push_back("Folder");
    }
    if (drive) kinds.push_back("Drive");
  }
  if (!selection.background_folder.empty()) kinds.push_back("Directory\\Background");

  std::vector<com::GUID> classes;
  platform::Registry& registry = platform::CurrentRegistry();
  for (const std::string& kind : kinds) {
    const std::string key = "HKCR\\" + kind + "\\shellex\\ContextMenuHandlers";
    for (const std::string& name : registry.ListSubkeys(key)) {
      // The handler's class is the key's default value, or its name.
      std::optional<std::string> text = platform::ReadRegString(key + "\\" + name, "");
      // A default value that is missing or empty falls back to the subkey's name; text that does
      // not parse as a GUID skips the entry.
      std::optional<com::GUID> clsid = com::ParseGuid(text && !text->empty() ? *text : name);
      if (!clsid) continue;
      bool known = false;
      // A class registered under several kinds is kept once, at its first place, so it is created
      // only once.
      for (const com::GUID& c : classes) known = known || c == *clsid;
      if (!known) classes.push_back(*clsid);
    }
  }
  return classes;
}

bool ContextMenuHost::Build(const ShellSelection& selection, uint32_t flags, std::string* error) {
  Clear();
  com::ITEMIDLIST* folder = selection.background_folder.empty()
                                ? nullptr
                                : com::ILCreateFromPath(selection.background_folder);
  // Created with one reference; it is released after every handler has been initialised.
  PathDataObject* data = selection.items.empty() ? nullptr : PathDataObject::Create(selection.items);
  uint32_t next = kFirstCommand;
  for (const com::GUID& clsid : FindContextMenuHandlers(selection)) {
    void* pointer = nullptr;
    if (!com::Succeeded(runtime_.CreateInstance(clsid, com::IID_IShellExtInit, &pointer, error))) {
      continue;
    }
    auto* init = static_cast<com::IShellExtInit*>(pointer);
    void* menu_pointer = nullptr;
    // A handler that refuses the selection or has no IContextMenu is dropped. The IShellExtInit
    // reference is released in either case, and a kept handler holds the reference that
    // QueryInterface gave.
    if (com::Succeeded(init->Initialize(folder, data, nullptr)) &&
        com::Succeeded(init->QueryInterface(com::IID_IContextMenu, &menu_pointer))) {
      auto* handler = static_cast<com::IContextMenu*>(menu_pointer);
      // Each handler appends at the current end of the menu and may use ids from next up to
      // kLastCommand.
      const com::HRESULT used = handler->QueryContextMenu(
          &menu_, static_cast<uint32_t>(menu_.size()), next, kLastCommand, flags);
      // The low 16 bits of a success code are the number of ids used. A handler adding three items
      // returns 3, so next goes from 1 to 4 and the next handler starts at 4. A failing handler is
      // still kept, with count 0.
      const uint32_t count = com::Succeeded(used) ? static_cast<uint32_t>(used & 0xFFFF) : 0;
      handlers_.push_back({handler, next, count});
      next += count;
    }
    init->Release();
  }
  if (data) data->Release();
  com::ILFree(folder);
  return !handlers_.empty();
}

const ContextMenuHost::Handler* ContextMenuHost::HandlerOf(uint32_t command) const {
  for (const Handler& h : handlers_) {
    // Ranges never overlap because next advances by each count.
    if (command >= h.first && command < h.first + h.count) return &h;
  }
  return nullptr;
}

std::optional<uint32_t> ContextMenuHost::FindCommand(const std::string& verb) const {
  for (const Handler& h : handlers_) {
    for (uint32_t offset = 0; offset < h.count; ++offset) {
      // Zeroed, so a handler that writes nothing compares as an empty verb.
      char text[256] = {};
      if (com::Succeeded(h.menu->GetCommandString(offset, com::GCS_VERBA, nullptr, text,
                                                  sizeof text)) &&
          verb == text) {
        return h.first + offset;
      }
    }
  }
  return std::nullopt;
}

std::string ContextMenuHost::HelpText(uint32_t command) const {
  const Handler* h = HandlerOf(command);
  if (!h) return std::string();
  char text[1024] = {};
  // The result is ignored: on failure the zeroed buffer yields an empty string.
  h->menu->GetCommandString(command - h->first, com::GCS_HELPTEXTA, nullptr, text, sizeof text);
  return text;
}

com::HRESULT ContextMenuHost::Invoke(uint32_t command) {
  const Handler* h = HandlerOf(command);
  if (!h) return com::E_INVALIDARG;
  com::CMINVOKECOMMANDINFO info;
  // Handlers get their own offset as an integer verb, not the menu-wide id.
  info.verb = com::MakeIntResource(command - h->first);
  return h->menu->InvokeCommand(&info);
}

void ContextMenuHost::Clear() {
  for (Handler& h : handlers_) h.menu->Release();
  handlers_.clear();
  // A fresh HostMenu also reads the display metrics and menu colour again.
  menu_ = HostMenu();
}

}  // namespace zarn
