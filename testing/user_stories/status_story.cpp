// A member of group zarn starts a backup with the status program's Start Backup and follows it.
// The program ends in the middle of the upload (logging out sends it TERM; the tray has no
// Quit) and is started again at the next login while the engine is still sending: at once it
// shows the running backup from the engine's snapshot, with the run's real progress and Cancel
// instead of Start, the file still on its way (the engine sends the notices still open with its
// snapshot), the next file when its turn comes, and Cancel ends the run.
// run_desktop_check.sh runs it against the real programs after status_story_prepare (the
// member's two files, their set, the upload held to a slow rate so that the backup is still
// sending when the program comes back).
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/stattext.h>

#include <cstdio>
#include <memory>

#include "brivane_status/progress_panel.h"
#include "brivane_status/status_frame.h"
#include "brivane_status/status_program.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"

namespace zarn::testing {
namespace {

std::string Label(wxWindow* w) { return Utf8(w->GetLabel()); }

class StatusStory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getuid(), 0u) << "the status program is used by a member of group zarn, not by root";
    SetOptionProgress(true);
    SetOptionNotify(false);
  }
  static std::unique_ptr<StatusProgram> Start() {
    auto program = std::make_unique<StatusProgram>(StatusProgram::Options{});
    program->Start();
    program->ShowStatusWindow();
    return program;
  }
  static ProgressPanel* Panel(const StatusProgram& program) { return program.status_frame()->panel(); }
};

TEST_F(StatusStory, AStatusProgramStartedDuringABackupShowsIt) {
  std::unique_ptr<StatusProgram> first = Start();
  ProgressPanel* p = Panel(*first);
  ASSERT_TRUE(WaitFor([&] { return !p->state().connecting && p->start_button()->IsEnabled(); }, 60000));
  ClickOn(p->start_button());
  ASSERT_TRUE(WaitFor([&] { return !p->transfer().send_file.empty() && p->transfer().sent > 0; }, 120000))
      << "the upload did not start";
  const int64_t total = p->transfer().send_total;
  const std::string file_then = p->transfer().send_file;
  const bool first_sent_first = file_then.find("first.bin") != std::string::npos;
  first.reset();
  FlushEvents();

  std::unique_ptr<StatusProgram> again = Start();
  ProgressPanel* q = Panel(*again);
  ASSERT_TRUE(WaitFor([&] { return !q->state().connecting && q->transfer().backup_running; }, 30000))
      << "the backup under way is not shown";
  // The file on its way comes with the snapshot: each file takes a good ten seconds.
  ASSERT_TRUE(WaitFor([&] { return !q->transfer().send_file.empty(); }, 5000)) << "the file on its way is not named";
  EXPECT_EQ(q->transfer().send_file, file_then);
  q->Tick();
  EXPECT_EQ(Label(q->transfer_line()), "Transferring: " + file_then);
  const int64_t sent_then = q->transfer().sent;
  ASSERT_TRUE(WaitFor([&] { return q->transfer().sent > sent_then; }, 60000)) << "no progress after the snapshot";
  q->Tick();
  EXPECT_EQ(Label(q->headline()), "Backup in progress...");
  EXPECT_TRUE(q->start_button()->IsEnabled());
  EXPECT_EQ(Label(q->start_button()), "&Cancel Backup");
  EXPECT_EQ(q->tray_icon()->state(), TRAY_PROGRESS);
  EXPECT_EQ(q->transfer().send_total, total);
  ASSERT_LT(q->transfer().sent, total);
  char network[64];
  std::snprintf(network, sizeof network, "Total network: %2.1f%%", 100.0 * static_cast<double>(q->transfer().sent) / static_cast<double>(total));
  EXPECT_EQ(Label(q->network_total()), network);

  // The other file's turn names it.
  const char* other = first_sent_first ? "second.bin" : "first.bin";
  ASSERT_TRUE(WaitFor([&] { return q->transfer().send_file.find(other) != std::string::npos; }, 120000));
  q->Tick();
  EXPECT_EQ(Label(q->transfer_line()).rfind("Transferring: ", 0), 0u) << Label(q->transfer_line());
  EXPECT_NE(Label(q->transfer_line()).find(other), std::string::npos) << Label(q->transfer_line());

  const int ended = q->backups_ended();
  ClickOn(q->start_button());
  ASSERT_TRUE(WaitFor([&] { return q->backups_ended() > ended; }, 60000));
  EXPECT_EQ(q->state().last_result, RESULT_CANCELLED);
  SetThrottleSchedule("0:86400:-1");
}

}  // namespace
}  // namespace zarn::testing
