/*
 * Builds the folder tree's data without any widget code: which folders appear under My Computer or
 * under an opened folder, which files a folder shows, and how FolderState numbers become check
 * images, overlays, tooltips and toggle actions. The listing functions read the shell namespace,
 * the black list and the gray list, and they produce FolderChild values that the tree turns into
 * nodes. ListSubfolders with a non-null unsure defers costly sub-folder checks, and the caller
 * later settles those paths through FoldersWithoutSubfolders. The state functions are pure
 * mappings, so the tree and the set editor can share them.
 */
#include "brivane_configuration/folder_tree_ctrl_model.h"

#include <algorithm>

#include "brivane_configuration/model/shell_item.h"
#include "core/black_list.h"
#include "core/translation.h"
#include "core/volume_map.h"
#include "gui/text_format.h"
#include "platform/display_path.h"
#include "platform/file_system.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

// Adds a separator only when folder lacks one: "C:\\" + "Users" gives "C:\\Users", and "C:\\data"
// + "x" gives "C:\\data\\x". An empty folder gives "\\name".
std::string ChildPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '\\') return folder + name;
  return folder + "\\" + name;
}

// Fills every field through the shell item and then lists the folder once to set has_subfolders,
// so each call costs a directory read.
FolderChild ChildOf(const ShellItem& item) {
  FolderChild child;
  child.path = item.GetFileSystemPath();
  child.name = item.GetDisplayName();
  child.icon = item.GetIcon();
  child.open_icon = item.GetOpenIcon();
  child.has_subfolders = CountFolderEntries(child.path, true, true) > 0;
  child.gray_listed = IsGrayListed(child.path);
  return child;
}

// In name order without regard to case (ASCII letters), each name folded once.
void SortByName(std::vector<FolderChild>& children) {
  // Each pair holds a lowered name and its original index, so each name is folded only once rather
  // than in every comparison.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    std::string key = children[i].name;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    keys.emplace_back(std::move(key), i);
  }
  // The sort is stable, so names that differ only in case keep their listing order. For example,
  // "b", "A", "a" sorts to "A", "a", "b".
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FolderChild> sorted;
  sorted.reserve(children.size());
  for (const auto& key : keys) sorted.push_back(std::move(children[key.second]));
  children = std::move(sorted);
}

}  // namespace

std::vector<FolderChild> ListMyComputerChildren() {
  platform::ShellNamespace& shell = platform::CurrentShellNamespace();
  std::vector<FolderChild> children;
  // Skips items that have no file-system path and any path SamePath matches to one already added.
  // The first occurrence wins, so the order of the calls below decides which entry is kept.
  auto add = [&children](const ShellItem& item) {
    const std::string& path = item.GetFileSystemPath();
    if (path.empty()) return;
    for (const FolderChild& child : children) {
      if (platform::SamePath(child.path, path)) return;
    }
    children.push_back(ChildOf(item));
  };
  for (platform::ShellSpecialFolder which :
       {platform::ShellSpecialFolder::kDesktop, platform::ShellSpecialFolder::kPersonal}) {
    if (std::optional<platform::ShellItemId> id = shell.GetSpecialFolder(which)) add(ShellItem(*id));
  }
  for (const platform::ShellItemId& id : shell.ListMyComputer()) add(ShellItem(id));
  std::vector<std::string> drives;
  for (const std::string& mount : ListMountPoints()) {
    // Keeps only short mount points, at most three characters such as "C:\\". The sort then orders
    // them by drive letter.
    if (!mount.empty() && mount.size() <= 3) drives.push_back(mount);
  }
  std::sort(drives.begin(), drives.end());
  for (const std::string& drive : drives) add(ShellItem(drive));
  return children;
}

