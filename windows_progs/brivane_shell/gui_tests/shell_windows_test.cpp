// The extension's windows under Xvfb: the versions dialog (file, folder, the questions, the request
// it hands to a fake engine), the progress window (hidden start, notices, Cancel), the menu
// picture and the host's menu.
#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "brivane_shell/folder_browser_dialog.h"
#include "brivane_shell/host/path_data_object.h"
#include "brivane_shell/host/host_menu.h"
#include "brivane_shell/manifest_cache.h"
#include "brivane_shell/menu_bitmaps.h"
#include "brivane_shell/module_lock.h"
#include "brivane_shell/restore_dialog.h"
#include "brivane_shell/restore_progress_window.h"
#include "brivane_shell/shell_extension.h"
#include "core/pipe_io.h"
#include "core/result_codes.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "core/worker_thread.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"
#include "platform/named_pipe.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"
#include "support/temp_root.h"

namespace zarn::testing {
namespace {

std::string Version(uint32_t backup_time, int64_t size) {
  return std::to_string(backup_time) + ":" + std::to_string(backup_time - 10) + ":0:" +
         std::to_string(size) + ":-1:" + std::string(40, 'b') + ":" + std::to_string(size) + ":40";
}

// The engine's end of the restore pipe: takes requests and answers each with an id, or refuses.
class FakeRestorePipe {
 public:
  explicit FakeRestorePipe(bool accept) : accept_(accept) {
    listener_ = platform::PipeListener::Create(kRestorePipeName);
    worker_.Start([this] { Serve(); });
  }
  ~FakeRestorePipe() {
    worker_.RequestStop();
    worker_.Join();
  }
  int requests() const { return requests_.load(); }
  RestoreItemArray items() {
    std::lock_guard<std::mutex> hold(lock_);
    return items_;
  }

 private:
  void Serve() {
    while (!ThreadShouldStop()) {
      std::unique_ptr<platform::PipeConnection> client = listener_->Accept(ThreadShouldStop);
      if (!client) continue;
      std::unique_ptr<PipeMessageBase> m;
      if (!ReadPipeMessage(client.get(), &m)) continue;
      const uint32_t count = static_cast<RestoreRequestPipeMessage&>(*m).item_count;
      RestoreItemArray got;
      while (got.size() < count && ReadPipeMessage(client.get(), &m)) {
        for (const RestoreItem& i : static_cast<RestoreItemsPipeMessage&>(*m).items) got.push_back(i);
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        items_ = got;
      }
      ++requests_;
      std::unique_ptr<PipeMessageBase> answer = std::make_unique<PipeMessage>(
          MSG_RESTORE_REQUEST_RESULT, accept_ ? 0 : RESULT_RESTORE_REFUSED, int64_t{requests_.load()}, 0,
          std::string());
      WritePipeMessage(client.get(), answer);
    }
  }

  bool accept_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::atomic<int> requests_{0};
  std::mutex lock_;
  RestoreItemArray items_;
  WorkerThread worker_;
};

// The versions dialog the extension opened, once it lists its rows; or null.
RestoreVersionsDialog* OpenVersionsDialog() {
  RestoreVersionsDialog* found = nullptr;
  for (wxWindow* w : wxTopLevelWindows) {
    if (auto* d = dynamic_cast<RestoreVersionsDialog*>(w)) found = d;
  }
  if (found) {
    EXPECT_TRUE(WaitFor([&] { return !found->listing(); }));
  }
  return found;
}

// A button's click as its handler sees it (a simulated click can land after the box it opens
// was expected, on a loaded machine).
void Press(wxButton* button) {
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->HandleWindowEvent(click);
}

// Chooses a folder (a POSIX path, whatever its bytes) as the user does in the browser.
class ExpectFolder : public wxExpectModalBase<FolderBrowserDialog, ExpectFolder> {
 public:
  explicit ExpectFolder(std::string path) : path_(std::move(path)) {}

 protected:
  int OnInvoked(FolderBrowserDialog* dialog) const override {
    dialog->SetPath(FileDialogPath(*platform::ToWindowsPath(path_)));
    return wxID_OK;
  }

