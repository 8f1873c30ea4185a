// ShellExtension: the context-menu object a file manager makes for each right click on files,
// folders, drives or a folder's background. It learns the selection (Initialize), adds a
// separator and, when something selected is backed up, the restore item with its picture
// (QueryContextMenu), and opens the versions dialog when the item is chosen (InvokeCommand).
// It never waits for the database: it reads the cached manifest or finds none yet.
//
// One object per menu, used on the host's GUI thread; counts in ModuleLockCount while it lives.
#pragma once

#include <cstdint>

#include "brivane_shell/module_lock.h"
#include "brivane_shell/selection_model.h"
#include "platform/com.h"

namespace zarn {

class ShellExtension final : public com::IShellExtInit, public com::IContextMenu {
 public:
  ShellExtension() = default;

  com::HRESULT QueryInterface(const com::GUID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // folder: the clicked folder background (its path is selected); data: the selected items as a
  // "Shell IDList Array". Skips items without a file-system name, drive roots other than fixed
  // drives and namespace objects ("::..."). E_FAIL when nothing usable is selected.
  com::HRESULT Initialize(const com::ITEMIDLIST* folder, com::IDataObject* data,
                          void* program_key) override;
  // Returns 1 (as a success code) with the item added, 0 without; CMF_DEFAULTONLY and
  // CMF_VERBSONLY add nothing at all.
  com::HRESULT QueryContextMenu(com::ShellMenu* menu, uint32_t index, uint32_t first_command,
                                uint32_t last_command, uint32_t flags) override;
  // Offset 0 opens the versions dialog (when a manifest is loaded). Verb texts are refused.
  com::HRESULT InvokeCommand(const com::CMINVOKECOMMANDINFO* info) override;
  com::HRESULT GetCommandString(uintptr_t command, uint32_t kind, uint32_t* reserved,
                                void* buffer, uint32_t length) override;

  const SelectionState& selection() const { return state_; }

 private:
  ~ShellExtension();

  uint32_t references_ = 0;
  ModuleLock lock_;
  com::ITEMIDLIST* folder_ = nullptr;
  SelectionState state_;
};

// The selection's items as the data object gives them; false when it holds no such array.
bool ReadSelectedPaths(com::IDataObject* data, std::vector<std::string>* paths);

}  // namespace zarn
