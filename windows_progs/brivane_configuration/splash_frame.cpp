/*
 * Shows the three start-up steps as a spinner and a label each, and turns the loader's progress
 * codes into their state: an even code starts a step and an odd one finishes it. OnLoginResult
 * handles the answer to a login. On success it stores the account and quota, settles the
 * encryption type and reports code 5. On failure it picks a refusal message, an error dialog,
 * going on offline or the login dialog, whose entries are sent as a new request. Leaving any of
 * these dialogs without OK closes the splash.
 */
#include "brivane_configuration/splash_frame.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "brivane_configuration/config_program.h"
#include "brivane_configuration/encryption_pref_dialog.h"
#include "brivane_configuration/login_dialog.h"
#include "brivane_configuration/login_outcome.h"
#include "brivane_configuration/startup_loader.h"
#include "core/log.h"
#include "core/parameters.h"
#include "gui/art.h"
#include "gui/busy_spinner.h"
#include "gui/error_dialog.h"
#include "gui/wx_support.h"

namespace zarn {

SplashFrame::SplashFrame(ConfigProgram& program)
    : wxFrame(nullptr, wxID_ANY, WxTr("Zarn Remote Backup"), wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxCLIP_CHILDREN),
      program_(program) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  auto* panel = new wxPanel(this);
  panel->SetBackgroundColour(*wxWHITE);
  auto* logo = new wxStaticBitmap(panel, wxID_ANY, Art(ArtId::kLogo, wxSize(64, 64)));
  const char* names[kSteps] = {"Load Configuration", "Populate Backup Sets", "Connect to Zarn"};
  auto* grid = new wxFlexGridSizer(2, FromDIP(3), FromDIP(7));
  for (int i = 0; i < kSteps; ++i) {
    spinners_[i] = new BusySpinner(panel, wxID_ANY);
    labels_[i] = new wxStaticText(panel, wxID_ANY, WxTr(names[i]));
    // Labels start disabled and are enabled when their step starts, so steps not yet reached look
    // grayed.
    labels_[i]->Disable();
    grid->Add(spinners_[i], wxSizerFlags().CentreVertical());
    grid->Add(labels_[i], wxSizerFlags().CentreVertical());
  }
  grid->AddGrowableCol(1);
  auto* cancel = new wxButton(panel, wxID_CANCEL);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(grid, wxSizerFlags().Expand());
  column->AddStretchSpacer();
  column->Add(cancel, wxSizerFlags().Right().Border(wxTOP, FromDIP(7)));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(logo, wxSizerFlags().Border(wxALL, FromDIP(7)));
  row->Add(column, wxSizerFlags(1).Expand().Border(wxALL, FromDIP(7)));
  panel->SetSizer(row);
  auto* whole = new wxBoxSizer(wxVERTICAL);
  whole->Add(panel, wxSizerFlags(1).Expand());
  SetSizerAndFit(whole);
  Centre();
  cancel->Bind(wxEVT_BUTTON, &SplashFrame::OnCancel, this);
}

void SplashFrame::OnProgress(int code) {
  if (code < 0 || code > 5) return;
  // Codes map to steps in pairs: 0 and 1 to step 0, 2 and 3 to step 1, 4 and 5 to step 2. For
  // example, code 3 finishes "Populate Backup Sets".
  const int step = code == 0 || code == 1 ? 0 : code == 2 || code == 3 ? 1 : 2;
  if (code % 2 == 0) {
    labels_[step]->Enable();
    spinners_[step]->Start();
  } else {
    spinners_[step]->StopDone();
    done_[step] = true;
  }
  // While the wizard runs the splash only keeps count.
  if (done_[0] && done_[1] && done_[2] && !program_.wizard()) program_.OpenMainFrame();
}

void SplashFrame::Send(const std::string& user, const std::string& password) {
  // Keeps the request's id so that OnLoginResult can drop answers to earlier requests.
  request_ = program_.SendLogin(user, password);
}

void SplashFrame::OnLoginResult(const LoginResult& r) {
  if (program_.main_frame_opened()) return;  // a duplicate or late answer
  // Only program answers whose nonzero id differs from the awaited one are dropped. Answers with
  // id 0, or from another source, are handled.
  if (r.source == LoginResult::Source::kProgram && r.request != 0 && r.request != request_) return;
  // With no request awaited, a later program answer with a nonzero id is dropped until Send
  // records a new one.
  request_ = 0;
  if (r.result == 0) {
    CacheQuota(r.quota, r.used);
    // The account that was tried becomes the stored account only now that the server accepted it.
    const ConfigProgram::Account tried = program_.LastAttempt();
    SetAccountUserName(tried.user);
    SetAccountPassword(tried.password);
    const int32_t local_type = GetEncryptionType();
    const EncryptionCheck check = ApplyEncryptionCheck(r.encryption_type);
    if (check == EncryptionCheck::kKeyMissing) program_.ResetPersonalKeyStateSoon();
    if (check != EncryptionCheck::kNone) {
      EncryptionPrefDialog dialog(this, wxID_ANY, check != EncryptionCheck::kFirstChoice);
      program_.RegisterWindow(&dialog, kDialogWindowClass);
      if (dialog.ShowModal() != wxID_OK) {
        Close();
        return;
      }
    } else if (r.encryption_type != 2 && local_type == 2) {
      LogMessage("Encryption type not set in the registry, but is set on Zarn servers, now setting in registry");
      SetEncryptionType(r.encryption_type);
    }
    // Code 5 finishes the connect step, which may open the main window.
    OnProgress(5);
    return;
  }
  const ConfigProgram::Account tried = program_.LastAttempt();
  // True only when the attempt used the stored user name and password; an empty user name never
  // counts.
  const bool stored_tried = !tried.user.empty() && GetAccountUserName() == tried.user &&
                            GetAccountPassword() == tried.password;
  switch (DecideSplashFailure(r.result, GetOptionAutoLogin(), stored_tried, GetEncryptionType())) {
    case SplashFailure::kIncorrectPassword:
    // A refused password or a referral shows its message and then, after the switch, the login
    // dialog.
    case SplashFailure::kReferral: ShowLoginRefusal(this, r.result); break;
    case SplashFailure::kLoginDialog: break;
    // Going on offline finishes the connect step without the login dialog.
    case SplashFailure::kContinueOffline: OnProgress(5); return;
    case SplashFailure::kErrorDialog: {
      ErrorDialog dialog(this, wxID_ANY, r.result);
      dialog.ShowModal();
      break;
    }
  }
  ShowLoginDialog(r.result);
}

void SplashFrame::ShowLoginDialog(int32_t result) {
  LoginDialog dialog(this, wxID_ANY);
  program_.RegisterWindow(&dialog, kDialogWindowClass);
  // A configured program gets the stored user name and no sign-up link, except after result -18,
  // when neither is changed. An unconfigured one gets the last tried user name.
  if (IsConfigured() && result != -18) {
    dialog.SetUsername(GetAccountUserName());
    dialog.ShowSignUpLink(false);
  } else if (!IsConfigured()) {
    dialog.SetUsername(program_.LastAttempt().user);
  }
  if (dialog.ShowModal() != wxID_OK) {
    Close();
    return;
  }
  // The answer to this request comes back through OnLoginResult, which may show this dialog again.
  Send(dialog.GetUsername(), dialog.GetPassword());
}

void SplashFrame::OnCancel(wxCommandEvent&) {
  // The loader's worker has stopped before the frame closes.
  program_.loader().Stop();
  Close();
}

}  // namespace zarn