 private:
  std::string path_;
};

class ShellWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.Under("home/u");
    WriteFileOrDie(home_ + "/docs/a.txt", "current");
    WriteFileOrDie(home_ + "/docs/sub/b.txt", "current");
    docs_ = *platform::ToWindowsPath(home_ + "/docs");
    text_ =
        "USER\n_hash|x\n\n\nFILES\n" + docs_ + "\\a.txt\n" + Version(100, 1000) + "\n" +
        Version(200, 2000) + "\n" + Version(300, 3000) + "\n\n" + docs_ + "\\sub\\b.txt\n" +
        Version(200, 5) + "\n\nsimple.map\n" + Version(50, 1) + "\n" + Version(100, 1) + "\n" +
        Version(200, 1) + "\n" + Version(300, 1) + "\n\n";
    manifest_ = std::make_shared<const CachedManifest>(ParseManifest(text_));
    baseline_ = ModuleLockCount();
  }
  void TearDown() override {
    for (wxWindow* w : wxTopLevelWindows) w->Destroy();
    FlushEvents();
    EXPECT_EQ(ModuleLockCount(), baseline_);
  }
  RestoreVersionsDialog* Open(std::vector<std::string> selection, bool folder) {
    RestoreJob job;
    job.selection = std::move(selection);
    job.manifest = manifest_;
    job.in_manifest = 1;
    job.has_folder = folder;
    if (job.selection.size() == 1) {
      std::string p = job.selection.front();
      if (p.back() == '\\') p.pop_back();
      job.display_name = p.substr(p.rfind('\\') + 1);
    }
    RestoreVersionsDialog* dialog = StartRestoreDialog(std::move(job));
    EXPECT_TRUE(WaitFor([&] { return !dialog->listing(); }));
    return dialog;
  }

  TempRoot root_;
  std::string home_, docs_, text_;
  ManifestRef manifest_;
  int32_t baseline_ = 0;
};

TEST_F(ShellWindowsTest, OneFileListsItsVersionsNewestFirst) {
  RestoreVersionsDialog* d = Open({docs_ + "\\a.txt"}, false);
  EXPECT_EQ(ModuleLockCount(), baseline_ + 2);  // the job and the dialog
  ASSERT_EQ(d->list()->GetItemCount(), 3);
  EXPECT_EQ(d->list()->GetColumnCount(), 3);
  EXPECT_EQ(d->versions().rows[0].backup_time, 300);
  EXPECT_EQ(d->list()->GetItemText(0, 2), "2.9 KB");
  EXPECT_EQ(Utf8(d->list_label()->GetLabelText()), "File Versions:");
  EXPECT_TRUE(d->restore_button()->IsEnabled());
  d->list()->SetItemState(0, 0, wxLIST_STATE_SELECTED);
  FlushEvents();
  EXPECT_FALSE(d->restore_button()->IsEnabled());
  EXPECT_FALSE(d->copy_button()->IsEnabled());
  ClickOn(d->FindWindow(wxID_CANCEL));
  FlushEvents();
  EXPECT_EQ(ModuleLockCount(), baseline_);
}

