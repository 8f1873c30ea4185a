// SplashFrame: the first window of a configured start. It shows the three start-up steps ("Load
// Configuration", "Populate Backup Sets", "Connect to Zarn") while the loader works, handles the
// login result (quota, the encryption checks and their dialogs, the login dialog after a
// failure) and asks the program to open the main window once all three steps are done. While
// the set-up wizard runs it stays hidden and only keeps count. GUI thread only.
#pragma once

#include <wx/frame.h>

#include "brivane_configuration/login_result.h"

class wxButton;
class wxStaticText;

namespace zarn {

class BusySpinner;
class ConfigProgram;

class SplashFrame : public wxFrame {
 public:
  static constexpr int kSteps = 3;

  explicit SplashFrame(ConfigProgram& program);

  // Progress code 0..5 (see StartupLoader).
  void OnProgress(int code);
  void OnLoginResult(const LoginResult& result);

  bool step_done(int step) const { return done_[step]; }
  BusySpinner* spinner(int step) const { return spinners_[step]; }
  wxStaticText* label(int step) const { return labels_[step]; }

 private:
  void ShowLoginDialog(int32_t result);
  void Send(const std::string& user, const std::string& password);
  void OnCancel(wxCommandEvent& event);

  ConfigProgram& program_;
  BusySpinner* spinners_[kSteps] = {};
  wxStaticText* labels_[kSteps] = {};
  bool done_[kSteps] = {};
  // The request whose answer is awaited (0: none).
  uint64_t request_ = 0;
};

}  // namespace zarn
