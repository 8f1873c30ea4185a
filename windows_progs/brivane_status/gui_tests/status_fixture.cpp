/*
 * Implements the fake engine and the test fixture. FakeEngine creates both pipe listeners when it
 * is built. It accepts one connection on each by polling with a zero timeout inside WaitFor, so
 * the GUI keeps running, and the status side receives a snapshot first. SetUp points
 * XDG_RUNTIME_DIR at a private folder before the engine is built. StartProgram injects a stub gate
 * that always reports a running service.
 */
#include "status_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "brivane_status/progress_panel.h"
#include "brivane_status/status_frame.h"
#include "core/pipe_io.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"

namespace zarn::testing {

FakeEngine::FakeEngine()
    : status_listener_(platform::PipeListener::Create(kStatusPipeName)),
      command_listener_(platform::PipeListener::Create(kCommandPipeName)) {}

bool FakeEngine::AcceptStatusReader(StatePipeMessage snapshot) {
  bool got = WaitFor([this] {
    status_ = status_listener_->Accept({}, 0);
    return status_ != nullptr;
  });
  if (got) Send(std::make_unique<StatePipeMessage>(snapshot));
  return got;
}

bool FakeEngine::AcceptCommandWriter() {
  return WaitFor([this] {
    command_ = command_listener_->Accept({}, 0);
    return command_ != nullptr;
  });
}

void FakeEngine::Send(std::unique_ptr<PipeMessageBase> message) {
  ASSERT_TRUE(status_);
  ASSERT_TRUE(WritePipeMessage(status_.get(), message));
}

void FakeEngine::SendNotice(uint32_t code, int32_t result, int64_t amount, const std::string& text,
                            int32_t ms) {
  Send(std::make_unique<PipeMessage>(code, result, amount, ms, text));
}

uint32_t FakeEngine::NextCommand(int timeout_ms) {
  // The result is 0xFFFFFFFF without a command connection, or when nothing arrives within
  // timeout_ms.
  if (!command_) return 0xFFFFFFFFu;
  uint32_t code = 0xFFFFFFFFu;
  WaitFor(
      [&] {
        size_t available = 0;
        // Peeking first means ReadPipeMessage is called only when bytes are waiting. A failed read
        // still ends the wait and leaves code at 0xFFFFFFFF.
        if (!command_->PeekAvailable(&available) || available == 0) return false;
        std::unique_ptr<PipeMessageBase> m;
        if (ReadPipeMessage(command_.get(), &m, {})) code = m->FrameCode();
        return true;
      },
      timeout_ms);
  return code;
}

void StatusProgramTest::SetUp() {
  runtime_ = install_.root().Under("run/user");
  std::filesystem::create_directories(runtime_);
  // Mode 0700 limits the runtime folder to its owner.
  chmod(runtime_.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  engine_ = std::make_unique<FakeEngine>();
}

void StatusProgramTest::TearDown() {
  // The program goes first, then its pending GUI events are flushed, and only then is the engine
  // destroyed.
  program_.reset();
  FlushEvents();
  engine_.reset();
}

void StatusProgramTest::StartProgram(bool with_engine) {
  StatusProgram::Options options;
  options.service_gate = std::make_unique<ServiceGateStub>();
  options.on_shutdown = [this] { shut_down_ = true; };
  program_ = std::make_unique<StatusProgram>(std::move(options));
  program_->Start();
  program_->ShowStatusWindow();
  if (!with_engine) return;
  ASSERT_TRUE(engine_->AcceptStatusReader());
  ASSERT_TRUE(engine_->AcceptCommandWriter());
  // The wait ends once the panel leaves its connecting state, so tests begin from a connected
  // view.
  ASSERT_TRUE(WaitFor([this] { return !panel()->state().connecting; }));
}

ProgressPanel* StatusProgramTest::panel() const { return program_->status_frame()->panel(); }

std::string StatusProgramTest::Label(wxWindow* w) const { return Utf8(w->GetLabel()); }

std::string StatusProgramTest::LabelOnOneLine(wxWindow* w) const {
  std::string text = Label(w);
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace zarn::testing
