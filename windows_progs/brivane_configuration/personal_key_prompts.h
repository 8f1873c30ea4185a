// The boxes around the personal key, shared by the wizard's pages, its login page and the
// encryption dialog: the refusal of a key, the confirmation that the user manages the key, and
// the warning that a key set before must be entered again. GUI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "brivane_configuration/personal_key.h"

class wxButton;
class wxRadioButton;
class wxSizer;
class wxTextCtrl;
class wxWindow;

namespace zarn {

// Reads the key as the radios say (typed from key_field, else imported from path_field). A
// refused key shows its box, focuses the field at fault and gives nullopt.
std::optional<std::u16string> ReadKeyOrExplain(wxWindow* parent, bool typed, wxTextCtrl* key_field,
                                               wxTextCtrl* path_field);
// The key's controls of the wizard's key page and the encryption dialog: "Enter Key" with its
// field, "Import Key" with the path and "Browse...".
struct KeyEntryControls {
  wxRadioButton* enter = nullptr;
  wxTextCtrl* key = nullptr;
  wxRadioButton* import = nullptr;
  wxTextCtrl* path = nullptr;
  wxButton* browse = nullptr;

  // Makes them on parent into sizer ("Enter Key" checked); a radio click calls on_radio.
  void Create(wxWindow* parent, wxSizer* sizer, int enter_id, int import_id, int browse_id,
              std::function<void()> on_radio);
  // The field the radios choose is enabled, the other not; everything off when !enabled.
  void UpdateEnabled(bool enabled = true);
  // ReadKeyOrExplain on these controls.
  std::optional<std::u16string> Read(wxWindow* parent) const;
};

// "Confirm Key Management": true only for Yes.
bool ConfirmKeyManagement(wxWindow* parent);
// "Set Encryption Key": the key set before must be typed again.
void WarnKeyMustBeReentered(wxWindow* parent);
// The file chooser of the Browse buttons: the chosen path goes into path_field.
void BrowseForKeyFile(wxWindow* parent, wxTextCtrl* path_field);

}  // namespace zarn
