/*
 * Keeps a lazily filled tree of folders whose row pictures combine a check box, a folder icon and
 * an optional green mark. Each node's ItemData holds its FolderChild and the check it shows.
 * States are read from the synchroniser or the FolderTree through StateOf and StatesOf, and
 * written through SetState. Expanding a node starts a worker listing, and ShowChildren adds its
 * first rows at once and queues the rest for OnIdle. A second worker may later take buttons off
 * leaf folders, and toggles go through ToggleCheckBox, which recomputes every picture and raises
 * EVT_SHELL_TREE_CHANGE.
 */
#include "brivane_configuration/folder_tree_ctrl.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <wx/msgdlg.h>
#include <wx/settings.h>

#include "brivane_configuration/config_images.h"
#include "brivane_configuration/list_keys.h"
#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/model/shell_item.h"
#include "core/black_list.h"
#include "core/parameters.h"
#include "core/volume_map.h"
#include "gui/wx_support.h"
#include "platform/windows_path.h"

namespace zarn {

wxDEFINE_EVENT(EVT_SHELL_TREE_CHANGE, wxCommandEvent);

// Static, so one KeyMemory serves every tree for TakeListKey.
KeyMemory FolderTreeCtrl::key_memory_;

namespace {
// The generic tree draws a row's picture this many pixels left of its label.
constexpr int kPictureToLabel = 4;
}  // namespace

// A node's folder, and what its picture shows now.
class FolderTreeCtrl::ItemData : public wxTreeItemData {
 public:
  // check and green mirror what the node's normal picture shows, so CheckOf and HasGreenCheck can
  // read them without decoding an image index.
  ItemData(const FolderChild& folder, CheckImage shown_check, bool shown_green)
      : check(shown_check), green(shown_green), child_(folder) {}
  const FolderChild& child() const { return child_; }
  int Picture(bool open) const {
    // The picture index comes from RowImageIndex, combining the check, the green mark and the
    // closed or open icon.
    return RowImageIndex(check, RowIcon{static_cast<int>(open ? child_.open_icon : child_.icon), green});
  }

  CheckImage check;
  bool green;

 private:
  FolderChild child_;
};

FolderTreeCtrl::FolderTreeCtrl(wxWindow* parent, wxWindowID id, SelectionSync* sync,
                               FolderTree* folders)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_SINGLE, wxDefaultValidator, "treeCtrl"),
      sync_(sync),
      folders_(folders) {
  // The check box is drawn in the item picture, as in the program's lists: a state image costs
  // the generic tree a measurement of the row each time it is set.
  SetImageList(GetCheckedRowImageList());
  // Called after the image list is set; tooltips are on only with a synchroniser.
  RefreshTooltipFlag();

  const ShellItem computer{std::string(platform::kMyComputerName)};
  FolderChild root;
  root.name = computer.GetDisplayName();
  root.icon = root.open_icon = platform::ShellIcon::kComputer;
  root.has_subfolders = true;
  // My Computer starts unchecked, without a green mark and with no path; UpdateRoot computes its
  // real check from its children once they are listed.
  auto* data = new ItemData(root, CheckImage::kUnchecked, false);
  const int picture = data->Picture(false);
  const wxTreeItemId item = AddRoot(Wx(root.name), picture, -1, data);
  SetItemHasChildren(item, true);

  Bind(wxEVT_LEFT_DOWN, &FolderTreeCtrl::OnLeftDown, this);
  Bind(wxEVT_TREE_ITEM_EXPANDING, &FolderTreeCtrl::OnExpanding, this);
  Bind(wxEVT_TREE_ITEM_COLLAPSED, &FolderTreeCtrl::OnCollapsed, this);
  Bind(wxEVT_MOTION, &FolderTreeCtrl::OnMotion, this);
  Bind(wxEVT_CHAR, &FolderTreeCtrl::OnChar, this);
  Bind(wxEVT_IDLE, &FolderTreeCtrl::OnIdle, this);
  // Comes after the Bind calls so that OnExpanding handles this expansion and fills in My
  // Computer's children.
  Expand(item);
}

FolderTreeCtrl::~FolderTreeCtrl() { tasks_.StopAll(); }

