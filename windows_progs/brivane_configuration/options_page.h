// OptionsPanel: the "Options" tab of the main window: ten check boxes for the program's and the
// engine's options and the bandwidth throttle. The main window asks whether anything changed
// and takes the values to save (options_page_model.h).
//
// Two options act at once: the tooltips and the pre-configured sets are stored as soon as they
// are changed. "Show all protected operating system files" changes which folders the black list
// holds: the list is rebuilt on a worker (the check box is disabled meanwhile) and then, in the
// main window, the selection is brought up to date around the gray-listed folders; the option
// itself is saved with the selection. GUI thread only.
#pragma once

#include <array>
#include <functional>

#include <wx/panel.h>

#include "brivane_configuration/options_page_model.h"
#include "gui/background_tasks.h"

class wxCheckBox;

namespace zarn {

class SelectionSync;
class ThrottlePanel;

class OptionsPanel : public wxPanel {
 public:
  enum Row {
    kAutoLogin,
    kTooltips,
    kOpenFiles,
    kNotify,
    kProgress,
    kQuotaWarning,
    kAutoUpdate,
    kHiddenSets,
    kProtectedFiles,
    kReduceUsage,
    kRows
  };

  // sync: the main window's synchroniser (null elsewhere). selection_changed runs after a
  // gray-list change has been applied to the selection (the main window redraws its folder
  // tree).
  OptionsPanel(wxWindow* parent, wxWindowID id, SelectionSync* sync,
               std::function<void()> selection_changed);
  ~OptionsPanel() override;

  // What the controls show.
  OptionValues Shown() const;
  // Any value differs from the stored one (the gray-list option included).
  bool HasChanged() const { return !(Shown() == stored_); }
  // The gray-list option differs from the stored one: the selection must be saved with it.
  bool GrayListChanged() const { return Shown().graylist != stored_.graylist; }
  // Writes every value but the gray-list option (a worker may call SaveOptions instead).
  void Save();
  // The values were saved (graylist with them when the selection was saved too).
  void MarkSaved(const OptionValues& saved);
  // The black list is being rebuilt for a changed gray-list option.
  bool IsBusy() const { return rebuilding_; }
  // Runs once no rebuild is under way (at once when none is).
  void WhenIdle(std::function<void()> then);

  wxCheckBox* check_box(Row row) const { return boxes_[row]; }
  ThrottlePanel* throttle() const { return throttle_; }

 private:
  void OnCheckBox(wxCommandEvent& event);
  void RebuildBlackListIfNeeded();

  SelectionSync* sync_;
  std::function<void()> selection_changed_;
  OptionValues stored_;
  std::array<wxCheckBox*, kRows> boxes_{};
  ThrottlePanel* throttle_ = nullptr;
  // The gray-list choice the process's black list was last built for.
  bool black_list_shows_protected_ = false;
  bool rebuilding_ = false;
  std::vector<std::function<void()>> when_idle_;
  BackgroundTasks tasks_;
};

}  // namespace zarn
