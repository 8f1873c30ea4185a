// A status program inside the test, against a fake engine in a temporary installation: the
// test serves the status and command pipes itself, writes what the engine would send and reads
// the commands the program writes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include "brivane_status/command_pipe_writer.h"
#include "brivane_status/status_program.h"
#include "core/pipe_message.h"
#include "platform/named_pipe.h"
#include "support/temp_data_folder.h"

class wxWindow;

namespace zarn {
class ProgressPanel;
}

namespace zarn::testing {

// The fake engine's side of the two pipes.
class FakeEngine {
 public:
  FakeEngine();
  // Waits for the program's status reader and sends it a snapshot (default: nothing running).
  bool AcceptStatusReader(StatePipeMessage snapshot = StatePipeMessage(MSG_BACKUP_STOP, 0, 0, 0, 0));
  bool AcceptCommandWriter();
  void Send(std::unique_ptr<PipeMessageBase> message);
  void SendNotice(uint32_t code, int32_t result = 0, int64_t amount = 0, const std::string& text = "",
                  int32_t ms = 0);
  // The next command the program wrote, waiting while the GUI runs; 0xFFFFFFFF when none came.
  uint32_t NextCommand(int timeout_ms = 60000);

 private:
  std::unique_ptr<platform::PipeListener> status_listener_, command_listener_;
  std::unique_ptr<platform::PipeConnection> status_, command_;
};

class ServiceGateStub : public ServiceGate {
 public:
  int Query(platform::ServiceState* state) override {
    *state = platform::ServiceState::kRunning;
    return 0;
  }
  int Start() override { return 0; }
};

// Acts once on the first box of type T whose real modal loop runs while the test waits.
template <class T>
class WhenModal {
 public:
  explicit WhenModal(std::function<void(T*)> act) : act_(std::move(act)) {
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      for (wxWindow* w : wxTopLevelWindows) {
        auto* box = dynamic_cast<T*>(w);
        // A few ticks on screen first: the box's geometry settles after it is shown.
        if (!box || !box->IsModal() || !box->IsShownOnScreen() || ++seen_ < 4) continue;
        timer_.Stop();
        done_ = true;
        act_(box);
        return;
      }
    });
    timer_.Start(50);
  }
  bool done() const { return done_; }

 private:
  std::function<void(T*)> act_;
  wxTimer timer_;
  int seen_ = 0;
  bool done_ = false;
};

class StatusProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the program; with the engine, waits until both pipes are connected.
  void StartProgram(bool with_engine = true);
  ProgressPanel* panel() const;
  std::string Label(wxWindow* w) const;
  // The label with the line ends the window's wrapping put in read as blanks (for texts whose
  // lines break at blanks).
  std::string LabelOnOneLine(wxWindow* w) const;

  TempDataFolder install_;
  std::string runtime_;
  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<StatusProgram> program_;
  bool shut_down_ = false;
};

}  // namespace zarn::testing