void FolderTreeCtrl::RefreshTooltipFlag() {
  tooltips_ = sync_ && GetOptionTooltips();
  tip_.Enable(tooltips_);
}

std::string FolderTreeCtrl::PathOf(const wxTreeItemId& item) const {
  // An invalid id or a node without data gives the empty path, the same value My Computer has.
  auto* data = item.IsOk() ? static_cast<ItemData*>(GetItemData(item)) : nullptr;
  return data ? data->child().path : std::string();
}

// Depth-first search with an explicit stack over the nodes that exist now. Rows still queued in
// rows_to_add_, and children deleted on collapse, are not found. Paths are compared with
// platform::SamePath.
wxTreeItemId FolderTreeCtrl::FindItem(const std::string& path) const {
  std::vector<wxTreeItemId> pending{GetRootItem()};
  while (!pending.empty()) {
    const wxTreeItemId item = pending.back();
    pending.pop_back();
    if (!item.IsOk()) continue;
    if (platform::SamePath(PathOf(item), path)) return item;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = GetFirstChild(item, cookie); child.IsOk(); child = GetNextChild(item, cookie))
      pending.push_back(child);
  }
  return wxTreeItemId();
}

int32_t FolderTreeCtrl::StateOf(const std::string& path) const {
  // The empty path counts as excluded, and so does every path when neither source is set.
  if (path.empty()) return FOLDER_EXCLUDED;
  if (sync_) return sync_->GetFolderState(path);
  if (folders_) return folders_->GetState(path);
  return FOLDER_EXCLUDED;
}

// A synchroniser takes the whole vector in one call. Otherwise one FolderStateCursor serves the
// paths in order, and empty paths stay FOLDER_EXCLUDED.
std::vector<FolderState> FolderTreeCtrl::StatesOf(const std::vector<std::string>& paths) const {
  if (sync_) return sync_->GetFolderStates(paths);
  std::vector<FolderState> states(paths.size(), FOLDER_EXCLUDED);
  if (!folders_) return states;
  FolderStateCursor cursor(*folders_);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i].empty()) states[i] = cursor.GetState(paths[i]);
  }
  return states;
}

void FolderTreeCtrl::SetState(const std::string& path, FolderState state) {
  // The synchroniser offers only include and untick, so any state other than FOLDER_INCLUDED
  // unticks; the FolderTree takes the state as given.
  if (sync_) {
    if (state == FOLDER_INCLUDED)
      sync_->IncludeFolder(path);
    else
      sync_->UntickFolder(path);
  } else if (folders_) {
    folders_->SetState(path, state);
  }
}

// With a synchroniser, toggling is blocked while its pass runs; in the set editor it is allowed
// whenever a FolderTree is given.
bool FolderTreeCtrl::CanToggle() const { return (sync_ && !sync_->IsRunning()) || (!sync_ && folders_); }

CheckImage FolderTreeCtrl::CheckOf(const wxTreeItemId& item) const {
  auto* data = item.IsOk() ? static_cast<ItemData*>(GetItemData(item)) : nullptr;
  // The stored check counts only while the normal picture still equals what the data draws;
  // otherwise the node reads as kNone.
  return data && GetItemImage(item) == data->Picture(false) ? data->check : CheckImage::kNone;
}

bool FolderTreeCtrl::HasGreenCheck(const wxTreeItemId& item) const {
  auto* data = item.IsOk() ? static_cast<ItemData*>(GetItemData(item)) : nullptr;
  return data && data->green && GetItemImage(item) == data->Picture(false);
}

bool FolderTreeCtrl::IsDimmed(const wxTreeItemId& item) const {
  auto* data = static_cast<ItemData*>(GetItemData(item));
  // Gray-listed folders are dimmed, but never My Computer.
  return data && data->child().gray_listed && item != GetRootItem();
}

std::string FolderTreeCtrl::TooltipOf(const wxTreeItemId& item) const {
  if (!tooltips_ || !item.IsOk()) return std::string();
  // Text and state are read at call time, so the tooltip follows the latest toggle.
  return FolderTooltip(Utf8(GetItemText(item)), StateOf(PathOf(item)));
}

