// The extension as a member of group zarn meets it in a file manager: this program is the host
// (its name starts with the file manager's), loads the real zarnshell module through the
// registry like explorer.exe, builds context menus for items of the member's backed-up tree and
// drives the extension's windows with simulated clicks; the real engine restores as the member.
// run_desktop_check.sh has shell_check_prepare make the backups and runs it as the member under
// Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dirctrl.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <memory>

#include "brivane_shell/host/context_menu_host.h"
#include "brivane_shell/host/host_arguments.h"
#include "check_environment.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/sql_exception.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "engine_session.h"
#include "gui/testing/modal_hook.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"
#include "odd_tree.h"
#include "platform/com_runtime.h"
#include "window_search.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

std::string Win(const fs::path& p) { return demo::WindowsForm(p); }

std::string ReadAll(const fs::path& p) {
  std::string bytes;
  demo::ReadFile(p, &bytes);
  return bytes;
}

// A window of the extension by its title, unless it is on its way out.
wxTopLevelWindow* FindWindowTitled(const wxString& title) { return FindTopLevel(title); }

wxButton* ButtonLabelled(wxWindow* parent, const wxString& text) {
  return FindChild<wxButton>(parent, [&](wxButton* b) { return b->GetLabelText() == text; });
}

// Clicks the dialog's button and waits for the click to take effect (the dialog gone or its
// buttons off while it sends), so that a click landing late still meets the boxes expected for it.
void ClickAndWait(wxWindow* dialog, const wxString& label) {
  wxButton* button = ButtonLabelled(dialog, label);
  ASSERT_NE(button, nullptr) << Utf8(label);
  wxWeakRef<wxWindow> alive(dialog);
  ClickOn(button);
  WaitFor([&] { return !alive || !button->IsEnabled(); });
}

// The save dialog's or folder browser's answer. The native dialogs take a path a moment after
// it is set (the folder loads in the background), so the answer waits until they have it.
template <class Dialog>
class ExpectPath : public wxExpectModalBase<Dialog, ExpectPath<Dialog>> {
 public:
  explicit ExpectPath(wxString path) : path_(std::move(path)) {}

 protected:
  int OnInvoked(Dialog* dialog) const override {
    dialog->SetPath(path_);
    const bool taken = WaitFor([&] { return dialog->GetPath() == path_; }, 60000);
    EXPECT_TRUE(taken) << "the dialog holds " << Utf8(dialog->GetPath()) << ", not " << Utf8(path_);
    return wxID_OK;
  }

 private:
  wxString path_;
};

// The folder browser (a dialog of the extension's own): the folder chosen in its tree.
class ExpectFolder : public wxExpectModalBase<wxDialog, ExpectFolder> {
 public:
  explicit ExpectFolder(wxString path) : path_(std::move(path)) {}

 protected:
  int OnInvoked(wxDialog* dialog) const override {
    auto* tree = FindChild<wxGenericDirCtrl>(dialog);
    EXPECT_NE(tree, nullptr) << "not the folder browser: " << Utf8(dialog->GetTitle());
    if (!tree) return wxID_CANCEL;
    tree->SetPath(path_);
    EXPECT_EQ(Utf8(tree->GetPath()), Utf8(path_));
    return wxID_OK;
  }

 private:
  wxString path_;
};

int64_t NewestRestoreId() {
  SqlDatabase db;
  db.Open(StateDatabasePath());
  SqlStatement query = db.Prepare("SELECT MAX(restore_id) FROM restores");
  SqlResultSet row = query.Query();
  return row.Next() ? row.GetInt64(0) : 0;
}

class ShellEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = new platform::ComRuntime(); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  void SetUp() override {
    home_ = CheckHome();
    versions_ = home_ / "versions";
    ASSERT_FALSE(home_.empty());
    ASSERT_NE(getuid(), 0u) << "the check must run as a member of group zarn, not as root";
    report_ = home_ / "sample/docs/report.txt";
    SetScript("");
    menus_ = std::make_unique<ContextMenuHost>(*runtime_);
  }
  void TearDown() override {
    menus_.reset();
    for (wxWindow* w : wxTopLevelWindows) w->Destroy();
    FlushEvents();
    SetScript("");
  }
  // The server's failure script (the member may write it).
  void SetScript(const std::string& rules) {
    demo::WriteFile(CheckEnv("ZARN_CHECK_SCRIPT"), rules);
  }
  // The menu for the items, built again until the extension offers its restore item (its first
  // manifest loads in the background) or the time is up.
  bool MenuOffersRestore(const ShellSelection& selection, int timeout_ms = 30000) {
    return WaitFor([&] {
      menus_->Build(selection);
      return menus_->FindCommand("ZarnRestore").has_value();
    }, timeout_ms);
  }
  std::string ItemText() {
    std::vector<const HostMenu::Entry*> items = menus_->menu().Items();
    return items.empty() ? std::string() : items.front()->text;
  }
  // Chooses the restore item for the items and returns the dialog it opens.
  wxTopLevelWindow* OpenVersions(const ShellSelection& selection) {
    if (!MenuOffersRestore(selection)) return nullptr;
    EXPECT_EQ(menus_->Invoke(*menus_->FindCommand("ZarnRestore")), com::S_OK);
    menus_->Clear();  // the menu closes; the dialog lives on
    wxTopLevelWindow* dialog = nullptr;
    WaitFor([&] { return (dialog = FindWindowTitled("Restore Files")) != nullptr; });
    // A folder's runs are listed from a worker.
    auto* list = dialog ? FindChild<wxListCtrl>(dialog) : nullptr;
    if (list) WaitFor([&] { return list->GetItemCount() > 0; }, 10000);
    return dialog;
  }
  void SelectRow(wxListCtrl* list, long row) {
    for (long i = 0; i < list->GetItemCount(); ++i) {
      list->SetItemState(i, i == row ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    }
    FlushEvents();
  }
  // Waits for the progress window of a restore to come and go; true when it went. *progressed:
  // it was seen showing a file or a bar above zero.
  bool FollowProgress(bool* progressed, int timeout_ms = 90000) {
    bool seen = false;
    const bool ended = WaitFor([&] {
      wxTopLevelWindow* w = FindWindowTitled("Restoring...");
      if (w) {
        seen = true;
        wxGauge* gauge = FindChild<wxGauge>(w);
        if (w->IsShown() && gauge && gauge->GetValue() > 0) *progressed = true;
      }
      return seen && !w;
    }, timeout_ms);
    return ended;
  }

  static platform::ComRuntime* runtime_;
  fs::path home_, versions_, report_;
  std::unique_ptr<ContextMenuHost> menus_;
};

platform::ComRuntime* ShellEndToEnd::runtime_ = nullptr;

TEST_F(ShellEndToEnd, TheMenuOffersRestoreForBackedUpItemsOnly) {
  ShellSelection file{"", {Win(report_)}};
  ASSERT_TRUE(MenuOffersRestore(file)) << "no restore item for a backed-up file";
  EXPECT_EQ(ItemText(), "Restore Previous Version");
  EXPECT_FALSE(menus_->menu().Items().front()->picture.empty());
  EXPECT_EQ(menus_->HelpText(*menus_->FindCommand("ZarnRestore")),
            "Restore an older version of report.txt from the Zarn servers.");

  ASSERT_TRUE(MenuOffersRestore({"", {Win(home_ / "sample/docs")}}));
  EXPECT_EQ(ItemText(), "Restore Files in Folder");
  ASSERT_TRUE(MenuOffersRestore({Win(home_ / "sample"), {}}));  // the folder's background
  EXPECT_EQ(ItemText(), "Restore Files in Folder");

  const fs::path never = home_ / "never-backed-up.txt";
  ASSERT_TRUE(demo::WriteFile(never, "new\n"));
  menus_->Build({"", {Win(never)}});
  EXPECT_FALSE(menus_->FindCommand("ZarnRestore").has_value());
  EXPECT_TRUE(menus_->menu().Items().empty());
}

TEST_F(ShellEndToEnd, TheVersionsDialogListsEveryVersionOfTheFile) {
  wxTopLevelWindow* dialog = OpenVersions({"", {Win(report_)}});
  ASSERT_NE(dialog, nullptr);
  auto* list = FindChild<wxListCtrl>(dialog);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetItemCount(), demo::CountVersions(Win(report_)));
  EXPECT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 0);  // the newest
  ClickOn(ButtonLabelled(dialog, "Cancel"));
  EXPECT_TRUE(WaitFor([] { return FindWindowTitled("Restore Files") == nullptr; }));
}

