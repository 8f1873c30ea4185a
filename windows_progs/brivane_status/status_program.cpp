/*
 * Owns the status program's windows and its two pipe threads, and carries the threads' events onto
 * the GUI thread. The threads call the sink methods, which queue each event under a lock and
 * schedule at most one Deliver at a time through CallAfter; Deliver hands the events to the
 * progress panel in arrival order. Shutdown asks the backup to stop, ends any modal boxes, then
 * removes the tray icon and the windows. The destructor joins the threads and clears alive_, so
 * callbacks still queued do nothing.
 */
#include "brivane_status/status_program.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>  // after msgdlg.h, which it needs
#include <wx/taskbar.h>

#include "brivane_status/history_frame.h"
#include "brivane_status/progress_panel.h"
#include "brivane_status/status_frame.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/translation.h"
#include "gui/text_format.h"
#include "gui/wx_support.h"
#include "platform/process_launch.h"
#include "platform/registry.h"
#include "platform/single_instance.h"
#include "platform/user_temp_files.h"
#include "platform/windows_path.h"

namespace zarn {

StatusProgram::StatusProgram(Options options) : options_(std::move(options)) {
  // Without a supplied service gate, the default one is made.
  if (!options_.service_gate) options_.service_gate = MakeServiceGate();
  window_messages_ = std::make_shared<WindowMessageHub>();
}

StatusProgram::~StatusProgram() {
  // The threads are joined first, so nothing posts after alive_ turns false.
  Stop();
  alive_->store(false);
  // No event loop runs any more: the windows go at once.
  delete history_frame_;
  history_frame_ = nullptr;
  delete status_frame_;
  status_frame_ = nullptr;
}

void StatusProgram::Start() {
  status_frame_ = new StatusFrame(*this);
  // Without a notification area the window is the only way to see the program.
  if (!wxTaskBarIcon::IsAvailable()) ShowStatusWindow();
  // The threads start after the frame exists, since their events end up in its panel.
  reader_ = std::make_unique<StatusPipeReader>(*this);
  writer_ = std::make_unique<CommandPipeWriter>(*this, std::move(options_.service_gate));
  reader_->Start();
  writer_->Start();
}

void StatusProgram::Stop() {
  // Runs once, whether reached from the destructor or elsewhere.
  if (stopped_) return;
  stopped_ = true;
  if (reader_) reader_->Stop();
  if (writer_) writer_->Stop();
  // Removes leftover .html files from the user temp folder, where the restore login pages are
  // written.
  CleanTempFiles();
}

void StatusProgram::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // The stop command is queued to the writer before any window goes.
  QueueCommand(std::make_unique<PipeMessage>(MSG_BACKUP_STOP));
  // A box's loop may be what delivered this command: its dialog belongs to the windows that go,
  // so the loops end first and the windows after the last has returned.
  modal_dialogs_.RefuseNew(wxID_ABORT);
  if (modal_dialogs_.empty()) {
    FinishShutdown();
    return;
  }
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  // alive is captured by value so a callback arriving after destruction does nothing; CallAfter
  // lets the last box's loop return before the windows are destroyed.
  modal_dialogs_.set_on_last_closed([this, alive] {
    wxTheApp->CallAfter([this, alive] {
      if (alive->load()) FinishShutdown();
    });
  });
  modal_dialogs_.EndAll(wxID_ABORT);
}

void StatusProgram::FinishShutdown() {
  // Destroy is used instead of delete while an event loop runs; the null pointer makes Deliver
  // drop later events.
  if (status_frame_) {
    status_frame_->panel()->RemoveTrayIcon();
    status_frame_->Destroy();
    status_frame_ = nullptr;
  }
  CloseHistoryWindow();
  if (options_.on_shutdown) options_.on_shutdown();
}

void StatusProgram::QueueCommand(std::unique_ptr<PipeMessage> command) {
  if (writer_) writer_->Queue(std::move(command));
}

