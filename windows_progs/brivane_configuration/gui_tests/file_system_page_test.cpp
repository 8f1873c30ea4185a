#include "selection_gui_fixture.h"

#include <algorithm>
#include <filesystem>

#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>

#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "gui/row_tip.h"
#include "gui/wx_support.h"

namespace zarn {
namespace {

using testing::ExpectDialog;

constexpr int kWait = 60000;

class FileSystemPageTest : public testing::SelectionGuiTest {
 protected:
  void SetUp() override {
    MakeFile("top/docs/a.txt", 10);
    MakeFile("top/docs/b.txt", 20);
    MakeFile("top/docs/old/c.txt", 40);
    std::filesystem::create_directories(data_.root().Under("top/music"));
    sync_ = MakeSync();
    ASSERT_TRUE(WaitIdle(*sync_));
    frame_ = new wxFrame(nullptr, wxID_ANY, "file system");
    page_ = new FileSystemPanel(frame_, wxID_ANY, sync_.get(), nullptr);
    frame_->Show();
    testing::FlushEvents();
  }
  void TearDown() override {
    frame_->Destroy();
    testing::FlushEvents();
    sync_.reset();
  }

  // Expands the tree down to a folder, one level at a time, as clicks on the buttons do.
  wxTreeItemId ExpandTo(const std::string& path) {
    FolderTreeCtrl* tree = page_->tree();
    wxTreeItemId item = tree->GetRootItem();
    std::string prefix;
    size_t from = 0;
    while (from <= path.size()) {
      size_t end = path.find('\\', from);
      if (end == std::string::npos) end = path.size();
      prefix = path.substr(0, end == 2 ? 3 : end);  // "C:" is the drive root "C:\"
      wxTreeItemId next = tree->FindItem(prefix);
      if (!next.IsOk()) {
        tree->Expand(item);
        EXPECT_TRUE(testing::WaitFor([&] { return !tree->IsListing() && tree->FindItem(prefix).IsOk(); }, kWait))
            << prefix;
        next = tree->FindItem(prefix);
      }
      if (!next.IsOk()) return next;
      item = next;
      from = end + 1;
    }
    return item;
  }

