/*
 * Sets up the configuration program's tests in a temporary installation and plays the engine over
 * named pipes. SetUp points the runtime folder, TEMP and the registry's config path into that
 * installation; StartEngine serves the login pipe that NextLogin reads, and Answer writes results
 * on the program's config pipe. TearDown drops the program before destroying the remaining windows
 * and closes the listener last.
 */
#include "config_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <wx/button.h>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "core/black_list.h"
#include "core/configuration_store.h"
#include "core/install_keys.h"
#include "core/install_paths.h"
#include "core/pipe_io.h"
#include "gui/testing/gui_test.h"
#include "platform/registry.h"
#include "platform/windows_path.h"

namespace zarn::testing {

SeenNote NoteOf(const RowTip& tip) {
  SeenNote seen;
  seen.text = tip.text();
  // The rect stays default (empty) unless the line exists, is on screen and has text.
  if (tip.line() && tip.line()->IsShownOnScreen() && !seen.text.empty()) seen.rect = tip.line()->GetScreenRect();
  return seen;
}

SeenNote HoverOnBox(BackupSetListCtrl* list, long row) {
  wxRect box;
  list->GetItemRect(row, box, wxLIST_RECT_ICON);
  // Rests 4 pixels inside the check box's left edge, at its vertical middle, for 1000 ms.
  HoverAt(list, wxPoint(box.x + 4, box.y + box.height / 2), 1000);
  return NoteOf(list->tip());
}

void ConfigProgramTest::SetUp() {
  runtime_ = install_.root().Under("run/user");
  std::filesystem::create_directories(runtime_);
  // XDG runtime folders must be private to their owner.
  chmod(runtime_.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  const std::string config = install_.root().Under("var/lib/zarn/config");
  std::filesystem::create_directories(config);
  // The program finds its config folder through this registry value, stored in Windows form.
  platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), *platform::ToWindowsPath(config));
  setenv("TEMP", install_.root().Under("tmp").c_str(), 1);
  ASSERT_TRUE(CreateInstallKeys());
}

void ConfigProgramTest::TearDown() {
  program_.reset();
  FlushEvents();
  wxWindowList windows = wxTopLevelWindows;
  // Iterates a copy, since destroying windows can change the global list.
  for (wxWindow* w : windows) w->Destroy();
  FlushEvents();
  login_listener_.reset();
  unsetenv("TEMP");
}

void ConfigProgramTest::StartEngine() { login_listener_ = platform::PipeListener::Create(kLoginPipeName); }

void ConfigProgramTest::MakeProgram() {
  ConfigProgram::Options options;
  options.on_fatal = [this] { fatal_ = true; };
  program_ = std::make_unique<ConfigProgram>(std::move(options));
}

std::optional<LoginPipeMessage> ConfigProgramTest::NextLogin(int timeout_ms) {
  std::optional<LoginPipeMessage> got;
  if (!login_listener_) return got;
  std::unique_ptr<platform::PipeConnection> client;
  WaitFor(
      [&] {
        // Polls with a zero timeout and keeps the client across retries once one connects.
        if (!client) client = login_listener_->Accept({}, 0);
        if (!client) return false;
        size_t available = 0;
        if (!client->PeekAvailable(&available) || available == 0) return false;
        std::unique_ptr<PipeMessageBase> m;
        if (ReadPipeMessage(client.get(), &m, {}) && m && m->Kind() == PipeMessageKind::kLogin)
          got = static_cast<const LoginPipeMessage&>(*m);
        // Ends the wait on any readable message; a message of another kind leaves the result
        // empty.
        return true;
      },
      timeout_ms);
  return got;
}

void ConfigProgramTest::Answer(int32_t result, int64_t quota_kb, int64_t used_kb, uint32_t encryption_type) {
  std::unique_ptr<platform::PipeConnection> pipe;
  // Retries until the program has created its config pipe.
  ASSERT_TRUE(WaitFor([&] { return (pipe = platform::OpenPipe(kConfigPipeName)) != nullptr; }));
  std::unique_ptr<PipeMessageBase> m =
      std::make_unique<LoginResultPipeMessage>(result, quota_kb, used_kb, encryption_type);
  ASSERT_TRUE(WritePipeMessage(pipe.get(), m));
}

void ConfigProgramTest::Press(wxWindow* parent, int id) {
  wxWindow* button = parent->FindWindow(id);
  ASSERT_TRUE(button);
  ASSERT_TRUE(button->IsEnabled()) << "button " << id << " is disabled";
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
  FlushEvents();
}

}  // namespace zarn::testing
