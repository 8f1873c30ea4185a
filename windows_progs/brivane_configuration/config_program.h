// ConfigProgram: the configuration program's parts and their life, apart from the application
// object so that tests run it inside their own: the start-up loader and the config-pipe
// listener, the splash, the set-up wizard while it runs, the main window once open, the login
// requests, and the window messages that let a second start raise this one's windows.
//
// Values from the workers (progress, login results, the fatal failure) are posted to the GUI
// thread through the application and handed to whichever window takes them at that moment: the
// wizard while it runs, else the splash. GUI thread, except where said.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/toplevel.h>
#include <wx/weakref.h>

#include "brivane_configuration/login_result.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/splash_frame.h"
#include "gui/background_tasks.h"
#include "gui/display_fit.h"
#include "gui/window_message_hub.h"
#include "platform/window_messages.h"

namespace zarn {

class ConfigPipeListener;
class ConfigWizard;
class StartupLoader;

inline constexpr char kConfigAppName[] = "Zarn Configuration";
// The window message that brings a window to the front (show it, then raise it).
inline constexpr uint32_t kWindowMessageRaise = 0x0018;
// The window classes a second start looks for.
inline constexpr char kFrameWindowClass[] = "wxWindowClassNR";
inline constexpr char kDialogWindowClass[] = "wxDialog";

// What a second start brings to the front, in this order: the wizard or else the splash, then
// an open login or encryption dialog and the main window; only windows of own_uid's programs.
std::vector<platform::WindowHandle> WindowsToRaise(const std::vector<platform::TopLevelWindow>& all,
                                                   uint32_t own_uid);
// A second start: brings the first instance's windows (this user's) to the front. Any thread.
void RaiseFirstInstance();

class ConfigProgram {
 public:
  struct Options {
    // Ends the program after a fatal failure (the application leaves its main loop).
    std::function<void()> on_fatal;
  };

  explicit ConfigProgram(Options options = {});
  ~ConfigProgram();
  ConfigProgram(const ConfigProgram&) = delete;
  ConfigProgram& operator=(const ConfigProgram&) = delete;

  // Configured: shows the splash and starts loading; returns true (the main loop runs).
  // Otherwise runs the set-up wizard modally: true when the user chose Expert Mode (the splash
  // takes over), false when the program is to end.
  bool Start();
  // Stops and joins the workers. Idempotent.
  void Stop();

  // The last login tried (user name and password), for the splash's result handling.
  struct Account {
    std::string user;
    std::string password;
  };
  Account LastAttempt() const;

  // Sends a login request on a worker and records it as the last attempt. A request that cannot
  // be written comes back as a kResultServiceNotStarted result for this request. Returns the
  // request's number.
  uint64_t SendLogin(const std::string& user, const std::string& password);

  // The personal key must be entered again: every file goes whole at the next backup. The
  // databases are reset on a worker, which the program's end waits for.
  void ResetPersonalKeyStateSoon();

  // Opens the main window with the loaded configuration once (later calls do nothing), makes it
  // the top window and closes the splash.
  void OpenMainFrame();
  // The wizard has ended (Expert Mode): what arrives from now on goes to the splash.
  void ForgetWizard() { wizard_ = nullptr; }
  // The wizard that runs now: progress and login results go to it.
  void AttachWizard(ConfigWizard* wizard) { wizard_ = wizard; }

  // Registers a top-level window for the second start to raise; unregistered when destroyed.
  void RegisterWindow(wxTopLevelWindow* window, const char* window_class);

  // Hand-overs from the workers (GUI thread).
  void DeliverProgress(int code);
  void DeliverLoginResult(const LoginResult& result);
  void Fatal(const std::string& text);

  StartupLoader& loader() { return *loader_; }
  SplashFrame* splash() const { return splash_; }
  ConfigWizard* wizard() const { return wizard_; }
  MainFrame* main_frame() const { return main_frame_; }
  bool main_frame_opened() const { return main_frame_opened_; }
  // Makes the splash and starts the loader and the listener (what Start does first); for tests
  // that drive the windows themselves.
  void StartWorkers();

 private:
  // Runs call on the GUI thread later unless this program is gone by then. Any thread.
  void Post(std::function<void()> call);
  bool RecordAndSend(const std::string& user, const std::string& password);

  Options options_;
  FitDialogsOnDisplay fit_dialogs_;
  std::shared_ptr<WindowMessageHub> windows_;
  std::unique_ptr<StartupLoader> loader_;
  std::unique_ptr<ConfigPipeListener> listener_;
  wxWeakRef<SplashFrame> splash_;
  ConfigWizard* wizard_ = nullptr;
  wxWeakRef<MainFrame> main_frame_;
  bool main_frame_opened_ = false;
  bool stopped_ = false;
  mutable std::mutex attempt_lock_;
  Account last_attempt_;        // guarded by attempt_lock_
  std::atomic<uint64_t> next_request_{1};
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  BackgroundTasks tasks_;
};

}  // namespace zarn
