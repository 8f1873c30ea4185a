// The folder tree of the File System tab and of the set editor, without the toolkit: which
// folders a node holds, the check image and green overlay of a folder from its FolderState, the
// root's from its children's, the tooltip, and what a click on a check box does.
#pragma once

#include <string>
#include <vector>

#include "brivane_configuration/check_image.h"
#include "core/folder_tree.h"
#include "platform/shell_namespace.h"

namespace zarn {

// The check box of a folder in state S: 0, 1, 8 unchecked; 2 to 5 partial; 7 checked; 6 checked
// in the File System tab and partial in the set editor (a folder whose entries are all included
// is not yet the folder itself). kNone for values outside 0..8.
CheckImage FolderCheckImage(int32_t state, bool in_set_editor);
// The green check: the folder itself is selected (odd states).
bool FolderOverlay(int32_t state);

// One folder as the tree shows it.
struct FolderChild {
  std::string path;  // file-system path
  std::string name;  // display name
  platform::ShellIcon icon = platform::ShellIcon::kFolder;
  platform::ShellIcon open_icon = platform::ShellIcon::kFolderOpen;
  bool has_subfolders = false;  // the node gets an expansion button
  bool gray_listed = false;     // normally needs no backup: drawn dimmed
};

// My Computer's children: the desktop, the documents folder, what My Computer holds besides
// (home, mount points), then the fixed volumes' drive roots in order; a path only once. Reads
// only the namespace's special folders and the mount table.
std::vector<FolderChild> ListMyComputerChildren();
// The sub-folders of a folder, hidden ones included and links left out, without those the black
// list holds whole (state 7), in name order without regard to case. Lists the folder: a worker's
// job. Whether each sub-folder has sub-folders of its own is read from its metadata where the
// file system tells (FileSystem::HoldNoFolders); the others are listed here, or, with unsure
// given, taken to have some and named in *unsure for FoldersWithoutSubfolders to settle.
std::vector<FolderChild> ListSubfolders(const std::string& path, std::vector<std::string>* unsure = nullptr);
// Those of the folders that hold no sub-folder the tree would show (each is listed): a worker's
// job.
std::vector<std::string> FoldersWithoutSubfolders(const std::vector<std::string>& folders);
// The files of a folder (hidden ones included, no sub-folders, no links) that the black list does
// not hold (state 3, 5 or 7): what the file list beside the tree shows. A worker's job.
std::vector<std::string> ListFolderFiles(const std::string& path);

// My Computer's check box from its children's states: partial when any is 2 to 5; unchecked when
// none is 6 or 7; else partial when some is 0, 1 or 8; else checked. No children: unchecked.
CheckImage RootCheckImage(const std::vector<int32_t>& child_states);
// The green check on My Computer: it has children and every one is selected itself.
bool RootOverlay(const std::vector<int32_t>& child_states);

// "<name>\n - ALL|SOME|NONE of the items in this folder will be backed up.\n - New items in this
// folder WILL|WILL NOT be backed up." (the words translated); empty for states outside 0..8.
std::string FolderTooltip(const std::string& name, int32_t state);

// What the user's toggle of a folder means. Before including, a folder that normally needs no
// backup asks "Unnecessary Folder", the system disk "Backup System Disk" (in that order, one
// question at most); No leaves the folder as it was.
enum class FolderToggle { kExclude, kInclude };
FolderToggle ToggleOf(int32_t state);
enum class IncludeQuestion { kNone, kUnnecessaryFolder, kSystemDisk };
IncludeQuestion QuestionBeforeIncluding(bool gray_listed, bool system_disk);

// The texts of the two questions (title, message), translated.
std::string QuestionTitle(IncludeQuestion question);
std::string QuestionText(IncludeQuestion question);

// Toggling My Computer: include every child when its box is unchecked or partial, else exclude
// every child. Children without a path take no part.
FolderToggle RootToggleOf(CheckImage root_image);

}  // namespace zarn