wxTreeItemId FolderTreeCtrl::AddChild(const wxTreeItemId& parent, const FolderChild& child) {
  // The picture goes in with the item: each later change of one measures the row again. The
  // open picture waits for the node's first expansion.
  const int32_t state = StateOf(child.path);
  // States outside 0 to 8 get no check box; !sync_ selects the set editor's style of check images.
  const CheckImage check = state >= 0 && state <= 8 ? FolderCheckImage(state, !sync_) : CheckImage::kNone;
  auto* data = new ItemData(child, check, sync_ && FolderOverlay(state));
  const int picture = data->Picture(false);
  const wxTreeItemId item = AppendItem(parent, Wx(child.name), picture, -1, data);
  // Matches IsDimmed: gray-listed labels take the system's gray text colour.
  if (child.gray_listed) SetItemTextColour(item, wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
  // A button appears only when the listing reports subfolders; CheckSubfolders may remove it
  // later.
  if (child.has_subfolders) SetItemHasChildren(item, true);
  return item;
}

void FolderTreeCtrl::ShowChildren(const wxTreeItemId& item, std::vector<FolderChild> children) {
  const std::string path = PathOf(item);
  // Rows still queued from an earlier listing of this node are dropped so old and new children do
  // not mix.
  ForgetRowsToAdd(path, false);
  Freeze();
  DeleteChildren(item);
  // With no children the button goes, so an empty folder shows no expander; the open picture is
  // set now, at the node's first expansion.
  SetItemHasChildren(item, !children.empty());
  if (!children.empty()) SetPictures(item, true);
  // The tree measures every new row when it lays itself out next: a screenful goes in now, the
  // rest a batch per idle time, so that no event waits for all of a large folder.
  RowsToAdd rows{path, std::move(children), 0};
  // Take a folder with 2,350 subfolders. 100 rows go in now, then 1,000 at each of the next two
  // idle events and the last 250 at the third. The entry is queued only if rows remain.
  AddRows(item, rows, kFirstRows);
  Thaw();
  if (rows.next < rows.children.size()) rows_to_add_.push_back(std::move(rows));
}

void FolderTreeCtrl::AddRows(const wxTreeItemId& item, RowsToAdd& rows, size_t count) {
  // end is clamped to the size. With next at 1,100 of 2,350 and count 1,000, end is 2,100. next
  // advances row by row, so a later call continues from there.
  const size_t end = std::min(rows.children.size(), rows.next + count);
  for (; rows.next < end; ++rows.next) AddChild(item, rows.children[rows.next]);
}

void FolderTreeCtrl::ForgetRowsToAdd(const std::string& path, bool below_too) {
  // The prefix ends in exactly one backslash, so with below_too "C:\Data" also drops "C:\Data\Sub"
  // but not "C:\Database".
  const std::string prefix = !path.empty() && path.back() == '\\' ? path : path + '\\';
  std::erase_if(rows_to_add_, [&](const RowsToAdd& rows) {
    return platform::SamePath(rows.path, path) ||
           (below_too && rows.path.size() > prefix.size() &&
            platform::SamePath(rows.path.substr(0, prefix.size()), prefix));
  });
}

// Serves the oldest queue entry, one batch per idle event. The node is looked up again by path
// each time, since it may have been deleted.
void FolderTreeCtrl::OnIdle(wxIdleEvent& event) {
  event.Skip();
  if (rows_to_add_.empty()) return;
  RowsToAdd& rows = rows_to_add_.front();
  const wxTreeItemId item = rows.path.empty() ? GetRootItem() : FindItem(rows.path);
  if (item.IsOk()) {
    Freeze();
    AddRows(item, rows, kRowsPerIdle);
    Thaw();
  }
  // An entry is removed when its node is gone or all its rows are in; RequestMore keeps idle
  // events coming while anything remains.
  if (!item.IsOk() || rows.next >= rows.children.size()) rows_to_add_.erase(rows_to_add_.begin());
  if (!rows_to_add_.empty()) event.RequestMore();
}

void FolderTreeCtrl::SetPictures(const wxTreeItemId& item, bool open_too) {
  const auto* data = static_cast<ItemData*>(GetItemData(item));
  // A selected row shows the picture of its state (no picture of its own for selection).
  SetImageIfChanged(item, data->Picture(false), wxTreeItemIcon_Normal);
  // The open picture exists from a node's first expansion on.
  if (!open_too && GetItemImage(item, wxTreeItemIcon_Expanded) < 0) return;
  SetImageIfChanged(item, data->Picture(true), wxTreeItemIcon_Expanded);
}

void FolderTreeCtrl::UpdateItem(const wxTreeItemId& item, int32_t state) {
  auto* data = static_cast<ItemData*>(GetItemData(item));
  // States outside 0 to 8 leave the node as it was.
  if (state < 0 || state > 8) return;
  data->check = FolderCheckImage(state, !sync_);
  // The green check marks folders selected themselves; the set editor shows none.
  data->green = sync_ && FolderOverlay(state);
  SetPictures(item, false);
}

void FolderTreeCtrl::SetImageIfChanged(const wxTreeItemId& item, int image, wxTreeItemIcon which) {
  if (GetItemImage(item, which) != image) SetItemImage(item, image, which);
}

void FolderTreeCtrl::UpdateRoot() {
  std::vector<int32_t> states;
  // Before My Computer is first listed, root_children_ is empty and the states list is empty.
  for (const std::string& path : root_children_) states.push_back(StateOf(path));
  const wxTreeItemId root = GetRootItem();
  auto* data = static_cast<ItemData*>(GetItemData(root));
  data->check = RootCheckImage(states);
  data->green = sync_ && RootOverlay(states);
  SetPictures(root, true);
}

void FolderTreeCtrl::ListChildrenFirst(const wxTreeItemId& item, std::vector<wxTreeItemId>& out) const {
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = GetFirstChild(item, cookie); child.IsOk(); child = GetNextChild(item, cookie)) {
    // Recursion depth equals the depth of the open tree.
    ListChildrenFirst(child, out);
    out.push_back(child);
  }
}