std::vector<FolderChild> ListSubfolders(const std::string& path, std::vector<std::string>* unsure) {
  platform::ShellNamespace& shell = platform::CurrentShellNamespace();
  std::vector<platform::DirEntry> entries;
  std::vector<FolderChild> children;
  // If listing fails (a non-zero result), an empty vector is returned, as if the folder had no
  // sub-folders.
  if (shell.ListFolder(path, &entries) != 0) return children;
  // Only the special folders and mount points have names and icons of their own; asking the
  // namespace about every plain folder of a large listing would cost a look-up each.
  std::vector<std::string> special;
  for (platform::ShellSpecialFolder which : {platform::ShellSpecialFolder::kDesktop,
                                             platform::ShellSpecialFolder::kPersonal,
                                             platform::ShellSpecialFolder::kProfile}) {
    if (std::optional<platform::ShellItemId> id = shell.GetSpecialFolder(which)) special.push_back(id->name);
  }
  for (const std::string& mount : ListMountPoints()) special.push_back(mount);
  // A child's path never ends in "\\": compare without it.
  for (std::string& s : special) {
    // A lone "\\" is kept: stripping it would leave an empty string.
    if (s.size() > 1 && s.back() == '\\') s.pop_back();
  }
  auto is_special = [&special](const std::string& child) {
    return std::any_of(special.begin(), special.end(),
                       [&child](const std::string& s) { return platform::SamePath(s, child); });
  };
  BlackListRef black_list = AcquireBlackList();
  // One walk to the folder in each list, then one look-up per entry.
  FolderStateCursor black(*black_list);
  FolderStateCursor gray(*GetGrayList());
  std::vector<std::string> names;  // of the plain folders, which are children[plain[i]]
  std::vector<size_t> plain;
  for (const platform::DirEntry& entry : entries) {
    if (entry.kind != platform::EntryKind::kFolder) continue;
    std::string child = ChildPath(path, entry.name);
    // Folders in this black-list state are left out completely, along with everything below them.
    if (black.GetState(child) == FOLDER_INCLUDED) continue;
    if (is_special(child)) {
      // Special folders take the full shell look-up and count their own sub-folders now. They are
      // not entered in plain, so the leaves pass below does not touch them.
      children.push_back(ChildOf(ShellItem(child)));
      continue;
    }
    FolderChild folder;
    folder.path = std::move(child);
    folder.name = platform::DisplayName(entry.name);
    folder.gray_listed = IsGrayListedState(gray.GetState(folder.path));
    // plain[i], names[i] and leaves[i] refer to the same folder. The index into children stays
    // valid because SortByName runs only after the loop that follows.
    plain.push_back(children.size());
    names.push_back(entry.name);
    children.push_back(std::move(folder));
  }
  // Most folders hold no folder, which their metadata tells at once; the rest are listed.
  const std::vector<bool> leaves = platform::CurrentFileSystem().HoldNoFolders(path, names);
  for (size_t i = 0; i < plain.size(); ++i) {
    FolderChild& child = children[plain[i]];
    // A leaf keeps has_subfolders false, so it gets no expansion button.
    if (leaves[i]) continue;
    if (unsure) {
      // Reported as having sub-folders until FoldersWithoutSubfolders shows otherwise. The node
      // therefore shows a button that may later be taken away.
      child.has_subfolders = true;
      unsure->push_back(child.path);
    } else {
      child.has_subfolders = CountFolderEntries(child.path, true, true) > 0;
    }
  }
  SortByName(children);
  return children;
}

std::vector<std::string> FoldersWithoutSubfolders(const std::vector<std::string>& folders) {
  std::vector<std::string> without;
  for (const std::string& folder : folders) {
    // Lists each folder in turn. The result keeps the input order.
    if (CountFolderEntries(folder, true, true) == 0) without.push_back(folder);
  }
  return without;
}

std::vector<std::string> ListFolderFiles(const std::string& path) {
  std::vector<platform::DirEntry> entries;
  std::vector<std::string> files;
  if (platform::CurrentShellNamespace().ListFolder(path, &entries) != 0) return files;
  BlackListRef black = AcquireBlackList();
  for (const platform::DirEntry& entry : entries) {
    if (entry.kind != platform::EntryKind::kFile) continue;
    std::string file = ChildPath(path, entry.name);
    // Looked up per file without a cursor, so each call walks the black list from its root.
    const int32_t state = black->GetState(file);
    // Files in the states the black list holds whole are left out of the list.
    if (state == 3 || state == 5 || state == 7) continue;
    files.push_back(std::move(file));
  }
  return files;
}

CheckImage FolderCheckImage(int32_t state, bool in_set_editor) {
  switch (state) {
    case FOLDER_EXCLUDED:
    case FOLDER_SELECTED_EMPTY:
    case FOLDER_INHERITED_EXCLUDED:
      return CheckImage::kUnchecked;
    case FOLDER_CONTENTS_INCLUDED:
      return in_set_editor ? CheckImage::kPartial : CheckImage::kChecked;
    case FOLDER_INCLUDED:
      return CheckImage::kChecked;
    case FOLDER_PARTIAL:
    case FOLDER_SELECTED_PARTIAL:
    case FOLDER_CONTENTS_PARTIAL:
    case FOLDER_SELECTED_EXCEPT:
      return CheckImage::kPartial;
    // Any value outside the named states shows no check box.
    default:
      return CheckImage::kNone;
  }
}

