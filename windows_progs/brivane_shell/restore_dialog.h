// The "Restore Files" dialog: the versions of the selected file (or, for a folder or several
// items, the backup runs in which something of them was there, looked up on a worker), from
// which the user restores one in place (Restore) or elsewhere (Copy To: a folder lands as itself
// under the chosen one, and the user is asked only when something there would be replaced). The
// choice becomes the files to restore (BuildRestoreItems), handed to the engine on a worker while
// the dialog waits with its buttons off; then the progress window takes over.
//
// Modeless, one per chosen menu item, on the host's GUI thread; it and its job count in
// ModuleLockCount while the dialog exists.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "brivane_shell/manifest_cache.h"
#include "brivane_shell/module_lock.h"
#include "brivane_shell/restore_dialog_model.h"
#include "core/worker_thread.h"

namespace zarn {

class BusySpinner;

// What a chosen menu item hands to its dialog: copies of the menu's selection and states, and a
// reference to the manifest in memory at that moment (a later refresh does not change it).
struct RestoreJob {
  std::vector<std::string> selection;  // folders end with "\"
  ManifestRef manifest;
  int32_t in_manifest = 0;
  bool has_folder = false;
  std::string display_name;
};

class RestoreVersionsDialog : public wxDialog {
 public:
  explicit RestoreVersionsDialog(RestoreJob job);
  ~RestoreVersionsDialog() override;

  wxStaticText* intro() const { return intro_; }
  wxStaticText* list_label() const { return label_; }
  wxListCtrl* list() const { return list_; }
  wxButton* copy_button() const { return copy_; }
  wxButton* restore_button() const { return restore_; }
  const VersionList& versions() const { return versions_; }
  // True while the request is on its way to the engine.
  bool sending() const { return sending_; }
  // True while the runs of a folder or several items are being looked up (no rows yet).
  bool listing() const { return listing_; }

 private:
  bool OneFile() const { return !job_.display_name.empty() && !job_.has_folder; }
  std::optional<int64_t> ChosenTime() const;
  void ShowVersions(VersionList versions);
  void UpdateButtons();
  void OnRestore(wxCommandEvent& event);
  void OnCopyTo(wxCommandEvent& event);
  // Copy To a folder: learns on a worker whether anything would be replaced, then asks only
  // then, and sends.
  void CheckCopy(int64_t chosen_time, std::string base, std::string target);
  void OnCopyChecked(int64_t chosen_time, const std::string& base, const std::string& target,
                     bool replaces);
  void Send(int64_t chosen_time, std::string base, std::string target, bool overwrite);
  // Buttons off and the spinner on while a worker works for the dialog.
  void Busy();
  void OnSent(RestoreRequestAnswer answer);
  void OnClose(wxCloseEvent& event);

  ModuleLock job_lock_;
  ModuleLock dialog_lock_;
  RestoreJob job_;
  VersionList versions_;
  wxStaticText* intro_ = nullptr;
  wxStaticText* label_ = nullptr;
  wxListCtrl* list_ = nullptr;
  wxButton* copy_ = nullptr;
  wxButton* restore_ = nullptr;
  wxButton* cancel_ = nullptr;
  BusySpinner* spinner_ = nullptr;
  bool sending_ = false;
  bool listing_ = false;
  // False once the dialog is being destroyed: a result still on its way is then dropped. Read
  // and written on the GUI thread only.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  WorkerThread lister_;
  WorkerThread sender_;
};

// Opens a dialog for the job and shows it.
RestoreVersionsDialog* StartRestoreDialog(RestoreJob job);

// The file system's answer to "is something at this path" (a link counts, whatever it points to).
bool PathExists(const std::string& path);

}  // namespace zarn