void FolderTreeCtrl::UpdateCheckImages() {
  const wxTreeItemId root = GetRootItem();
  if (!root.IsOk()) return;
  // Every node below My Computer, children before their parents; their states in one look-up
  // pass, so that a large open folder costs one walk of the states and not one per row.
  std::vector<wxTreeItemId> items;
  ListChildrenFirst(root, items);
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (const wxTreeItemId& item : items) paths.push_back(PathOf(item));
  const std::vector<FolderState> states = StatesOf(paths);
  // states is in the same order as items, so index i pairs each node with its state. Children are
  // updated before their parents, and My Computer last, from its own child paths.
  for (size_t i = 0; i < items.size(); ++i) UpdateItem(items[i], states[i]);
  UpdateRoot();
}

void FolderTreeCtrl::OnExpanding(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (item == GetRootItem()) {
    // My Computer's children come from the namespace and the mount table, not from a listing.
    const std::vector<FolderChild> children = ListMyComputerChildren();
    // root_children_ is replaced before UpdateRoot reads it; My Computer is listed synchronously
    // on each expansion.
    root_children_.clear();
    for (const FolderChild& child : children) root_children_.push_back(child.path);
    ShowChildren(item, children);
    UpdateRoot();
    return;
  }
  // The Expand in the listing callback comes back through here and passes, because the children
  // are already in.
  if (GetChildrenCount(item, false) > 0) return;  // listed: this is the expansion it asked for
  // Vetoed so the node opens only when its listing arrives; a second expansion meanwhile starts no
  // second worker.
  event.Veto();
  const std::string path = PathOf(item);
  if (path.empty()) return;
  if (std::find(listing_.begin(), listing_.end(), path) != listing_.end()) return;
  listing_.push_back(path);
  struct Listing {
    std::vector<FolderChild> children;
    std::vector<std::string> unsure;  // shown with a button until FoldersWithoutSubfolders tells
  };
  tasks_.Run<Listing>(
      [path] {
        Listing listing;
        listing.children = ListSubfolders(path, &listing.unsure);
        return listing;
      },
      [this, path](Listing listing) {
        auto waiting = std::find(listing_.begin(), listing_.end(), path);
        // OnCollapsed removes the path from listing_, so a result for a node collapsed meanwhile
        // is dropped; FindItem then covers a node that no longer exists.
        if (waiting == listing_.end()) return;  // collapsed meanwhile
        listing_.erase(waiting);
        const wxTreeItemId node = FindItem(path);
        if (!node.IsOk()) return;
        const bool any = !listing.children.empty();
        ShowChildren(node, std::move(listing.children));
        // Expanded only with children; for an empty listing, ShowChildren has already removed the
        // button.
        if (any) Expand(node);
        // The unsure paths are checked only after their rows are in the tree or queued, so
        // DropButtons finds them either way.
        if (!listing.unsure.empty()) CheckSubfolders(path, std::move(listing.unsure));
      });
}

