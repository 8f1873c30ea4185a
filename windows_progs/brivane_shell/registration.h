// The extension's registration: its class (the module's path as in-process server, apartment
// threading), the context-menu handler keys for files and folders, drives, folder backgrounds,
// and its entry in the list of approved shell extensions. Any thread.
#pragma once

#include <string>

#include "platform/com.h"

namespace zarn {

// The class of the context-menu object, and of a stub object that nothing registers.
inline constexpr com::GUID kShellExtensionClsid = {
    0xb32a6748, 0xf273, 0x4546, {0xb6, 0x0a, 0x3c, 0x5a, 0xdc, 0x23, 0x9d, 0xe5}};
inline constexpr com::GUID kShellFolderStubClsid = {
    0xb6b69199, 0xaca1, 0x4cc4, {0xa7, 0xe3, 0x3d, 0xc9, 0xae, 0xc7, 0xb9, 0x47}};

inline constexpr char kShellExtensionName[] = "Zarn Remote Backup Shell Extension";
// Where the shell looks for the handlers of each kind of item, in registration order.
inline constexpr const char* kContextMenuHandlerKeys[] = {
    "AllFilesystemObjects\\shellex\\ContextMenuHandlers\\Zarn",
    "Drive\\shellex\\ContextMenuHandlers\\Zarn",
    "Directory\\shellex\\ContextMenuHandlers\\Zarn",
    "Directory\\Background\\shellex\\ContextMenuHandlers\\Zarn",
    "Folder\\shellex\\ContextMenuHandlers\\Zarn",
};
inline constexpr char kApprovedExtensionsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// 0, or the error code of the first step that failed (keys written before it stay).
long RegisterShellExtension(const std::string& module_path);
// Removes what registration (this version's or an earlier one's) wrote. 0, or the error of
// removing the class key; the handler keys and the approval are removed as far as they exist.
long UnregisterShellExtension();

}  // namespace zarn
