// The configuration program inside the test, in a temporary installation, against a fake
// engine: the test serves the login pipe, reads the requests the program writes and answers on
// the program's config pipe as the engine would.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <wx/gdicmn.h>

#include "brivane_configuration/config_program.h"
#include "core/pipe_message.h"
#include "platform/named_pipe.h"
#include "platform/shell_namespace.h"
#include "platform/user_profiles.h"
#include "support/temp_data_folder.h"

namespace zarn {
class BackupSetListCtrl;
class RowTip;
}

namespace zarn::testing {

// What a user sees of the note of the row under the pointer: its text and where it lies on the
// screen (empty when no note shows).
struct SeenNote {
  std::string text;
  wxRect rect;
};
// The note the tip's line shows now.
SeenNote NoteOf(const RowTip& tip);
// Rests the pointer on a set's check box for a second, as a user does before the next click
// (made by the caller, at once), and reads the note.
SeenNote HoverOnBox(BackupSetListCtrl* list, long row);

class ConfigProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves the login pipe as the engine does (from then on requests are written).
  void StartEngine();
  // The next login request, waiting while the GUI runs.
  std::optional<LoginPipeMessage> NextLogin(int timeout_ms = 10000);
  // Writes a login result to the program's config pipe.
  void Answer(int32_t result, int64_t quota_kb = 1024 * 1024, int64_t used_kb = 0,
              uint32_t encryption_type = 0);
  void MakeProgram();
  // Presses a wizard button (wxID_FORWARD, wxID_BACKWARD) as a click does.
  static void Press(wxWindow* parent, int id);

  TempDataFolder install_;
  std::string runtime_;
  platform::FakeUserProfiles profiles_{{}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
  platform::MimeTypes no_mime_types_{{}};
  platform::PosixShellNamespace shell_{no_mime_types_};
  platform::ScopedShellNamespaceOverride use_shell_{shell_};
  std::unique_ptr<platform::PipeListener> login_listener_;
  std::unique_ptr<ConfigProgram> program_;
  bool fatal_ = false;
};

}  // namespace zarn::testing
