#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <wx/datectrl.h>
#include <wx/listctrl.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/backup_sets_page.h"
#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/rule_row.h"
#include "brivane_configuration/set_editor_dialog.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "brivane_configuration/model/selection_sync.h"
#include "config_fixture.h"
#include "core/configuration_store.h"
#include "core/sql_database.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"

namespace zarn::testing {
namespace {

class BackupSetsPageTest : public ConfigProgramTest {
 protected:
  void SetUp() override {
    ConfigProgramTest::SetUp();
    ConfigurationStore::CreateSchema(true);
    SqlDatabase db;
    db.Open(ConfigurationStore::FilePath());
    db.Begin();
    for (const char* name : {"beta", "alpha", "gamma"}) {
      SqlStatement set = db.Prepare("INSERT INTO sets(name,user,selected) VALUES(?,1,0)");
      set.Bind(1, name);
      set.Execute();
    }
    db.Commit();
    auto store = std::make_unique<ConfigurationStore>();
    auto sync = std::make_unique<SelectionSync>(
        *store, [](std::function<void()> call) { wxTheApp->CallAfter(std::move(call)); });
    frame_ = new MainFrame(std::move(store), std::move(sync));
    frame_->Show();
    FlushEvents();
    page_ = frame_->backup_sets_page();
    list_ = page_->set_list();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (long row = 0; row < list_->GetItemCount(); ++row) names.push_back(list_->RowText(row, 0));
    return names;
  }
  void Key(int code) {
    wxKeyEvent key(wxEVT_CHAR);
    key.m_keyCode = code;
    key.SetEventObject(list_);
    list_->ProcessWindowEvent(key);
    FlushEvents();
  }
  MainFrame* frame_ = nullptr;
  BackupSetsPage* page_ = nullptr;
  BackupSetListCtrl* list_ = nullptr;
};

TEST_F(BackupSetsPageTest, DeleteAndBackspaceRemoveTheChosenSetAsAChange) {
  ASSERT_EQ(Names(), (std::vector<std::string>{"beta", "alpha", "gamma"}));
  list_->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  std::string title;
  wxTEST_DIALOG(Key(WXK_DELETE), ExpectDialog<wxMessageDialog>(wxID_YES, &title));
  EXPECT_EQ(title, "Confirm Delete");
  EXPECT_EQ(Names(), (std::vector<std::string>{"beta", "gamma"}));
  EXPECT_EQ(page_->change_count(), 1);
  // Refused: nothing changes.
  list_->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  wxTEST_DIALOG(Key(WXK_BACK), ExpectDialog<wxMessageDialog>(wxID_NO));
  EXPECT_EQ(page_->change_count(), 1);
  wxTEST_DIALOG(Key(WXK_BACK), ExpectDialog<wxMessageDialog>(wxID_YES));
  EXPECT_EQ(Names(), (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(page_->change_count(), 2);
}

TEST_F(BackupSetsPageTest, SortingByAColumnReordersTheSetsAsAChange) {
  wxListEvent click(wxEVT_LIST_COL_CLICK, list_->GetId());
  click.m_col = 0;
  click.SetEventObject(list_);
  list_->ProcessWindowEvent(click);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  list_->ProcessWindowEvent(click);
  EXPECT_EQ(Names(), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  EXPECT_EQ(page_->change_count(), 2);
}

// A row's note never lies where the next click goes: after a hover of a second, a click straight
// on the next row's box switches that set on and selects its row; the note then tells of that row.
TEST_F(BackupSetsPageTest, ARowsNoteNeverTakesTheNextRowsClick) {
  const SeenNote note = HoverOnBox(list_, 0);
  EXPECT_EQ(note.text.rfind("beta\n", 0), 0u) << note.text;
  EXPECT_FALSE(note.rect.Intersects(list_->GetScreenRect()));
  EXPECT_FALSE(note.rect.Intersects(page_->file_list()->GetScreenRect()));
  // A toolkit tooltip would open below the pointer, over the next rows.
  EXPECT_EQ(list_->GetToolTip(), nullptr);
  ClickListRow(list_, 1, wxLIST_RECT_ICON, 4);
  ASSERT_TRUE(WaitFor([&] { return list_->RowSelected(1); }, 5000));
  EXPECT_FALSE(list_->RowSelected(0));
  EXPECT_EQ(list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 1);
  EXPECT_TRUE(WaitFor([&] { return NoteOf(list_->tip()).text.rfind("alpha\n", 0) == 0; }, 5000))
      << NoteOf(list_->tip()).text;
}

// Opening the editor on a date rule and saving keeps the stored dates, not today's.
TEST_F(BackupSetsPageTest, TheSetEditorKeepsADateRulesStoredDates) {
  // Days as a picker holds them: midnight where the test runs.
  const int64_t start = wxDateTime(1, wxDateTime::Jan, 2025).GetValue().GetValue();
  const int64_t end = wxDateTime(1, wxDateTime::Jan, 2026).GetValue().GetValue();
  BackupSet set("Reports", {Rule::DateBetween(true, RULE_CREATED, start, end, 0)},
                FolderTree::FromList({}, false), true, true);
  auto* editor = new BackupSetEditor(frame_, set, {});
  FlushEvents();
  std::vector<int64_t> shown;
  for (wxWindow* child : editor->row(0)->GetChildren()) {
    if (auto* picker = dynamic_cast<wxDatePickerCtrl*>(child))
      shown.push_back(picker->GetValue().GetValue().GetValue());
  }
  EXPECT_EQ(shown, (std::vector<int64_t>{start, end}));
  EXPECT_TRUE(editor->Save());
  ASSERT_EQ(set.rules().size(), 1u);
  EXPECT_EQ(set.rules()[0].start_date, start);
  EXPECT_EQ(set.rules()[0].end_date, end);
  editor->Destroy();
}

// The rule buttons as a user clicks them: "+" copies its row below it, "-" removes its row, and
// "Add a rule" comes back when none is left.
TEST_F(BackupSetsPageTest, TheSetEditorsRuleButtonsAddAndRemoveRows) {
  BackupSet set("Reports", {Rule::FileType(true, {"odt"}, 0)}, FolderTree::FromList({}, false), true, true);
  auto* editor = new BackupSetEditor(frame_, set, {});
  editor->Show();
  FlushEvents();
  ASSERT_EQ(editor->row_count(), 1u);
  ClickOn(editor->row(0)->add_button());
  ASSERT_EQ(editor->row_count(), 2u);
  EXPECT_EQ(Utf8(editor->row(1)->value_text()->GetValue()), "odt");
  Choose(editor->row(1)->join(), 1);  // "Or"
  editor->row(1)->value_text()->SetValue("ods");
  ClickOn(editor->row(0)->remove_button());
  ASSERT_EQ(editor->row_count(), 1u);
  EXPECT_FALSE(editor->row(0)->ShowsOr());  // the first row joins nothing
  ClickOn(editor->row(0)->remove_button());
  EXPECT_EQ(editor->row_count(), 0u);
  ASSERT_TRUE(WaitFor([&] { return editor->add_rule_panel() && editor->add_rule_panel()->IsShownOnScreen(); }, 5000));
  ClickOn(editor->add_rule_panel()->GetChildren().front());
  ASSERT_EQ(editor->row_count(), 1u);
  editor->row(0)->value_text()->SetValue("txt");
  EXPECT_TRUE(editor->Save());
  ASSERT_EQ(set.rules().size(), 1u);
  EXPECT_EQ(set.rules()[0].names, std::vector<std::string>{"txt"});
  editor->Destroy();
}

// "Add a rule" on a new set, after the user opened folders in its tree: the rule takes the place
// the button had and nothing moves, the window keeps its size.
TEST_F(BackupSetsPageTest, TheFirstRuleTakesTheAddButtonsPlaceAndTheEditorKeepsItsSize) {
  BackupSet set("Untitled Backup Set", {}, FolderTree::FromList({}, false), true, true);
  auto* editor = new BackupSetEditor(frame_, set, {});
  editor->Show();
  auto* tree = dynamic_cast<FolderTreeCtrl*>(editor->FindWindow(FileSystemPanel::kTreeId));
  ASSERT_TRUE(tree);
  // The root's children, then the system disk's folders, listed below them.
  ASSERT_TRUE(WaitFor([&] { return !tree->IsListing() && tree->GetChildrenCount(tree->GetRootItem(), false) > 0; }, 10000));
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(tree->GetRootItem(), cookie); child.IsOk();
       child = tree->GetNextChild(tree->GetRootItem(), cookie))
    tree->Expand(child);
  ASSERT_TRUE(WaitFor([&] { return !tree->IsListing(); }, 10000));
  ASSERT_GT(tree->GetCount(), 12u);
  FlushEvents();
  const wxSize size = editor->GetSize();
  wxWindow* add = editor->add_rule_panel()->GetChildren().front();
  const wxPoint place = add->GetScreenPosition();
  ClickOn(add);
  ASSERT_EQ(editor->row_count(), 1u);
  FlushEvents();
  EXPECT_EQ(editor->GetSize(), size);
  EXPECT_EQ(editor->row(0)->GetScreenPosition().y, place.y);
  editor->Destroy();
}

// At its own size the set editor shows every column of its file list.
TEST_F(BackupSetsPageTest, TheSetEditorShowsItsFileListsColumnsWhole) {
  BackupSet set("Reports", {}, FolderTree::FromList({}, false), true, true);
  auto* editor = new BackupSetEditor(frame_, set, {});
  editor->Show();
  auto* files = dynamic_cast<SetFileListCtrl*>(editor->FindWindow(FileSystemPanel::kFileListId));
  ASSERT_TRUE(files);
  int columns = 0;
  for (int c = 0; c < files->GetColumnCount(); ++c) columns += files->GetColumnWidth(c);
  EXPECT_TRUE(WaitFor([&] { return files->GetClientSize().x >= columns; }, 5000))
      << files->GetClientSize().x << " < " << columns;
  editor->Destroy();
}

}  // namespace
}  // namespace zarn::testing
