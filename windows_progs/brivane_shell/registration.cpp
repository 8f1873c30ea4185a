/*
 * Writes and removes the extension's registry entries through RegistryKey. Registration writes the
 * class key, its InProcServer32 subkey, each handler key and then the approval, and returns at the
 * first error. Unregistration must first delete the class tree; after that it removes the handler
 * keys and the approval only where they exist, and ignores their results.
 */
#include "brivane_shell/registration.h"

#include "brivane_shell/registry_key.h"

namespace zarn {

long RegisterShellExtension(const std::string& module_path) {
  const std::string clsid = com::GuidText(kShellExtensionClsid);
  RegistryKey class_key;
  long error = class_key.Create(kClassesRoot, "CLSID\\" + clsid);
  // Each step runs only while error is still 0, so the first failure is the one returned.
  if (error == 0) error = class_key.SetStringValue("", kShellExtensionName);
  if (error != 0) return error;
  RegistryKey server;
  error = server.Create(class_key.path(), "InProcServer32");
  if (error == 0) error = server.SetStringValue("", module_path);
  if (error == 0) error = server.SetStringValue("ThreadingModel", "Apartment");
  if (error != 0) return error;
  server.Close();
  class_key.Close();

  for (const char* handler : kContextMenuHandlerKeys) {
    RegistryKey key;
    error = key.Create(kClassesRoot, handler);
    // Each handler key's default value is the class's GUID text.
    if (error == 0) error = key.SetStringValue("", clsid);
    if (error != 0) return error;
  }

  RegistryKey approved;
  // Opening fails with kErrorFileNotFound when the list is missing; any other error is returned
  // unchanged.
  error = approved.Open(kLocalMachine, kApprovedExtensionsKey);
  // The list may not exist yet on a fresh system: made like the other keys.
  if (error == kErrorFileNotFound) error = approved.Create(kLocalMachine, kApprovedExtensionsKey);
  if (error == 0) error = approved.SetStringValue(clsid, kShellExtensionName);
  return error;
}

long UnregisterShellExtension() {
  const std::string clsid = com::GuidText(kShellExtensionClsid);
  RegistryKey classes;
  long error = classes.Open(kClassesRoot, "CLSID");
  // A missing class key also fails here with kErrorFileNotFound, so a second unregistration
  // returns that error and removes nothing else.
  if (error == 0) error = classes.RecurseDeleteKey(clsid);
  if (error != 0) return error;

  // Each tree goes as far as it is there; the property-sheet and all-files keys are an earlier
  // version's.
  for (const char* handler :
       {"AllFileSystemObjects\\shellex\\PropertySheetHandlers\\Zarn",
        "AllFileSystemObjects\\shellex\\ContextMenuHandlers\\Zarn",
        "Directory\\Background\\shellex\\ContextMenuHandlers\\Zarn",
        "Directory\\shellex\\ContextMenuHandlers\\Zarn", "Drive\\shellex\\ContextMenuHandlers\\Zarn",
        "Folder\\shellex\\ContextMenuHandlers\\Zarn", "*\\shellex\\ContextMenuHandlers\\Zarn"}) {
    const std::string path = handler;
    // Splits at the last backslash: "Drive\shellex\ContextMenuHandlers\Zarn" gives the parent
    // "Drive\shellex\ContextMenuHandlers" and the subkey "Zarn".
    const size_t slash = path.rfind('\\');
    RegistryKey parent;
    if (parent.Open(kClassesRoot, path.substr(0, slash)) == 0) {
      // The result is ignored, because a handler tree that is already gone is no error.
      parent.RecurseDeleteKey(path.substr(slash + 1));
    }
  }

  RegistryKey approved;
  if (approved.Open(kLocalMachine, kApprovedExtensionsKey) == 0) approved.DeleteValue(clsid);
  // Once the class key is gone, the result is 0 whatever happened to the other keys.
  return 0;
}

}  // namespace zarn