void FolderTreeCtrl::CheckSubfolders(const std::string& parent, std::vector<std::string> folders) {
  // checking_ keeps IsListing true until the worker's result has been applied.
  ++checking_;
  tasks_.Run<std::vector<std::string>>(
      [folders = std::move(folders)] { return FoldersWithoutSubfolders(folders); },
      [this, parent](std::vector<std::string> leaves) {
        --checking_;
        DropButtons(parent, leaves);
      });
}

void FolderTreeCtrl::DropButtons(const std::string& parent, const std::vector<std::string>& leaves) {
  if (leaves.empty()) return;
  const std::unordered_set<std::string> without(leaves.begin(), leaves.end());
  // Queued rows of parent lose their flag first, so rows added later come without a button. Paths
  // match by exact string here.
  for (RowsToAdd& rows : rows_to_add_) {
    if (!platform::SamePath(rows.path, parent)) continue;
    for (size_t i = rows.next; i < rows.children.size(); ++i) {
      if (without.count(rows.children[i].path)) rows.children[i].has_subfolders = false;
    }
  }
  const wxTreeItemId node = FindItem(parent);
  if (!node.IsOk()) return;
  Freeze();
  wxTreeItemIdValue cookie;
  for (wxTreeItemId child = GetFirstChild(node, cookie); child.IsOk(); child = GetNextChild(node, cookie)) {
    const std::string path = PathOf(child);
    // A node listed meanwhile shows what its listing found.
    if (!without.count(path) || GetChildrenCount(child, false) > 0) continue;
    if (std::find(listing_.begin(), listing_.end(), path) != listing_.end()) continue;
    SetItemHasChildren(child, false);
  }
  Thaw();
}

void FolderTreeCtrl::OnCollapsed(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (item == GetRootItem()) return;  // My Computer keeps its children: they sum up its box
  // Any listing for the node is abandoned, and queued rows for it and every node below are
  // dropped, since those nodes go next.
  listing_.erase(std::remove(listing_.begin(), listing_.end(), PathOf(item)), listing_.end());
  ForgetRowsToAdd(PathOf(item), true);
  if (GetChildrenCount(item, false) == 0) return;
  // The next expansion lists the folder again.
  DeleteChildren(item);
  SetItemHasChildren(item, true);
}