// A folder restored elsewhere comes back as that folder under the chosen one, from the runs it was
// there in; the question comes only when something there would be replaced.
TEST_F(ShellWindowsTest, CopyToBringsAFolderBackAsThatFolderUnderTheChosenOne) {
  FakeRestorePipe engine(true);
  const std::string templates = home_ + "/Templates";
  WriteFileOrDie(templates + "/letter.txt", "a template of the user's");
  const std::string into = *platform::ToWindowsPath(templates);
  // Copies the run at 200 of the folder into Templates, as the user does it.
  auto copy_run_200 = [&] {
    RestoreVersionsDialog* d = Open({docs_ + "\\"}, true);
    EXPECT_EQ(d->list()->GetColumnCount(), 1);
    // The run at 50, before the folder held anything, is not offered.
    EXPECT_EQ(d->list()->GetItemCount(), 3);
    EXPECT_EQ(d->versions().rows.back().backup_time, 100);
    WaitFor([&] { return d->IsShownOnScreen(); });
    WaitFor([] { return false; }, 300);  // the dialog settles on the screen
    wxRect row;
    EXPECT_TRUE(d->list()->GetItemRect(1, row));
    ClickAt(d->list(), row.GetPosition() + wxPoint(20, row.height / 2));
    EXPECT_EQ(d->versions().rows.at(1).backup_time, 200);
    wxWeakRef<wxDialog> alive(d);
    ClickOn(d->copy_button());
    WaitFor([&] { return !alive; });
    EXPECT_FALSE(alive);
  };
  // Templates holds files, none of the folder's: nothing is asked.
  wxTEST_DIALOG(copy_run_200(), ExpectFolder(templates));
  ASSERT_EQ(engine.requests(), 1);
  RestoreItemArray items = engine.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].GetTargetPath(), into + "\\docs\\a.txt");
  EXPECT_EQ(items[1].GetTargetPath(), into + "\\docs\\sub\\b.txt");
  EXPECT_EQ(items[0].GetTimestamp(), 200);
  EXPECT_FALSE(items[0].GetOverwrite());

  // Once a file of it is there, the question comes: Yes replaces it.
  WriteFileOrDie(templates + "/docs/a.txt", "restored before");
  std::string caption;
  wxTEST_DIALOG(copy_run_200(), ExpectFolder(templates),
                ExpectDialog<wxMessageDialog>(wxID_YES, &caption));
  EXPECT_EQ(caption, "Zarn Remote Backup");
  ASSERT_EQ(engine.requests(), 2);
  items = engine.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].GetTargetPath(), into + "\\docs\\a.txt");
  EXPECT_TRUE(items[0].GetOverwrite());
}

// Every window of the extension fits the screen it opens on, Copy To's save dialog too (GTK's file
// chooser opens at a size of its own: 1096 x 822 at (-36, -27) on a 1024 x 768 screen, its Save and
// Cancel off the screen). ctest runs this also on a screen of 1024 x 768 (...OnASmallScreen).
TEST_F(ShellWindowsTest, EveryWindowFitsTheScreen) {
  RestoreVersionsDialog* file = Open({docs_ + "\\a.txt"}, false);
  ASSERT_TRUE(WaitFor([&] { return file->IsShownOnScreen(); }));
  EXPECT_TRUE(FitsItsDisplay(file));
  EXPECT_TRUE(FitsItsDisplay(ModalDialogRect([&] { Press(file->copy_button()); }), "Restore File As"));

  RestoreVersionsDialog* folder = Open({docs_ + "\\"}, true);
  ASSERT_TRUE(WaitFor([&] { return folder->IsShownOnScreen(); }));
  EXPECT_TRUE(FitsItsDisplay(folder));
  EXPECT_TRUE(FitsItsDisplay(ModalDialogRect([&] { Press(folder->copy_button()); }), "the folder browser"));

  RestoreProgressWindow* progress = ShowRestoreProgress();
  ASSERT_TRUE(WaitFor([&] { return progress->IsShown(); }));
  EXPECT_TRUE(FitsItsDisplay(progress));
  progress->Destroy();
}

