/*
 * Runs the configuration program on the GUI thread. StartWorkers makes the splash and starts the
 * loader and the pipe listener, whose values reach the GUI through Post. AttachWizard and
 * ForgetWizard decide whether those values go to the wizard or the splash. Every top-level window
 * is registered with the WindowMessageHub so that a second start, through WindowsToRaise and
 * RaiseFirstInstance, can find and raise it.
 */
#include "brivane_configuration/config_program.h"

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "brivane_configuration/config_pipe_listener.h"
#include "brivane_configuration/config_wizard.h"
#include "brivane_configuration/login_request.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/model/personal_key_reset.h"
#include "brivane_configuration/splash_frame.h"
#include "brivane_configuration/startup_loader.h"
#include "core/parameters.h"
#include "gui/wx_support.h"
#include "platform/user_identity.h"
#include "platform/window_messages.h"

namespace zarn {

namespace {

// Titles a second start looks for, and the class each must have (empty: any).
struct RaiseTarget {
  const char* window_class;
  const char* title;
};

}  // namespace

// Each target takes at most the first matching window, and handles come out in the order of the
// finds; an empty window_class such as {"", title} compares only owner and title.
std::vector<platform::WindowHandle> WindowsToRaise(const std::vector<platform::TopLevelWindow>& all,
                                                   uint32_t own_uid) {
  std::vector<platform::WindowHandle> raise;
  auto find = [&](const RaiseTarget& target) {
    for (const platform::TopLevelWindow& w : all) {
      // Another user's program is not this one's first instance.
      if (w.owner_uid != own_uid || w.title != target.title) continue;
      if (*target.window_class && w.window_class != target.window_class) continue;
      raise.push_back(w.handle);
      return true;
    }
    return false;
  };
  if (!find({"", "Zarn Remote Backup Configuration Wizard"})) find({kFrameWindowClass, "Zarn Remote Backup"});
  find({"", "Zarn Login"});
  find({"", "Zarn Encryption Preference"});
  find({kFrameWindowClass, "Zarn Remote Backup (1.6.4.6) - Configuration"});
  return raise;
}

void RaiseFirstInstance() {
  for (platform::WindowHandle handle : WindowsToRaise(platform::ListTopLevelWindows(), platform::ProcessUserId()))
    platform::SendWindowMessage(handle, kWindowMessageRaise, 0, 0, 2000);
}

ConfigProgram::ConfigProgram(Options options)
    : options_(std::move(options)), windows_(std::make_shared<WindowMessageHub>()) {}

ConfigProgram::~ConfigProgram() {
  Stop();
  alive_->store(false);
}

void ConfigProgram::Post(std::function<void()> call) {
  // Copied out of the member so the queued lambda keeps the flag alive after this object is gone;
  // the destructor sets it false, and a call that runs later is dropped instead of using a
  // destroyed program.
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  wxTheApp->CallAfter([alive, call = std::move(call)] {
    if (alive->load()) call();
  });
}

void ConfigProgram::StartWorkers() {
  splash_ = new SplashFrame(*this);
  RegisterWindow(splash_, kFrameWindowClass);
  StartupLoader::Callbacks callbacks;
  // Progress, login results and fatal text go through Post; send_login calls RecordAndSend on
  // whatever thread the loader uses, which is why the last attempt is kept under a lock.
  callbacks.progress = [this](int code) { Post([this, code] { DeliverProgress(code); }); };
  callbacks.login_result = [this](const LoginResult& r) { Post([this, r] { DeliverLoginResult(r); }); };
  callbacks.fatal = [this](const std::string& text) { Post([this, text] { Fatal(text); }); };
  callbacks.send_login = [this](const std::string& user, const std::string& password) {
    return RecordAndSend(user, password);
  };
  callbacks.poster = [](std::function<void()> call) { wxTheApp->CallAfter(std::move(call)); };
  loader_ = std::make_unique<StartupLoader>(std::move(callbacks));
  loader_->Start();
  listener_ = std::make_unique<ConfigPipeListener>(
      [this](const LoginResult& r) { Post([this, r] { DeliverLoginResult(r); }); });
  listener_->Start();
}

bool ConfigProgram::Start() {
  const bool configured = IsConfigured();
  // Before the loader starts: it would log in with a password a first set-up must not use.
  if (!configured) SetAccountPassword("");
  StartWorkers();
  if (configured) {
    splash_->Show();
    wxTheApp->SetTopWindow(splash_);
    return true;
  }
  bool go_on = false;
  {
    ConfigWizard wizard(nullptr, wxID_ANY, *this);
    AttachWizard(&wizard);
    RegisterWindow(&wizard, kDialogWindowClass);
    wxTheApp->SetTopWindow(&wizard);
    go_on = wizard.Run();
    ForgetWizard();
  }
  // An ended set-up also takes away the hidden splash that StartWorkers made.
  if (!go_on && splash_) splash_->Destroy();
  return go_on;
}

void ConfigProgram::Stop() {
  if (stopped_) return;
  stopped_ = true;
  tasks_.StopAll();
  if (listener_) listener_->Stop();
  if (loader_) loader_->Stop();
}

ConfigProgram::Account ConfigProgram::LastAttempt() const {
  std::lock_guard<std::mutex> hold(attempt_lock_);
  return last_attempt_;
}

bool ConfigProgram::RecordAndSend(const std::string& user, const std::string& password) {
  {
    std::lock_guard<std::mutex> hold(attempt_lock_);
    last_attempt_ = Account{user, password};
  }
  return SendLoginRequest(user, password);
}

uint64_t ConfigProgram::SendLogin(const std::string& user, const std::string& password) {
  // Numbers start at 1 and rise by one per call across threads: the first two calls return 1 and
  // 2.
  const uint64_t request = next_request_++;
  tasks_.Run<bool>([this, user, password] { return RecordAndSend(user, password); },
                   [this, request](bool written) {
                     // A written request is answered through the pipe listener; only a failed
                     // write is answered here, with a program-made result carrying this request's
                     // number.
                     if (written) return;
                     LoginResult r;
                     r.result = kResultServiceNotStarted;
                     r.source = LoginResult::Source::kProgram;
                     r.request = request;
                     DeliverLoginResult(r);
                   });
  return request;
}

void ConfigProgram::ResetPersonalKeyStateSoon() {
  tasks_.Run<bool>([] { return ResetPersonalKeyState(); }, [](bool) {});
}

void ConfigProgram::OpenMainFrame() {
  // The flag guards this rather than main_frame_, because the weak reference turns null once the
  // frame is destroyed and the loader's store and sync have already been taken.
  if (main_frame_opened_) return;
  main_frame_opened_ = true;
  main_frame_ = new MainFrame(loader_->TakeStore(), loader_->TakeSync());
  RegisterWindow(main_frame_, kFrameWindowClass);
  main_frame_->Show();
  wxTheApp->SetTopWindow(main_frame_);
  if (splash_) splash_->Close();
}

void ConfigProgram::RegisterWindow(wxTopLevelWindow* window, const char* window_class) {
  const platform::WindowHandle handle = windows_->Register(
      window, window_class, [window](uint32_t message, uint64_t, int64_t) {
        if (message != kWindowMessageRaise) return false;
        window->Show();
        window->Raise();
        return true;
      });
  std::weak_ptr<WindowMessageHub> hub = windows_;
  // Destroy events of child windows reach this handler too, so only the window's own event
  // unregisters; Skip lets other handlers still see it, and the weak hub reference leaves nothing
  // to do once the hub is gone.
  window->Bind(wxEVT_DESTROY, [hub, handle, window](wxWindowDestroyEvent& event) {
    event.Skip();
    if (event.GetEventObject() != window) return;
    if (auto h = hub.lock()) h->Unregister(handle);
  });
}

void ConfigProgram::DeliverProgress(int code) {
  if (wizard_) wizard_->OnSplashProgress(code);
  else if (splash_) splash_->OnProgress(code);
}

void ConfigProgram::DeliverLoginResult(const LoginResult& result) {
  // Once the main window was opened, login results are dropped.
  if (main_frame_opened_) return;
  if (wizard_) wizard_->OnLoginResult(result);
  else if (splash_) splash_->OnLoginResult(result);
}

void ConfigProgram::Fatal(const std::string& text) {
  wxMessageBox(Wx(text), WxTr("Fatal Error"), wxOK | wxICON_ERROR);
  // Ending the wizard's modal run as cancelled makes Start return false; on_fatal then lets the
  // application leave its loop.
  if (wizard_) wizard_->EndModal(wxID_CANCEL);
  if (splash_) splash_->Destroy();
  if (options_.on_fatal) options_.on_fatal();
}

}  // namespace zarn