// True for 1, 3, 5 and 7. The range test stops values such as 9 from counting as odd.
bool FolderOverlay(int32_t state) { return state >= 0 && state <= 8 && state % 2 == 1; }

CheckImage RootCheckImage(const std::vector<int32_t>& child_states) {
  auto any = [&](auto test) { return std::any_of(child_states.begin(), child_states.end(), test); };
  // The order of these tests decides the result. {6, 0} passes the first two and gives partial on
  // the third, {7, 7} is checked, and {} or {0, 8} are unchecked.
  if (any([](int32_t s) { return s >= 2 && s <= 5; })) return CheckImage::kPartial;
  if (!any([](int32_t s) { return s == 6 || s == 7; })) return CheckImage::kUnchecked;
  if (any([](int32_t s) { return s == 0 || s == 1 || s == 8; })) return CheckImage::kPartial;
  return CheckImage::kChecked;
}

bool RootOverlay(const std::vector<int32_t>& child_states) {
  // Without the empty test, all_of would return true and show the overlay on a root with no
  // children.
  return !child_states.empty() &&
         std::all_of(child_states.begin(), child_states.end(), [](int32_t s) { return FolderOverlay(s); });
}

std::string FolderTooltip(const std::string& name, int32_t state) {
  if (state < 0 || state > 8) return std::string();
  std::string how_much;
  // States 0, 1 and 8 read NONE, 6 and 7 read ALL, and 2 to 5 read SOME.
  if (state == 0 || state == 1 || state == 8)
    how_much = Tr("NONE");
  else if (state == 6 || state == 7)
    how_much = Tr("ALL");
  else
    how_much = Tr("SOME");
  // What a new item inherits decides, as the backup reads it: below 0, 2 and 8 it is left out,
  // below every other state (4 and 6 too: the folder's entries are all, or partly, included
  // although the folder itself is not selected) it is backed up.
  return FormatText("%s\n - ", name) + how_much +
         Tr(" of the items in this folder will be backed up.\n - New items in this folder ") +
         (IsExcludedState(state) ? Tr("WILL NOT") : Tr("WILL")) + Tr(" be backed up.");
}

FolderToggle ToggleOf(int32_t state) {
  // Only states 6 and 7 lead to exclusion. Every other value, including those outside 0..8, leads
  // to inclusion.
  return state == FOLDER_CONTENTS_INCLUDED || state == FOLDER_INCLUDED ? FolderToggle::kExclude
                                                                       : FolderToggle::kInclude;
}

IncludeQuestion QuestionBeforeIncluding(bool gray_listed, bool system_disk) {
  // The gray-list question comes first, so a gray-listed folder on the system disk asks only
  // "Unnecessary Folder".
  if (gray_listed) return IncludeQuestion::kUnnecessaryFolder;
  if (system_disk) return IncludeQuestion::kSystemDisk;
  return IncludeQuestion::kNone;
}

std::string QuestionTitle(IncludeQuestion question) {
  switch (question) {
    case IncludeQuestion::kUnnecessaryFolder:
      return Tr("Unnecessary Folder");
    case IncludeQuestion::kSystemDisk:
      return Tr("Backup System Disk");
    case IncludeQuestion::kNone:
      break;
  }
  // kNone has no title. The same holds for any value outside the enum.
  return std::string();
}

std::string QuestionText(IncludeQuestion question) {
  switch (question) {
    case IncludeQuestion::kUnnecessaryFolder:
      // The messages use "\r\n" line breaks inside a single translated string.
      return Tr(
          "This folder contains items that don't normally need to be backed up,\r\n"
          "either because they are part of a program or the operating system\r\n"
          "that won't function correctly even if restored, or it is data that\r\n"
          "changes often and is easily recreated.\r\n\r\n"
          "Are you sure you want to back it up?");
    case IncludeQuestion::kSystemDisk:
      return Tr(
          "It is not recommended that you backup the entire disk that your\r\n"
          "operating system and/or programs are stored on, because much of\r\n"
          "the data won't function correctly even if restored.\r\n\r\n"
          "Are you sure you want to back it up?");
    case IncludeQuestion::kNone:
      break;
  }
  return std::string();
}

FolderToggle RootToggleOf(CheckImage root_image) {
  // kChecked and kNone both lead to exclusion.
  return root_image == CheckImage::kUnchecked || root_image == CheckImage::kPartial
             ? FolderToggle::kInclude
             : FolderToggle::kExclude;
}

}  // namespace zarn