  std::unique_ptr<SelectionSync> sync_;
  wxFrame* frame_ = nullptr;
  FileSystemPanel* page_ = nullptr;
};

TEST_F(FileSystemPageTest, TogglingAFolderSelectsItShowsItAndCountsTheChange) {
  FolderTreeCtrl* tree = page_->tree();
  const wxTreeItemId docs = ExpandTo(Path("top/docs"));
  ASSERT_TRUE(docs.IsOk());
  EXPECT_EQ(tree->CheckOf(docs), CheckImage::kUnchecked);
  EXPECT_FALSE(tree->HasGreenCheck(docs));

  tree->ToggleCheckBox(docs);
  EXPECT_EQ(sync_->GetFolderState(Path("top/docs")), FOLDER_INCLUDED);
  EXPECT_EQ(tree->CheckOf(docs), CheckImage::kChecked);
  EXPECT_TRUE(tree->HasGreenCheck(docs));
  EXPECT_EQ(tree->CheckOf(tree->FindItem(Path("top"))), CheckImage::kPartial);
  EXPECT_EQ(page_->change_count(), 1);
  ASSERT_TRUE(WaitIdle(*sync_));
  int64_t files = 0, bytes = 0;
  sync_->GetTotals(&files, &bytes);
  EXPECT_EQ(files, 3);
  EXPECT_EQ(bytes, 70);

  tree->ToggleCheckBox(docs);
  EXPECT_EQ(sync_->GetFolderState(Path("top/docs")), FOLDER_EXCLUDED);
  EXPECT_EQ(tree->CheckOf(docs), CheckImage::kUnchecked);
  EXPECT_EQ(page_->change_count(), 2);
}

TEST_F(FileSystemPageTest, AClickOnTheCheckBoxTogglesTheFolderAndOneOnItsNameDoesNot) {
  FolderTreeCtrl* tree = page_->tree();
  const wxTreeItemId docs = ExpandTo(Path("top/docs"));
  ASSERT_TRUE(docs.IsOk());
  tree->EnsureVisible(docs);
  testing::FlushEvents();
  wxRect row, name;
  ASSERT_TRUE(tree->GetBoundingRect(docs, row));
  ASSERT_TRUE(tree->GetBoundingRect(docs, name, true));
  wxUIActionSimulator mouse;
  auto click = [&](const wxPoint& at) {
    mouse.MouseMove(tree->ClientToScreen(at));
    testing::FlushEvents();
    mouse.MouseClick();
    testing::FlushEvents();
  };

  // The check box is the left half of the picture, which ends just before the name.
  const int side = tree->GetImageList()->GetSize().y;
  click(wxPoint(name.x - 2 * side, row.y + row.height / 2));
  EXPECT_TRUE(testing::WaitFor([&] { return page_->change_count() == 1; }, kWait));
  EXPECT_EQ(sync_->GetFolderState(Path("top/docs")), FOLDER_INCLUDED);
  EXPECT_EQ(tree->CheckOf(docs), CheckImage::kChecked);

  click(wxPoint(name.x + name.width / 2, name.y + name.height / 2));
  EXPECT_EQ(tree->GetSelection(), docs);
  EXPECT_EQ(page_->change_count(), 1);
  EXPECT_EQ(sync_->GetFolderState(Path("top/docs")), FOLDER_INCLUDED);
}

// What the folder's note says and where it lies, after the pointer rested on the folder's box for
// a second, as a user's does before the next click.
std::pair<std::string, wxRect> HoverOnFolderBox(FolderTreeCtrl* tree, const wxTreeItemId& item) {
  testing::HoverAt(tree, testing::TreeImageStartAt(tree, item) + wxPoint(2, 0), 1000);
  const RowNoteLine* line = tree->tip().line();
  if (!line || !line->IsShownOnScreen() || tree->tip().text().empty()) return {tree->tip().text(), wxRect()};
  return {tree->tip().text(), line->GetScreenRect()};
}

// A folder's note never lies where the next click goes, in the tree or in the file list beside
// it: after a hover of a second on a folder's box, a click straight on the next folder's box
// toggles that folder, and one straight on a file's box in the list beside toggles that file.
TEST_F(FileSystemPageTest, AFoldersNoteNeverTakesTheNextClick) {
  FolderTreeCtrl* tree = page_->tree();
  const wxTreeItemId docs = ExpandTo(Path("top/docs"));
  const wxTreeItemId music = tree->FindItem(Path("top/music"));
  ASSERT_TRUE(docs.IsOk() && music.IsOk());
  ASSERT_EQ(tree->GetNextSibling(docs), music);
  const FolderState docs_state = sync_->GetFolderState(Path("top/docs"));
  auto [note, where] = HoverOnFolderBox(tree, docs);
  EXPECT_EQ(note.rfind("docs\n", 0), 0u) << note;
  EXPECT_FALSE(where.IsEmpty());
  EXPECT_FALSE(where.Intersects(tree->GetScreenRect()));
  EXPECT_FALSE(where.Intersects(page_->file_list()->GetScreenRect()));
  EXPECT_EQ(tree->GetToolTip(), nullptr);
  testing::ClickAt(tree, testing::TreeImageStartAt(tree, music) + wxPoint(2, 0));
  EXPECT_TRUE(testing::WaitFor([&] { return sync_->GetFolderState(Path("top/music")) == FOLDER_INCLUDED; }, kWait));
  EXPECT_EQ(sync_->GetFolderState(Path("top/docs")), docs_state);
  // The note now tells of the folder just ticked.
  EXPECT_TRUE(testing::WaitFor([&] { return tree->tip().text().find("ALL of the items") != std::string::npos; }, kWait))
      << tree->tip().text();

  page_->tree()->SelectItem(docs);
  SetFileListCtrl* files = page_->file_list();
  ASSERT_TRUE(testing::WaitFor([&] { return page_->listed_folder() == Path("top/docs") && files->GetItemCount() == 2; }, kWait));
  for (long row = 0; row < 2; ++row) {
    const std::string file = files->row(row).path();
    const FolderState before = sync_->GetFolderState(file);
    HoverOnFolderBox(tree, music);
    const int changes = page_->change_count();
    testing::ClickListRow(files, row, wxLIST_RECT_ICON, 3);
    EXPECT_TRUE(testing::WaitFor([&] { return page_->change_count() == changes + 1; }, kWait)) << file;
    EXPECT_NE(sync_->GetFolderState(file), before) << file;
  }
}

// A click on a file's check box in the list of the folder's files, where the user clicks it,
// selects that file; a click on its name does not.
TEST_F(FileSystemPageTest, AClickOnAFilesCheckBoxSelectsTheFile) {
  const wxTreeItemId docs = ExpandTo(Path("top/docs"));
  ASSERT_TRUE(docs.IsOk());
  page_->tree()->SelectItem(docs);
  ASSERT_TRUE(testing::WaitFor([&] { return page_->listed_folder() == Path("top/docs"); }, kWait));
  SetFileListCtrl* files = page_->file_list();
  ASSERT_EQ(files->GetItemCount(), 2);
  const std::string file = files->row(0).path();
  wxRect icon, name;
  ASSERT_TRUE(files->GetItemRect(0, icon, wxLIST_RECT_ICON));
  ASSERT_TRUE(files->GetItemRect(0, name, wxLIST_RECT_LABEL));
  testing::ClickAt(files, wxPoint(name.x + name.width / 2, name.y + name.height / 2));
  EXPECT_EQ(page_->change_count(), 0);
  testing::ClickAt(files, wxPoint(icon.x + 3, icon.y + icon.height / 2));
  EXPECT_TRUE(testing::WaitFor([&] { return page_->change_count() == 1; }, kWait));
  EXPECT_EQ(sync_->GetFolderState(file), FOLDER_INCLUDED);
}

// The expander and a double-click on the name open a folder (top/docs, which holds a folder)
// and leave every check box as it was, in both trees.
TEST_F(FileSystemPageTest, TheExpanderAndADoubleClickOnTheNameOpenAFolderWithoutTouchingItsCheckBox) {
  FolderTree folders;
  wxFrame* editor_frame = nullptr;
  const std::string docs_path = Path("top/docs");
  for (const bool in_editor : {false, true}) {
    SCOPED_TRACE(in_editor ? "set editor" : "File System tab");
    FileSystemPanel* page = page_;
    if (in_editor) {
      frame_->Hide();  // the editor's window alone on the screen
      editor_frame = new wxFrame(nullptr, wxID_ANY, "set editor");
      page = new FileSystemPanel(editor_frame, wxID_ANY, nullptr, &folders);
      editor_frame->Show();
    }
    auto state = [&] { return in_editor ? folders.GetState(docs_path) : sync_->GetFolderState(docs_path); };
    FolderTreeCtrl* tree = page->tree();
    const wxTreeItemId top = tree->FindItem(Path("top"));
    ASSERT_TRUE(top.IsOk());
    tree->Expand(top);
    ASSERT_TRUE(testing::WaitFor([&] { return !tree->IsListing() && tree->FindItem(docs_path).IsOk(); }, kWait));
    const wxTreeItemId docs = tree->FindItem(docs_path);
    tree->EnsureVisible(docs);
    testing::FlushEvents();
    const FolderState before = state();
    const CheckImage shown = tree->CheckOf(docs);
    auto unchanged = [&] {
      EXPECT_EQ(state(), before);
      EXPECT_EQ(tree->CheckOf(docs), shown);
      EXPECT_EQ(page->change_count(), 0);
    };

    const wxPoint expander = testing::TreeExpanderAt(tree, docs);
    ASSERT_NE(expander, wxDefaultPosition);
    testing::ClickAt(tree, expander);
    EXPECT_TRUE(testing::WaitFor([&] { return tree->IsExpanded(docs) && tree->FindItem(Path("top/docs/old")).IsOk(); }, kWait));
    unchanged();
    tree->Collapse(docs);

    wxRect name;
    ASSERT_TRUE(tree->GetBoundingRect(docs, name, true));
    testing::DoubleClickAt(tree, wxPoint(name.x + name.width / 2, name.y + name.height / 2));
    EXPECT_TRUE(testing::WaitFor([&] { return tree->IsExpanded(docs) && tree->FindItem(Path("top/docs/old")).IsOk(); }, kWait));
    unchanged();
  }
  if (editor_frame) editor_frame->Destroy();
}

TEST_F(FileSystemPageTest, ALargeFolderShowsEveryFolderInNameOrderWithButtonsOnlyWhereFoldersAre) {
  // More folders than go into the tree at once; one holds a folder, one only a file, one only a
  // folder whose name a Windows-form path cannot hold, one is hidden, and a link to a folder is
  // no folder of the tree.
  namespace fs = std::filesystem;
  const fs::path many = data_.root().Under("top/many");
  for (int i = 0; i < 250; ++i) fs::create_directories(many / ("f" + std::to_string(1000 + i)));
  fs::create_directories(many / "Deep" / "inner");
  fs::create_directories(many / ".hidden");
  MakeFile("top/many/files/only.txt", 1);
  fs::create_directories(many / "odd" / "pi|pe");
  fs::create_directory_symlink(many / "Deep", many / "link");
  FolderTreeCtrl* tree = page_->tree();
  const wxTreeItemId item = ExpandTo(Path("top/many"));
  ASSERT_TRUE(item.IsOk());
  tree->Expand(item);
  ASSERT_TRUE(testing::WaitFor([&] { return !tree->IsListing() && tree->IsExpanded(item); }, kWait));

  std::vector<std::string> names;
  std::vector<std::string> with_button;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
    names.push_back(Utf8(tree->GetItemText(child)));
    if (tree->ItemHasChildren(child)) with_button.push_back(names.back());
  }
  ASSERT_EQ(names.size(), 254u);
  EXPECT_EQ(names[0], ".hidden");
  EXPECT_EQ(names[1], "Deep");
  EXPECT_EQ(names[2], "f1000");
  EXPECT_EQ(names[251], "f1249");
  EXPECT_EQ(names[252], "files");
  EXPECT_EQ(names[253], "odd");
  EXPECT_EQ(with_button, (std::vector<std::string>{"Deep", "odd"}));