TEST_F(ShellWindowsTest, RestoreInPlaceAsksThenHandsTheFilesToTheEngine) {
  FakeRestorePipe engine(true);
  RestoreVersionsDialog* d = Open({docs_ + "\\"}, true);
  WaitFor([&] { return d->IsShownOnScreen(); });
  WaitFor([] { return false; }, 300);  // the dialog settles on the screen
  wxRect row;
  ASSERT_TRUE(d->list()->GetItemRect(1, row));  // the run at 200
  ClickAt(d->list(), row.GetPosition() + wxPoint(20, row.height / 2));
  EXPECT_EQ(d->list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 1);
  wxWeakRef<wxDialog> alive(d);
  // The box comes once the click has arrived: the test waits for its end inside the hook.
  wxTEST_DIALOG(
      {
        ClickOn(d->restore_button());
        WaitFor([&] { return !alive; });
      },
      ExpectDialog<wxMessageDialog>(wxID_NO));
  ASSERT_FALSE(alive);
  ASSERT_EQ(engine.requests(), 1);
  RestoreItemArray items = engine.items();
  ASSERT_EQ(items.size(), 2u);
  // Both exist: kept, the restored versions take free names.
  EXPECT_EQ(items[0].GetTargetPath(), docs_ + "\\a (1) .txt");
  EXPECT_EQ(items[0].GetTimestamp(), 200);
  EXPECT_EQ(items[1].GetTargetPath(), docs_ + "\\sub (1)\\b.txt");
  EXPECT_FALSE(items[0].GetOverwrite());
  ASSERT_NE(CurrentRestoreProgressWindow(), nullptr);
  EXPECT_EQ(CurrentRestoreProgressWindow()->references(), 1);
}

TEST_F(ShellWindowsTest, TheRequestsWorkerNeverTouchesTheDialogsReferences) {
  FakeRestorePipe engine(true);
  RestoreVersionsDialog* d = Open({docs_ + "\\a.txt"}, false);
  wxWeakRef<wxDialog> alive(d);
  wxTEST_DIALOG(Press(d->restore_button()), ExpectDialog<wxMessageDialog>(wxID_YES));
  // The GUI thread stands still while the worker sends and hands its answer over: a reference
  // to the dialog taken or dropped there meanwhile would race the GUI thread's own.
  const wxTrackerNode* before = d->GetFirst();
  const int32_t locks = ModuleLockCount();
  for (int i = 0; i < 1000 && ModuleLockCount() == locks; ++i) wxMilliSleep(10);
  ASSERT_EQ(ModuleLockCount(), locks + 1) << "no hand-over came";
  EXPECT_EQ(d->GetFirst(), before);
  ASSERT_TRUE(WaitFor([&] { return !alive; }));
  EXPECT_EQ(engine.requests(), 1);
}

// A box's caption and text as the user reads them.
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
 public:
  ExpectMessage(std::string* caption, std::string* text) : caption_(caption), text_(text) {}

 protected:
  int OnInvoked(wxMessageDialog* box) const override {
    *caption_ = box->GetTitle().utf8_string();
    *text_ = box->GetMessage().utf8_string();
    return wxID_OK;
  }

 private:
  std::string* caption_;
  std::string* text_;
};

// What the user is told: refused by the engine (they may not have every file asked for), or no
// engine to take it; either way no progress window stays.
TEST_F(ShellWindowsTest, ARequestNotTakenIsReportedAsItWasAndOpensNoProgress) {
  for (const bool engine_there : {true, false}) {
    SCOPED_TRACE(engine_there);
    std::optional<FakeRestorePipe> engine;
    if (engine_there) engine.emplace(false);
    RestoreVersionsDialog* d = Open({docs_ + "\\a.txt"}, false);
    wxWeakRef<wxDialog> alive(d);
    wxTEST_DIALOG(Press(d->restore_button()), ExpectDialog<wxMessageDialog>(wxID_YES));
    std::string caption, text;
    wxTEST_DIALOG(WaitFor([&] { return !alive; }), ExpectMessage(&caption, &text));
    EXPECT_EQ(caption, "Zarn Remote Backup");
    EXPECT_EQ(text, RequestNotTakenText(engine_there ? RestoreRequestAnswer::kRefused
                                                     : RestoreRequestAnswer::kNoAnswer));
    if (engine_there) {
      EXPECT_EQ(engine->requests(), 1);
    }
    FlushEvents();
    EXPECT_EQ(CurrentRestoreProgressWindow(), nullptr);
  }
}