TEST_F(ShellEndToEnd, CopyToAFolderRestoresTheFirstVersionAsTheMember) {
  SetScript("* restore split 16384\n");  // slow enough to watch
  const fs::path folder = home_ / "restored";
  fs::create_directories(folder);
  wxTopLevelWindow* dialog = OpenVersions({"", {Win(home_ / "sample")}});
  ASSERT_NE(dialog, nullptr);
  auto* list = FindChild<wxListCtrl>(dialog);
  ASSERT_EQ(list->GetItemCount(), 3);  // one row per backup run
  SelectRow(list, list->GetItemCount() - 1);  // the first run
  // The folder comes back as itself below the chosen one, where nothing is replaced: no question.
  wxTEST_DIALOG(ClickAndWait(dialog, "Copy To..."), ExpectFolder(Wx(folder.string())));
  bool progressed = false;
  ASSERT_TRUE(FollowProgress(&progressed)) << "the progress window did not close at the end";
  EXPECT_TRUE(progressed) << "the progress window never showed progress";
  const fs::path copy = folder / "sample";
  EXPECT_EQ(ReadAll(copy / "docs/report.txt"), ReadAll(versions_ / "report.v1"));
  EXPECT_EQ(ReadAll(copy / "data/large.bin"), demo::PseudoRandom(3 << 20, 4));
  EXPECT_EQ(ReadAll(copy / "notes.txt"), "Call the plumber on Tuesday.\n");
  for (const char* made : {"docs/report.txt", "data/large.bin", "docs", "."}) {
    struct stat st {};
    ASSERT_EQ(lstat((copy / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, getuid()) << made << " is not the member's";
  }
}

TEST_F(ShellEndToEnd, CopyToSavesOneFileUnderANewName) {
  const fs::path target = home_ / "report-first.txt";
  wxTopLevelWindow* dialog = OpenVersions({"", {Win(report_)}});
  ASSERT_NE(dialog, nullptr);
  auto* list = FindChild<wxListCtrl>(dialog);
  SelectRow(list, list->GetItemCount() - 1);  // the oldest
  wxTEST_DIALOG(ClickAndWait(dialog, "Copy To..."),
                ExpectPath<wxFileDialog>(Wx(target.string())));
  bool progressed = false;
  ASSERT_TRUE(FollowProgress(&progressed));
  EXPECT_EQ(ReadAll(target), ReadAll(versions_ / "report.v1"));
}

TEST_F(ShellEndToEnd, RestoringInPlaceAsksBeforeReplacing) {
  ASSERT_TRUE(demo::WriteFile(report_, "local changes that were never backed up\n"));
  wxTopLevelWindow* dialog = OpenVersions({"", {Win(report_)}});
  ASSERT_NE(dialog, nullptr);
  SelectRow(FindChild<wxListCtrl>(dialog), 1);  // the second version
  std::string caption;
  wxTEST_DIALOG(ClickAndWait(dialog, "Restore"),
                ExpectDialog<wxMessageDialog>(wxID_YES, &caption));
  EXPECT_EQ(caption, "Zarn Remote Backup");
  bool progressed = false;
  ASSERT_TRUE(FollowProgress(&progressed));
  EXPECT_EQ(ReadAll(report_), ReadAll(versions_ / "report.v2"));
}

TEST_F(ShellEndToEnd, ATargetTheMemberCannotWriteIsRefused) {
  const fs::path target = fs::path(CheckEnv("ZARN_ROOT")) / "rootonly/report.txt";
  wxTopLevelWindow* dialog = OpenVersions({"", {Win(report_)}});
  ASSERT_NE(dialog, nullptr);
  wxTEST_DIALOG(ClickAndWait(dialog, "Copy To..."),
                ExpectPath<wxFileDialog>(Wx(target.string())));
  bool progressed = false;
  ASSERT_TRUE(FollowProgress(&progressed));
  int32_t result = 0;
  ASSERT_TRUE(demo::ReadRestoreEnd(NewestRestoreId(), demo::Clock::now() + std::chrono::seconds(30),
                                   &result));
  EXPECT_NE(result, RESULT_OK);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(target.parent_path()));
}

TEST_F(ShellEndToEnd, CancelInTheProgressWindowStopsTheRestore) {
  SetScript("* restore silent\n");  // the server never answers: the restore waits
  const fs::path folder = home_ / "cancelled";
  fs::create_directories(folder);
  wxTopLevelWindow* dialog = OpenVersions({"", {Win(home_ / "sample/data")}});
  ASSERT_NE(dialog, nullptr);
  wxTEST_DIALOG(ClickAndWait(dialog, "Copy To..."), ExpectFolder(Wx(folder.string())));
  wxTopLevelWindow* progress = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    progress = FindWindowTitled("Restoring...");
    return progress && progress->IsShown();
  }, 30000));
  auto* file = FindChild<wxStaticText>(progress);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(WaitFor([&] { return file->GetLabel() == "Finding file on server..."; }, 60000))
      << Utf8(file->GetLabel());
  const int64_t id = NewestRestoreId();
  ClickOn(ButtonLabelled(progress, "Cancel"));
  EXPECT_TRUE(WaitFor([] { return FindWindowTitled("Restoring...") == nullptr; }));
  int32_t result = 0;
  ASSERT_TRUE(demo::ReadRestoreEnd(id, demo::Clock::now() + std::chrono::seconds(30), &result));
  EXPECT_EQ(result, RESULT_CANCELLED);
  EXPECT_TRUE(fs::is_empty(folder));
}