  // Collapsing drops the rows; expanding again lists the folder anew.
  tree->Collapse(item);
  fs::create_directories(many / "f1000" / "now");
  tree->Expand(item);
  ASSERT_TRUE(testing::WaitFor([&] { return !tree->IsListing() && tree->IsExpanded(item); }, kWait));
  EXPECT_EQ(tree->GetChildrenCount(item, false), 254u);
  EXPECT_TRUE(tree->ItemHasChildren(tree->FindItem(Path("top/many/f1000"))));
}

// Names a Windows-form path cannot hold, and bytes that are not UTF-8, show as a file manager
// shows them; the root file system by the name file managers give it.
TEST_F(FileSystemPageTest, NamesAndPathsShowAsAUserReadsThem) {
  const std::string odd = "caf\xe9 co:lon";
  MakeFile("top/" + odd + "/n\tote\xff.txt", 5);
  const std::string shown = "caf\xEF\xBF\xBD co:lon";  // U+FFFD for the Latin-1 byte
  FolderTreeCtrl* tree = page_->tree();
  EXPECT_EQ(Utf8(tree->GetItemText(tree->FindItem("C:\\"))), "File System");
  const wxTreeItemId folder = ExpandTo(Path("top/" + odd));
  ASSERT_TRUE(folder.IsOk());
  EXPECT_EQ(Utf8(tree->GetItemText(folder)), shown);

  tree->SelectItem(folder);
  ASSERT_TRUE(testing::WaitFor([&] { return page_->listed_folder() == Path("top/" + odd); }, kWait));
  SetFileListCtrl* files = page_->file_list();
  ASSERT_EQ(files->GetItemCount(), 1);
  EXPECT_EQ(Utf8(files->GetItemText(0, kFileName)), "n\tote\xEF\xBF\xBD.txt");
  EXPECT_EQ(Utf8(files->GetItemText(0, kFileFolder)), data_.root().Under("top/" + shown) + "/");
}

TEST_F(FileSystemPageTest, SelectingAFolderListsItsFilesWithTheirWholeFolderAndReExpandingShowsNewFolders) {
  FolderTreeCtrl* tree = page_->tree();
  const wxTreeItemId docs = ExpandTo(Path("top/docs"));
  ASSERT_TRUE(docs.IsOk());
  tree->SelectItem(docs);
  ASSERT_TRUE(testing::WaitFor([&] { return page_->listed_folder() == Path("top/docs"); }, kWait));
  SetFileListCtrl* files = page_->file_list();
  EXPECT_EQ(files->GetItemCount(), 2);
  const int folder_width = files->GetTextExtent(files->GetItemText(0, kFileFolder)).x;
  EXPECT_GT(folder_width, files->FromDIP(100));
  EXPECT_GE(files->GetColumnWidth(kFileFolder), folder_width);

  const wxTreeItemId top = tree->FindItem(Path("top"));
  tree->Collapse(top);
  EXPECT_FALSE(tree->FindItem(Path("top/docs")).IsOk());
  std::filesystem::create_directories(data_.root().Under("top/new"));
  EXPECT_TRUE(ExpandTo(Path("top/new")).IsOk());
  EXPECT_TRUE(tree->FindItem(Path("top/music")).IsOk());
}

TEST_F(FileSystemPageTest, MyComputerAsksAsAFolderDoesAndNeverIncludesTheSystemDiskUnasked) {
  FolderTreeCtrl* tree = page_->tree();
  const wxTreeItemId top = tree->FindItem(Path("top"));
  ASSERT_TRUE(top.IsOk());
  ASSERT_EQ(tree->GetItemParent(top), tree->GetRootItem());
  std::string title;
  wxTEST_DIALOG(tree->ToggleCheckBox(tree->GetRootItem()), ExpectDialog<wxMessageDialog>(wxID_NO, &title));
  EXPECT_EQ(title, "Backup System Disk");
  EXPECT_EQ(sync_->GetFolderState("C:\\") % 2, 0);  // not selected itself
  EXPECT_EQ(sync_->GetFolderState(Path("top")), FOLDER_INCLUDED);
  EXPECT_EQ(tree->CheckOf(tree->GetRootItem()), CheckImage::kPartial);
  EXPECT_EQ(page_->change_count(), 1);

  tree->ToggleCheckBox(top);
  EXPECT_EQ(sync_->GetFolderState(Path("top")), FOLDER_EXCLUDED);
  EXPECT_EQ(tree->CheckOf(tree->GetRootItem()), CheckImage::kUnchecked);
}

TEST_F(FileSystemPageTest, InTheSetEditorItChangesTheSetsOwnTreeAndShowsNoGreenCheck) {
  FolderTree folders;
  auto* editor = new FileSystemPanel(frame_, wxID_ANY, nullptr, &folders);
  FolderTreeCtrl* tree = editor->tree();
  const wxTreeItemId top = tree->FindItem(Path("top"));
  ASSERT_TRUE(top.IsOk());
  tree->Expand(top);
  ASSERT_TRUE(testing::WaitFor([&] { return tree->FindItem(Path("top/docs")).IsOk(); }, kWait));
  const wxTreeItemId docs = tree->FindItem(Path("top/docs"));
  tree->ToggleCheckBox(docs);
  EXPECT_EQ(folders.GetState(Path("top/docs")), FOLDER_INCLUDED);
  EXPECT_EQ(tree->CheckOf(docs), CheckImage::kChecked);
  EXPECT_FALSE(tree->HasGreenCheck(docs));
  EXPECT_EQ(editor->change_count(), 1);
  // The main window's selection is not touched.
  EXPECT_NE(sync_->GetFolderState(Path("top/docs")), FOLDER_INCLUDED);
}

}  // namespace
}  // namespace zarn