TEST_F(ShellWindowsTest, TheProgressWindowFollowsRestoresAndClosesAfterTheLast) {
  RestoreProgressWindow* w = ShowRestoreProgress();
  EXPECT_FALSE(w->IsShown());  // a quick restore never shows it
  EXPECT_EQ(ShowRestoreProgress(), w);  // a second request: the same window
  EXPECT_EQ(Utf8(w->file_text()->GetLabel()), "Waiting to begin restore...");
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_START));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_TOTAL, int64_t{1000}));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_FILE, std::string("a.txt")));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_PROGRESS, int64_t{500}));
  ASSERT_TRUE(WaitFor([&] { return w->gauge()->GetValue() == 125; }));
  EXPECT_EQ(Utf8(w->file_text()->GetLabel()), "a.txt");
  EXPECT_TRUE(WaitFor([&] { return w->IsShown(); }));  // after half a second
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_STOP, int32_t{0}));
  FlushEvents();
  ASSERT_EQ(CurrentRestoreProgressWindow(), w);  // one restore still to come
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_STOP, int32_t{0}));
  EXPECT_TRUE(WaitFor([] { return CurrentRestoreProgressWindow() == nullptr; }));

  // Close closes it.
  w = ShowRestoreProgress();
  ASSERT_TRUE(WaitFor([&] { return w->IsShown(); }));
  ClickOn(w->close_button());
  EXPECT_TRUE(WaitFor([] { return CurrentRestoreProgressWindow() == nullptr; }));
}

// The engine interleaves requesters: another's restore between the window's own shows as a wait
// and its end closes nothing; the window closes at the end of its own request.
TEST_F(ShellWindowsTest, TheProgressWindowWaitsForItsOwnRequestThroughOthers) {
  RestoreProgressWindow* w = ShowRestoreProgress();
  AnswerRestoreProgress(7);
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_START, int64_t{3}));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_TOTAL, int64_t{1000}));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_FILE, std::string("theirs.txt")));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_PROGRESS, int64_t{500}));
  FlushEvents();
  WaitFor([] { return false; }, 300);  // a few refreshes
  EXPECT_EQ(Utf8(w->file_text()->GetLabel()), "Waiting to begin restore...");
  EXPECT_EQ(w->gauge()->GetValue(), 0);
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_STOP, 0, 3, 0, std::string()));
  FlushEvents();
  ASSERT_EQ(CurrentRestoreProgressWindow(), w);
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_START, int64_t{7}));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_TOTAL, int64_t{1000}));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_FILE, std::string("mine.txt")));
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_PROGRESS, int64_t{500}));
  ASSERT_TRUE(WaitFor([&] { return Utf8(w->file_text()->GetLabel()) == "mine.txt"; }));
  EXPECT_EQ(w->gauge()->GetValue(), 125);
  DeliverToProgressWindow(std::make_unique<PipeMessage>(MSG_RESTORE_STOP, 0, 7, 0, std::string()));
  EXPECT_TRUE(WaitFor([] { return CurrentRestoreProgressWindow() == nullptr; }));
}

TEST_F(ShellWindowsTest, CancelStopsTheEnginesRestoreOnceAndCloses) {
  auto commands = platform::PipeListener::Create(kCommandPipeName);
  ASSERT_NE(commands, nullptr);
  RestoreProgressWindow* w = ShowRestoreProgress();
  ASSERT_TRUE(WaitFor([&] { return w->IsShown(); }));
  ClickOn(w->cancel_button());
  EXPECT_EQ(CurrentRestoreProgressWindow(), nullptr);
  std::unique_ptr<platform::PipeConnection> client = commands->Accept({}, 10000);
  ASSERT_NE(client, nullptr);
  std::unique_ptr<PipeMessageBase> m;
  ASSERT_TRUE(ReadPipeMessage(client.get(), &m));
  EXPECT_EQ(m->FrameCode(), MSG_RESTORE_STOP);
  EXPECT_FALSE(ReadPipeMessage(client.get(), &m));  // one command, then the pipe closes
  EXPECT_EQ(commands->Accept({}, 300), nullptr);
}