// The file manager hands the host a name's bytes: a name that is not UTF-8 comes back by a right
// click on it alone, and with six other items by Copy To, each byte for byte.
TEST_F(ShellEndToEnd, ANameNotInUtf8ComesBackAloneAndInASelection) {
  const fs::path odd = home_ / "sample" / kOddFolder;
  std::string error;
  std::vector<std::string> skipped;
  std::optional<HostArguments> alone =
      ParseHostArguments({"--restore", (odd / kLatin1Name).string()}, &error, &skipped);
  ASSERT_TRUE(alone.has_value()) << error;
  ASSERT_TRUE(demo::WriteFile(odd / kLatin1Name, "changed since\n"));
  wxTopLevelWindow* dialog = OpenVersions(alone->selection);
  ASSERT_NE(dialog, nullptr) << "no restore item for the name";
  wxTEST_DIALOG(ClickAndWait(dialog, "Restore"), ExpectDialog<wxMessageDialog>(wxID_YES));
  bool progressed = false;
  ASSERT_TRUE(FollowProgress(&progressed));
  EXPECT_EQ(ReadAll(odd / kLatin1Name), "a Latin-1 name\n");

  std::vector<std::string> args;
  for (const char* name : {kLatin1Name, kDelName, "a.txt", "b.txt", "c.txt", "z.txt", "deep"}) {
    args.push_back((odd / name).string());
  }
  std::optional<HostArguments> seven = ParseHostArguments(args, &error, &skipped);
  ASSERT_TRUE(seven.has_value()) << error;
  ASSERT_EQ(seven->selection.items.size(), 7u);
  EXPECT_TRUE(skipped.empty());
  const fs::path out = home_ / "seven";
  fs::create_directories(out);
  dialog = OpenVersions(seven->selection);
  ASSERT_NE(dialog, nullptr);
  wxTEST_DIALOG(ClickAndWait(dialog, "Copy To..."), ExpectFolder(Wx(out.string())));
  ASSERT_TRUE(FollowProgress(&progressed));
  for (const auto& [relative, bytes] : OddTree(home_ / "sample")) {
    EXPECT_TRUE(ReadAll(out / relative) == bytes) << demo::WindowsForm(out / relative);
  }
}

// A folder copied elsewhere comes back as that folder under the chosen one, nothing asked, its
// unusual names (DEL, not UTF-8, a path of 11 KiB in its Windows form) byte for byte beside its
// ordinary files.
TEST_F(ShellEndToEnd, AFolderComesBackByCopyToAsThatFolder) {
  const fs::path templates = home_ / "Templates";
  ASSERT_TRUE(demo::WriteFile(templates / "letter.txt", "the user's own template\n"));
  wxTopLevelWindow* dialog = OpenVersions({"", {Win(home_ / "sample" / kOddFolder)}});
  ASSERT_NE(dialog, nullptr);
  wxTEST_DIALOG(ClickAndWait(dialog, "Copy To..."), ExpectFolder(Wx(templates.string())));
  bool progressed = false;
  ASSERT_TRUE(FollowProgress(&progressed));
  for (const auto& [relative, bytes] : OddTree(home_ / "sample")) {
    EXPECT_TRUE(ReadAll(templates / kOddFolder / relative) == bytes)
        << demo::WindowsForm(templates / kOddFolder / relative);
  }
  EXPECT_GE(Win(templates / kOddFolder / DeepFile(home_ / "sample")).size(), kDeepWindowsForm);
  EXPECT_EQ(ReadAll(templates / "letter.txt"), "the user's own template\n");
}

}  // namespace
}  // namespace zarn::testing
