// conf_screenshots: pictures of the configuration program's main window with each of its tabs,
// and of the "Save Changes?" and "Over Quota" questions, with canned sets and folders, saved with
// ImageMagick's import for a person to review.
//
//   conf_screenshots OUTPUT_FOLDER     (under ZARN_ROOT, a temporary root)
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/backup_set_list_model.h"
#include "brivane_configuration/backup_sets_page.h"
#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/set_editor_dialog.h"
#include "core/backup_set.h"
#include "core/configuration_store.h"
#include "core/install_paths.h"
#include "core/parameters.h"
#include "core/rule.h"
#include "gui/testing/gui_test.h"
#include "gui/testing/window_capture.h"
#include "gui/wx_support.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/user_profiles.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::WaitFor;

class ShotsApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 2) return false;
    out_ = Utf8(argv[1]);
    InstallToolkitSupport();
    SetExitOnFrameDelete(false);
    CallAfter([this] {
      status_ = Run() ? 0 : 1;
      ExitMainLoop();
    });
    return true;
  }
  int OnRun() override {
    wxApp::OnRun();
    return status_;
  }

 private:
  void Settle(int ms = 600) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    WaitFor([&] { return std::chrono::steady_clock::now() > until; });
  }
  bool Capture(wxTopLevelWindow* window, const std::string& name) {
    return testing::CaptureWindow(window, out_, name);
  }
  bool CaptureModal(const std::function<void()>& show, const wxString& title, const std::string& name) {
    return testing::CaptureModal(show, title, out_, name);
  }

  // A small installation in the temporary root: a home with documents and pictures, two sets.
  std::string Prepare() {
    const std::string config = platform::UnderRoot("var/lib/zarn/config");
    const std::string data = platform::UnderRoot("var/lib/zarn/data");
    fs::create_directories(config);
    fs::create_directories(data);
    fs::create_directories(platform::UnderRoot("var/lib/zarn/system"));
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), *platform::ToWindowsPath(config));
    platform::WriteRegString(GetProductKeyPath(), GetDataPathValueName(), *platform::ToWindowsPath(data));
    const std::string home = platform::UnderRoot("home/alice");
    for (const char* file : {"Documents/Report.odt", "Documents/Budget.ods", "Documents/Letters/Bank.odt",
                             "Pictures/Beach.jpg", "Pictures/Garden.png", "Music/Song.ogg"}) {
      const fs::path path = fs::path(home) / file;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << std::string(4096, 'x');
    }
    ConfigurationStore::CreateSchema();
    SetCacheQuota(int64_t{2} << 30);
    SetCacheQuotaUsed(int64_t{700} << 20);
    SetSchedulingAutomatic(false);
    SetThrottleSchedule("0:21600:131072\n21600:79200:-1\n79200:86400:131072");
    return *platform::ToWindowsPath(home);
  }

  // Opens the home folder under My Computer and selects its documents.
  void OpenDocuments(FileSystemPanel* page, const std::string& home) {
    FolderTreeCtrl* tree = page->tree();
    WaitFor([&] { return !tree->IsListing() && tree->FindItem(home).IsOk(); }, 10000);
    const wxTreeItemId item = tree->FindItem(home);
    if (!item.IsOk()) return;
    tree->Expand(item);
    const std::string documents = home + "\\Documents";
    WaitFor([&] { return !tree->IsListing() && tree->FindItem(documents).IsOk(); }, 10000);
    tree->SelectItem(tree->FindItem(documents));
    WaitFor([&] { return page->listed_folder() == documents; }, 10000);
  }

  bool Run() {
    const std::string home = Prepare();
    // The tree pictures the canned home and one disk, not the machine it runs on.
    platform::FakeUserProfiles profiles({{"alice", static_cast<uint32_t>(getuid()), platform::UnderRoot("home/alice")}});
    platform::ScopedUserProfilesOverride use_profiles(profiles);
    platform::FakeVolumes volumes("1 0 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n");
    platform::ScopedVolumesOverride use_volumes(volumes);
    auto store = std::make_unique<ConfigurationStore>();
    if (!store->Load()) return false;
    store->sets().sets.emplace_back(
        "Documents", std::vector<Rule>{Rule::FileType(true, {"odt", "ods"}, 0)},
        FolderTree::FromList({{home + "\\Documents", FOLDER_INCLUDED}}, false), true, true);
    store->sets().sets.emplace_back(
        "Pictures", std::vector<Rule>{Rule::FileType(true, {"jpg", "png"}, 0)},
        FolderTree::FromList({{home + "\\Pictures", FOLDER_INCLUDED}}, false), false, true);
    store->file_system().SetState(home + "\\Music", FOLDER_INCLUDED);
    auto sync = std::make_unique<SelectionSync>(*store, [](std::function<void()> run) {
      wxTheApp->CallAfter(std::move(run));
    });
    auto* frame = new MainFrame(std::move(store), std::move(sync));
    frame->Show();
    WaitFor([&] { return frame->sync().IsIdle(); }, 60000);
    bool ok = true;
    const char* const names[] = {"conf_tab_backup_sets", "conf_tab_file_system", "conf_tab_schedule",
                                 "conf_tab_options", "conf_tab_history"};
    for (int tab = 0; tab < 5; ++tab) {
      frame->notebook()->SetSelection(tab);
      if (tab == MainFrame::kFileSystemTab) OpenDocuments(frame->file_system_page(), home);
      ok = Capture(frame, names[tab]) && ok;
    }
    // The note of the set and of the folder under the pointer, in the line below the lists. The
    // pointer stays where it rests: the screen is taken as it is (raising the window would move
    // the pointer off the row).
    {
      frame->Raise();
      auto shoot = [&](const char* name) {
        // The root window is taken in physical pixels; the window's place is in logical ones.
        const double scale = frame->GetContentScaleFactor();
        const wxRect area = frame->GetScreenRect();
        return testing::SaveScreen(
            wxString::Format("-window root -crop %dx%d+%d+%d", wxRound(area.width * scale),
                             wxRound(area.height * scale), wxRound(std::max(0, area.x) * scale),
                             wxRound(std::max(0, area.y) * scale)),
            out_, name);
      };
      frame->notebook()->SetSelection(MainFrame::kSetsTab);
      BackupSetListCtrl* list = frame->backup_sets_page()->set_list();
      wxRect box;
      list->GetItemRect(0, box, wxLIST_RECT_ICON);
      testing::HoverAt(list, wxPoint(box.x + 4, box.y + box.height / 2), 1000);
      ok = shoot("conf_set_note") && ok;
      frame->notebook()->SetSelection(MainFrame::kFileSystemTab);
      FolderTreeCtrl* tree = frame->file_system_page()->tree();
      const wxTreeItemId documents = tree->FindItem(home + "\\Documents");
      if (documents.IsOk()) {
        testing::HoverAt(tree, testing::TreeImageStartAt(tree, documents) + wxPoint(2, 0), 1000);
        ok = shoot("conf_folder_note") && ok;
      }
      wxUIActionSimulator().MouseMove(0, 0);
    }
    // Documents\Letters unticked in the File System tab, as a click on its box does: the set's
    // Files and Size leave its file out, and the set's editor shows the folder unticked.
    {
      frame->notebook()->SetSelection(MainFrame::kFileSystemTab);
      FolderTreeCtrl* tree = frame->file_system_page()->tree();
      const std::string letters = home + "\\Documents\\Letters";
      if (const wxTreeItemId documents = tree->FindItem(home + "\\Documents"); documents.IsOk()) tree->Expand(documents);
      WaitFor([&] { return !tree->IsListing() && tree->FindItem(letters).IsOk(); }, 10000);
      if (tree->FindItem(letters).IsOk()) tree->ToggleCheckBox(tree->FindItem(letters));
      frame->notebook()->SetSelection(MainFrame::kSetsTab);
      BackupSetListCtrl* list = frame->backup_sets_page()->set_list();
      WaitFor([&] { return frame->sync().IsIdle() && list->RowText(0, kSetFiles) == "2"; }, 10000);
      Settle(300);
      ok = Capture(frame, "conf_unticked_set_list") && ok;
      // The editor's folders opened down to the unticked one while it is up.
      wxTimer open;
      open.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* w : wxTopLevelWindows) {
          auto* editor = dynamic_cast<BackupSetEditor*>(w);
          if (!editor) continue;
          FolderTreeCtrl* folders = editor->folders()->tree();
          if (folders->IsListing()) return;
          for (const std::string& path : {home, home + "\\Documents"}) {
            const wxTreeItemId item = folders->FindItem(path);
            if (item.IsOk() && !folders->IsExpanded(item)) {
              folders->Expand(item);
              return;
            }
          }
          open.Stop();
        }
      });
      open.Start(100);
      ok = CaptureModal([&] { list->EditRow(0); }, WxTr("Zarn Backup Set Editor"), "conf_unticked_set_editor") && ok;
      open.Stop();
    }
    ok = CaptureModal([&] {
      wxMessageDialog(frame, WxTr("Would you like to save your changes?"), WxTr("Save Changes?"),
                      wxYES_NO | wxCANCEL | wxICON_QUESTION).ShowModal();
    }, WxTr("Save Changes?"), "conf_question_save_changes") && ok;
    ok = CaptureModal([&] {
      wxMessageDialog(frame,
                      WxTr("You are trying to close the Zarn Configuration application, but you are over "
                           "quota.\n\nClick OK to discard your changes and use your previously saved "
                           "configuration."),
                      WxTr("Over Quota"), wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_WARNING).ShowModal();
    }, WxTr("Over Quota"), "conf_question_over_quota") && ok;
    // The set editor with a rule of every kind, joined with "And" and "Or".
    {
      BackupSet set("Reports", {Rule::FileType(true, {"odt", "ods"}, 0), Rule::Size(false, OP_GREATER, 10 << 20, 0),
                                Rule::Date(true, RULE_MODIFIED, OP_AFTER, 1767225600000, 1),
                                Rule::DateBetween(true, RULE_CREATED, 1735689600000, 1767225600000, 1),
                                Rule::Name(false, RULE_FILE_NAME, OP_STARTS_WITH, {"draft"}, 2),
                                Rule::Name(false, RULE_FOLDER_NAME, OP_IS, {"Old"}, 2)},
                    FolderTree::FromList({{home + "\\Documents", FOLDER_INCLUDED}}, false), true, true);
      ok = CaptureModal([&] { BackupSetEditor(frame, set, {"Documents", "Pictures"}).ShowModal(); },
                        WxTr("Zarn Backup Set Editor"), "conf_set_editor") && ok;
    }
    // A new set as "Add Backup Set" opens it, then with the rule that "Add a rule" made.
    {
      BackupSet fresh("Untitled Backup Set", {}, FolderTree::FromList({}, false), true, true);
      auto* editor = new BackupSetEditor(frame, fresh, {"Documents", "Pictures"});
      editor->Show();
      ok = Capture(editor, "conf_set_editor_new") && ok;
      if (wxWindow* add = editor->add_rule_panel()) testing::ClickOn(add->GetChildren().front());
      ok = Capture(editor, "conf_set_editor_new_rule") && ok;
      editor->Destroy();
    }
    frame->Destroy();
    Settle(200);
    return ok;
  }

  std::string out_;
  int status_ = 1;
};

}  // namespace
}  // namespace zarn

wxIMPLEMENT_APP(zarn::ShotsApp);