bool FolderTreeCtrl::ConfirmInclude(const std::string& path) {
  const IncludeQuestion question = QuestionBeforeIncluding(IsGrayListed(path), IsSystemDisk(path));
  // kNone includes without asking; otherwise the question defaults to No.
  if (question == IncludeQuestion::kNone) return true;
  wxMessageDialog ask(this, Wx(QuestionText(question)), Wx(QuestionTitle(question)),
                      wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
  return ask.ShowModal() == wxID_YES;
}

void FolderTreeCtrl::ToggleCheckBox(const wxTreeItemId& item) {
  if (!item.IsOk()) return;
  if (item == GetRootItem()) {
    ToggleRoot();
  } else {
    const std::string path = PathOf(item);
    // On the root path, the redraw and the event always follow. On a folder, a declined question
    // returns before them, so nothing counts as a change.
    if (path.empty()) return;
    if (ToggleOf(StateOf(path)) == FolderToggle::kExclude) {
      SetState(path, FOLDER_EXCLUDED);
    } else {
      if (!ConfirmInclude(path)) return;
      SetState(path, FOLDER_INCLUDED);
    }
  }
  UpdateCheckImages();
  Changed();
}

void FolderTreeCtrl::ToggleRoot() {
  // If My Computer was never expanded, its children are listed here so a click on it still reaches
  // the drives.
  if (root_children_.empty()) {
    for (const FolderChild& child : ListMyComputerChildren()) root_children_.push_back(child.path);
  }
  // The decision follows the root's shown check. Excluding clears every child without questions,
  // and the caller still redraws and raises the event.
  if (RootToggleOf(CheckOf(GetRootItem())) == FolderToggle::kExclude) {
    for (const std::string& path : root_children_) {
      if (!path.empty()) SetState(path, FOLDER_EXCLUDED);
    }
    return;
  }
  // Each child is included as a click on it would include it: never what the black list
  // holds, and what normally needs no backup only when the user says so.
  for (const std::string& path : root_children_) {
    if (path.empty() || IsBlackListed(path)) continue;
    if (ToggleOf(StateOf(path)) == FolderToggle::kExclude) continue;  // wholly selected already
    if (ConfirmInclude(path)) SetState(path, FOLDER_INCLUDED);
  }
}

void FolderTreeCtrl::Changed() {
  // Processed at once, so the panel's count and redraw happen before ToggleCheckBox returns.
  wxCommandEvent event(EVT_SHELL_TREE_CHANGE, GetId());
  event.SetEventObject(this);
  GetEventHandler()->ProcessEvent(event);
}

wxTreeItemId FolderTreeCtrl::CheckBoxAt(const wxPoint& point) const {
  int flags = 0;
  // The check box lies inside the item picture, so only a hit on the icon can reach it.
  const wxTreeItemId item = HitTest(point, flags);
  wxRect row, label;
  if (!item.IsOk() || !(flags & wxTREE_HITTEST_ONITEMICON) || !GetBoundingRect(item, row) ||
      !GetBoundingRect(item, label, true)) {
    return wxTreeItemId();
  }
  const int width = GetImageList()->GetSize().x;
  // The picture ends kPictureToLabel pixels left of the label and is one image wide. A label at x
  // 60 with 32-pixel images gives a picture from x 24 to 56, and HitsRowCheckBox decides whether
  // the point is on its box.
  const wxRect picture(label.x - kPictureToLabel - width, row.y, width, row.height);
  return HitsRowCheckBox(picture, point) ? item : wxTreeItemId();
}

void FolderTreeCtrl::OnLeftDown(wxMouseEvent& event) {
  // With toggling disabled, no hit test is made and the press only reaches the tree.
  const wxTreeItemId item = CanToggle() ? CheckBoxAt(event.GetPosition()) : wxTreeItemId();
  if (item.IsOk()) {
    // After the tree has handled the press itself: the toggle may ask a question.
    const bool root = item == GetRootItem();
    const std::string path = PathOf(item);
    // The node is carried by path and looked up again when the call runs; the root is taken
    // directly.
    CallAfter([this, root, path] { ToggleCheckBox(root ? GetRootItem() : FindItem(path)); });
  }
  event.Skip();
}

void FolderTreeCtrl::OnMotion(wxMouseEvent& event) {
  int flags = 0;
  wxTreeItemId item = HitTest(event.GetPosition(), flags);
  // Only the icon or the label counts as being on a row; elsewhere the tip gets -1.
  if (!(flags & (wxTREE_HITTEST_ONITEMICON | wxTREE_HITTEST_ONITEMLABEL))) item = wxTreeItemId();
  if (item.IsOk()) tip_path_ = PathOf(item);
  // The tip identifies a row by a hash of its path. tip_path_ keeps that path so the tip's text
  // callback can find the node with FindItem.
  tip_.PointAt(item.IsOk() ? static_cast<long>(std::hash<std::string>()(tip_path_) >> 1) : -1);
  event.Skip();
}

void FolderTreeCtrl::OnChar(wxKeyEvent& event) {
  // TakeListKey decides from the shared key memory whether the key is the tree's. Keys it passes
  // on are skipped for normal handling, and the rest toggle the selected node when allowed.
  if (TakeListKey(key_memory_, event.GetKeyCode()) == ListKeyUse::kPassOn) {
    event.Skip();
    return;
  }
  const wxTreeItemId item = GetSelection();
  if (CanToggle() && item.IsOk()) ToggleCheckBox(item);
}

}  // namespace zarn
