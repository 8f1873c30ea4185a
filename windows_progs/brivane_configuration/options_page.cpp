/*
 * Builds the Options tab: a two-column grid of check boxes and labels beside the throttle panel,
 * filled from the stored options. stored_ is the baseline that Shown() is compared with. The
 * tooltips and pre-configured-sets boxes are written to the parameters on each click. When the
 * protected-files box changes, the black list is rebuilt on a worker. When that finishes, the
 * gray-list change is applied to the selection through sync_, and any callbacks queued by WhenIdle
 * run afterwards.
 */
#include "brivane_configuration/options_page.h"

#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/throttle_panel.h"
#include "core/black_list.h"
#include "core/parameters.h"
#include "core/translation.h"
#include "gui/wx_support.h"

namespace zarn {
namespace {

// Indexed by Row: label i goes with boxes_[i] and values[i], so this order must match the enum.
// The "&" marks the mnemonic letter.
const char* const kLabels[OptionsPanel::kRows] = {
    "Automatically &login to Zarn Configuration.",
    "Show &tooltips in Zarn Configuration.",
    "Support for backing up &open files.",
    "Show &status after successful backups.",
    "Show status when a backup &begins.",
    "Warn me when I go over &quota.",
    "Automatically &update Zarn without prompting me.",
    "Show all &pre-configured backup sets.",
    "Show all protected operating system files.",
    "Reduce resource usage when computer is in use.",
};

}  // namespace

// black_list_shows_protected_ is read from stored_, so stored_ must stay declared before it in the
// class. A rebuild starts only once the box differs from this stored choice.
OptionsPanel::OptionsPanel(wxWindow* parent, wxWindowID id, SelectionSync* sync,
                           std::function<void()> selection_changed)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      sync_(sync),
      selection_changed_(std::move(selection_changed)),
      stored_(LoadStoredOptions()),
      black_list_shows_protected_(stored_.graylist) {
  const int gap = FromDIP(7);
  auto* grid = new wxFlexGridSizer(2, gap, 2 * gap);
  std::array<wxStaticText*, kRows> labels{};
  for (int row = 0; row < kRows; ++row) {
    boxes_[row] = new wxCheckBox(this, wxID_ANY, wxString());
    labels[row] = new wxStaticText(this, wxID_ANY, WxTr(kLabels[row]));
    grid->Add(boxes_[row], wxSizerFlags().Right().CenterVertical());
    grid->Add(labels[row], wxSizerFlags().CenterVertical());
    boxes_[row]->Bind(wxEVT_CHECKBOX, &OptionsPanel::OnCheckBox, this);
  }
  throttle_ = new ThrottlePanel(this, wxID_ANY);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(grid, wxSizerFlags().Border(wxALL, gap));
  row->Add(throttle_, wxSizerFlags().Border(wxALL, gap));
  SetSizerAndFit(row);

  // Listed in Row order so that the loop below can tick box i with values[i].
  const bool values[kRows] = {stored_.autologin, stored_.tooltips,   stored_.openfile,
                              stored_.notify,    stored_.progress,   stored_.quotawarn,
                              stored_.autoupdate, stored_.showhiddensets, stored_.graylist,
                              stored_.reduce_usage};
  for (int i = 0; i < kRows; ++i) boxes_[i]->SetValue(values[i]);
  // stored_.openfile is cleared as well as the box, so HasChanged() does not report the forced-off
  // box as a change.
  if (!OpenFileSupportAvailable()) {
    boxes_[kOpenFiles]->SetValue(false);
    boxes_[kOpenFiles]->Disable();
    labels[kOpenFiles]->SetLabel(
        WxTr("Support for backing up open files. (Not available without an NTFS volume)."));
    // Not something the user changed: only a save for another reason stores it.
    stored_.openfile = false;
  }
  throttle_->Load(stored_.throttle);
}

OptionsPanel::~OptionsPanel() { tasks_.StopAll(); }

OptionValues OptionsPanel::Shown() const {
  OptionValues v;
  v.autologin = boxes_[kAutoLogin]->GetValue();
  v.tooltips = boxes_[kTooltips]->GetValue();
  v.openfile = boxes_[kOpenFiles]->GetValue();
  v.notify = boxes_[kNotify]->GetValue();
  v.progress = boxes_[kProgress]->GetValue();
  v.quotawarn = boxes_[kQuotaWarning]->GetValue();
  v.autoupdate = boxes_[kAutoUpdate]->GetValue();
  v.showhiddensets = boxes_[kHiddenSets]->GetValue();
  v.graylist = boxes_[kProtectedFiles]->GetValue();
  v.reduce_usage = boxes_[kReduceUsage]->GetValue();
  v.throttle = throttle_->Text();
  return v;
}

// SaveOptions skips graylist, so stored_ keeps its old graylist. For example, with graylist stored
// false and the box ticked, HasChanged() and GrayListChanged() stay true after Save until
// MarkSaved receives the value from the selection save.
void OptionsPanel::Save() {
  const OptionValues shown = Shown();
  SaveOptions(shown);
  OptionValues saved = shown;
  saved.graylist = stored_.graylist;
  MarkSaved(saved);
}

void OptionsPanel::MarkSaved(const OptionValues& saved) { stored_ = saved; }

// Queued callbacks run in queue order after the rebuild has finished, provided no further rebuild
// was started.
void OptionsPanel::WhenIdle(std::function<void()> then) {
  if (!rebuilding_) {
    then();
    return;
  }
  when_idle_.push_back(std::move(then));
}

// Every box's click lands here. Updating stored_ for the two options written at once keeps them
// from counting as unsaved changes.
void OptionsPanel::OnCheckBox(wxCommandEvent&) {
  // These two take effect at once, in this program and the next.
  SetOptionTooltips(boxes_[kTooltips]->GetValue());
  SetOptionShowHiddenSets(boxes_[kHiddenSets]->GetValue());
  stored_.tooltips = boxes_[kTooltips]->GetValue();
  stored_.showhiddensets = boxes_[kHiddenSets]->GetValue();
  RebuildBlackListIfNeeded();
}

// This returns early while a rebuild runs, because the completion handler checks again. It also
// returns when the box already matches the choice the list was built for.
void OptionsPanel::RebuildBlackListIfNeeded() {
  const bool show_protected = boxes_[kProtectedFiles]->GetValue();
  if (rebuilding_ || show_protected == black_list_shows_protected_) return;
  // Building the list walks the system's folders: a worker's job. The box stays still meanwhile,
  // so that the selection is brought up to date for the list that was built.
  rebuilding_ = true;
  boxes_[kProtectedFiles]->Disable();
  // The worker returns the choice it built for, and the second lambda receives that value.
  tasks_.Run<bool>(
      [show_protected] {
        RebuildBlackList(show_protected)->Release();
        return show_protected;
      },
      [this](bool built_for) {
        black_list_shows_protected_ = built_for;
        if (sync_) {
          // The third argument is true when the box was unticked, meaning protected files are now
          // hidden.
          ApplyGrayListChange(*sync_, *GetGrayList(), !built_for);
          if (selection_changed_) selection_changed_();
        }
        // rebuilding_ is cleared before the check below so that the check can start a further
        // rebuild. If it does, the queue waits for that rebuild.
        rebuilding_ = false;
        boxes_[kProtectedFiles]->Enable();
        // The user may not have been able to change it meanwhile, but a test can.
        RebuildBlackListIfNeeded();
        if (rebuilding_) return;
        // Swapping the queue into a local means the loop runs over a fixed list and when_idle_ is
        // left empty.
        std::vector<std::function<void()>> waiting;
        waiting.swap(when_idle_);
        for (auto& then : waiting) then();
      });
}

}  // namespace zarn