TEST_F(ShellWindowsTest, TheMenuPictureIsMadeOnceAndTheHostMenuShowsIt) {
  const com::MenuBitmap* first = GetMenuBitmap(kMenuPictureId, 0xFFFFFF, 16);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetMenuBitmap(kMenuPictureId, 0xFFFFFF, 16), first);
  EXPECT_EQ(GetMenuBitmap(130, 0xFFFFFF, 16), nullptr);
  EXPECT_EQ(MenuBitmapCount(), 1u);
  int opaque = 0;
  for (int i = 0; i < 16 * 16; ++i) opaque += first->rgba[i * 4] != 0xFF || first->rgba[i * 4 + 1] != 0xFF;
  EXPECT_GT(opaque, 0) << "the picture is blank";

  HostMenu menu;
  menu.InsertSeparator(0);
  menu.InsertString(1, 7, "Restore Previous Version");
  menu.SetItemBitmaps(1, first, first);
  std::unique_ptr<wxMenu> shown(menu.MakeMenu());
  ASSERT_EQ(shown->GetMenuItemCount(), 1u);  // no separator before the first item
  EXPECT_TRUE(shown->FindItem(7)->GetBitmap().IsOk());
  FreeMenuBitmaps();
  EXPECT_EQ(MenuBitmapCount(), 0u);
}

// A right click's menu as the host pops it up: the restore item takes the click and opens the
// versions of the clicked file.
TEST_F(ShellWindowsTest, TheMenusRestoreItemTakesTheClickAndOpensTheVersions) {
  TempDataFolder data;
  CreateStateDatabase();
  StoreManifestText(text_);
  ASSERT_TRUE(WaitFor([] { return GetCachedManifest() != nullptr; }, 10000));
  auto* extension = new ShellExtension();
  extension->AddRef();
  PathDataObject* selection = PathDataObject::Create({docs_ + "\\a.txt"});
  ASSERT_EQ(extension->Initialize(nullptr, selection, nullptr), com::S_OK);
  selection->Release();
  HostMenu menu;
  ASSERT_EQ(extension->QueryContextMenu(&menu, 0, 1, 0x7FFF, com::CMF_NORMAL), 1);
  std::unique_ptr<wxMenu> shown(menu.MakeMenu());

  auto* anchor = new wxFrame(nullptr, wxID_ANY, "menu anchor", wxPoint(100, 100), wxSize(300, 200));
  anchor->Show();
  ASSERT_TRUE(WaitFor([&] { return anchor->IsShownOnScreen(); }));
  const wxPoint at = anchor->ClientToScreen(wxPoint(20, 20));
  wxTimer click;
  click.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    wxUIActionSimulator sim;  // the menu's only item, just below where it popped up
    sim.MouseMove(at + wxPoint(60, 15));
    FlushEvents();
    sim.MouseClick();
  });
  click.StartOnce(500);
  const int chosen = anchor->GetPopupMenuSelectionFromUser(*shown, wxPoint(20, 20));
  anchor->Destroy();
  ASSERT_EQ(chosen, 1);

  com::CMINVOKECOMMANDINFO invoke;
  invoke.verb = com::MakeIntResource(static_cast<uint32_t>(chosen - 1));
  EXPECT_EQ(extension->InvokeCommand(&invoke), com::S_OK);
  extension->Release();
  RestoreVersionsDialog* versions = OpenVersionsDialog();
  ASSERT_NE(versions, nullptr);
  EXPECT_EQ(versions->list()->GetItemCount(), 3);
  ProcessManifestCache().Stop();
}

