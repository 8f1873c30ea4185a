// STAND-IN for the main window, kept only until the main window's own branch is merged: the
// start-up opens it with the loaded configuration and the synchroniser, whose ownership passes
// to it. It shows the Backup Sets tab and nothing else; the real main window replaces this
// file whole.
#pragma once

#include <memory>

#include <wx/frame.h>

namespace zarn {

class BackupSetsPage;
class ConfigurationStore;
class SelectionSync;

class MainFrame : public wxFrame {
 public:
  // sync works on store; both are owned from here on (sync is destroyed first).
  MainFrame(std::unique_ptr<ConfigurationStore> store, std::unique_ptr<SelectionSync> sync);
  ~MainFrame() override;

  BackupSetsPage* backup_sets_page() const { return sets_page_; }

 private:
  std::unique_ptr<ConfigurationStore> store_;
  std::unique_ptr<SelectionSync> sync_;
  BackupSetsPage* sets_page_ = nullptr;
};

}  // namespace zarn