void StatusProgram::LaunchConfigProgram() {
  std::string program;
  {
    ScopedLogSuppressor quiet;
    // The registry read is done with logging suppressed; a missing value becomes an empty string.
    program = platform::ReadRegString(GetProductKeyPath(), "ConfigApplication").value_or(std::string());
  }
  std::string problem;
  if (program.empty()) {
    LogError("No configuration program is registered");
    problem = Tr("The configuration program is not installed.");
  } else if (std::optional<std::string> posix = platform::ToPosixPath(program);
             !posix || !platform::LaunchDetached({*posix})) {
    LogError("Unable to start the configuration program %s", program.c_str());
    problem = FormatText(Tr("The configuration program %s could not be started."), program);
  }
  if (problem.empty()) return;
  // The tray's menu may ask while the window is hidden: then the box stands alone.
  wxWindow* parent = status_frame_ && status_frame_->IsShown() ? status_frame_ : nullptr;
  wxGenericMessageDialog box(parent, Wx(problem), WxTr("Zarn Remote Backup"), wxOK | wxICON_ERROR);
  box.ShowModal();
}

void StatusProgram::ShowStatusWindow() {
  if (!status_frame_) return;
  // A minimized window is restored before it is raised and shown, and its texts are refreshed.
  if (status_frame_->IsIconized()) status_frame_->Iconize(false);
  status_frame_->Raise();
  status_frame_->Show();
  status_frame_->panel()->UpdateStatusTexts();
}

void StatusProgram::ShowHistoryWindow() {
  // Made on first use and kept until CloseHistoryWindow destroys it.
  if (!history_frame_) history_frame_ = new HistoryFrame(*this);
  history_frame_->Raise();
  history_frame_->Show();
}

void StatusProgram::CloseHistoryWindow() {
  if (!history_frame_) return;
  history_frame_->Destroy();
  history_frame_ = nullptr;
}

void StatusProgram::CleanTempFiles() {
  // Without a temp folder the cleanup is logged and skipped.
  if (!platform::UserTempFolder()) {
    LogError("Unable to open temp directory to clean out prepared files");
    return;
  }
  platform::RemoveStaleUserTempFiles(".html");
}

std::unique_ptr<platform::SingleInstanceLock> StatusProgram::TakeInstanceLock() {
  bool held_elsewhere = false;
  int error = 0;
  std::unique_ptr<platform::SingleInstanceLock> lock =
      platform::SingleInstanceLock::Acquire(kStatusAppName, &held_elsewhere, &error);
  if (lock) return lock;
  // A null lock with held_elsewhere set means another copy runs; otherwise the system error number
  // is logged.
  if (held_elsewhere) LogError("Zarn Status is already running.");
  else LogSysError(error, "Unable to check whether Zarn Status is already running");
  return nullptr;
}

wxWindow* StatusProgram::top_window() const { return status_frame_; }

void StatusProgram::OnPipeMessage(const PipeMessage& m) { Post(m); }
void StatusProgram::OnStateMessage(const StatePipeMessage& s) { Post(s); }
void StatusProgram::OnUpdateMessage(const UpdatePipeMessage& u) { Post(u); }
void StatusProgram::OnServiceConnection(const ServiceConnectionEvent& e) { Post(e); }

void StatusProgram::Post(Event event) {
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    events_.push_back(std::move(event));
    // A hand-over already scheduled will pick this event up, so only the first event of a batch
    // calls CallAfter.
    if (hand_over_pending_) return;
    hand_over_pending_ = true;
  }
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  wxTheApp->CallAfter([this, alive] {
    if (alive->load()) Deliver();
  });
}

void StatusProgram::Deliver() {
  {
    std::lock_guard<std::mutex> guard(events_lock_);
    // Cleared before draining, so an event posted while one is being handled schedules a fresh
    // Deliver instead of waiting.
    hand_over_pending_ = false;
  }
  // One at a time: a modal box shown while handling one may let a later hand-over run inside
  // it, and the order must hold across both.
  while (true) {
    Event event;
    {
      std::lock_guard<std::mutex> guard(events_lock_);
      if (events_.empty()) return;
      event = std::move(events_.front());
      events_.pop_front();
    }
    // After FinishShutdown the events are still taken off the queue but dropped.
    if (!status_frame_) continue;  // ended: nothing shows it any more
    ProgressPanel* panel = status_frame_->panel();
    if (auto* m = std::get_if<PipeMessage>(&event)) panel->OnPipeMessage(*m);
    else if (auto* s = std::get_if<StatePipeMessage>(&event)) panel->OnStatePipeMessage(*s);
    else if (auto* u = std::get_if<UpdatePipeMessage>(&event)) panel->OnUpdatePipeMessage(*u);
    else if (auto* e = std::get_if<ServiceConnectionEvent>(&event)) panel->OnServiceConnection(*e);
  }
}

}  // namespace zarn