// A folder whose name is not UTF-8 and holds a colon: the dialog names it as its owner reads it,
// and Copy To into a folder whose name is not UTF-8 either asks the engine for the exact paths.
TEST_F(ShellWindowsTest, NamesShowAsTheirOwnerReadsThemAndCopyToKeepsTheirBytes) {
  const std::string folder = home_ + "/caf\xe9 co:lon";
  WriteFileOrDie(folder + "/n\x01ote.txt", "current");
  const std::string out = root_.Under("out\xff");
  std::filesystem::create_directories(out);
  const std::string folder_win = *platform::ToWindowsPath(folder);
  const std::string file_win = *platform::ToWindowsPath(folder + "/n\x01ote.txt");
  TempDataFolder data;
  CreateStateDatabase();
  StoreManifestText("USER\n_hash|x\n\n\nFILES\n" + file_win + "\n" + Version(100, 1000) +
                    "\n\nsimple.map\n" + Version(100, 1) + "\n\n");
  ASSERT_TRUE(WaitFor([] { return GetCachedManifest() != nullptr; }, 10000));
  auto* extension = new ShellExtension();
  extension->AddRef();
  PathDataObject* selection = PathDataObject::Create({folder_win});
  ASSERT_EQ(extension->Initialize(nullptr, selection, nullptr), com::S_OK);
  selection->Release();
  HostMenu menu;
  ASSERT_EQ(extension->QueryContextMenu(&menu, 0, 1, 0x7FFF, com::CMF_NORMAL), 1);
  com::CMINVOKECOMMANDINFO invoke;
  invoke.verb = com::MakeIntResource(0);
  EXPECT_EQ(extension->InvokeCommand(&invoke), com::S_OK);
  extension->Release();
  RestoreVersionsDialog* d = OpenVersionsDialog();
  ASSERT_NE(d, nullptr);
  const std::string intro = Utf8(d->intro()->GetLabelText());
  EXPECT_NE(intro.find("caf\xEF\xBF\xBD co:lon"), std::string::npos) << intro;
  EXPECT_EQ(intro.find("\xEF\x80"), std::string::npos) << intro;  // no private-use character

  FakeRestorePipe engine(true);
  wxWeakRef<wxDialog> alive(d);
  wxTEST_DIALOG(
      {
        ClickOn(d->copy_button());
        WaitFor([&] { return !alive; });
      },
      ExpectFolder(out));
  ASSERT_EQ(engine.requests(), 1);
  const RestoreItemArray items = engine.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].GetManifestPath(), file_win);
  EXPECT_EQ(items[0].GetTargetPath(), *platform::ToWindowsPath(out + "/caf\xe9 co:lon/n\x01ote.txt"));
  ProcessManifestCache().Stop();
}

// The picture as the user sees it: the popped-up menu's picture column holds the picture's
// colours, not only the menu's background.
TEST_F(ShellWindowsTest, TheHostsPoppedUpMenuShowsThePicture) {
  auto* anchor = new wxFrame(nullptr, wxID_ANY, "menu anchor", wxPoint(100, 100), wxSize(300, 200));
  anchor->Show();
  ASSERT_TRUE(WaitFor([&] { return anchor->IsShownOnScreen(); }));
  HostMenu menu;
  menu.InsertString(0, 7, "Restore Previous Version");
  const com::MenuBitmap* picture =
      GetMenuBitmap(kMenuPictureId, menu.BackgroundColour(), menu.CheckMarkSize());
  ASSERT_NE(picture, nullptr);
  menu.SetItemBitmaps(0, picture, picture);
  std::unique_ptr<wxMenu> shown(menu.MakeMenu());
  const wxPoint at = anchor->ClientToScreen(wxPoint(20, 20));
  int coloured = -1;
  wxTimer look;
  look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // The menu's top left is where it popped up; its picture column lies left of the text.
    const wxSize area(28, 28);
    wxBitmap grab(area);
    {
      wxMemoryDC to(grab);
      wxScreenDC from;
      to.Blit(0, 0, area.x, area.y, &from, at.x, at.y);
    }
    const wxImage image = grab.ConvertToImage();
    coloured = 0;
    for (int y = 3; y < area.y; ++y) {
      for (int x = 3; x < area.x; ++x) {
        // The picture is blue; the menu, its border and its text are grey to white.
        if (image.GetBlue(x, y) > image.GetRed(x, y) + 60) ++coloured;
      }
    }
    wxUIActionSimulator().Char(WXK_ESCAPE);
  });
  look.StartOnce(500);
  anchor->PopupMenu(shown.get(), wxPoint(20, 20));
  anchor->Destroy();
  EXPECT_GT(coloured, 20) << "the menu item shows no picture";
  FreeMenuBitmaps();
}

}  // namespace
}  // namespace zarn::testing
