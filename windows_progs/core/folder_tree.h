// Folder trees: which paths a selection includes, with inheritance below them.
//
// A FolderTree records a FolderState for some paths; every path below them reads a state by
// inheritance. One structure serves the folders of each backup set, the global file-system
// selection and the shared black and gray lists. After every change the states of the
// ancestors are recomputed from their children and from the number of entries each folder
// holds on disk, so a folder whose entries are all selected reads as fully selected and one
// with mixed children as partial.
//
// Paths are Windows-form and split at "\"; an empty remainder ends a walk, so "C:\" and "C:"
// name the same node. Names compare exactly (no case folding); callers pass paths in long form
// (GetLongPath) or as stored.
//
// A tree has no lock: one thread works on it at a time. Shared trees are only read after they
// are built; the reference count is the one field changed atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup_set_paths.h"
#include "core/folder_node_map.h"

namespace zarn {

// Stored as a signed 32-bit number; the values are fixed. Odd values mean the folder itself is
// selected. Values outside 0..8 can come from storage and are carried as they are.
enum FolderState : int32_t {
  FOLDER_EXCLUDED = 0,            // not selected, nothing below selected
  FOLDER_SELECTED_EMPTY = 1,      // selected, every entry has a node, none includes anything
  FOLDER_PARTIAL = 2,             // not selected, some child includes something
  FOLDER_SELECTED_PARTIAL = 3,    // selected, children mixed
  FOLDER_CONTENTS_PARTIAL = 4,    // not selected, contents partly included, not every entry has a node
  FOLDER_SELECTED_EXCEPT = 5,     // selected, some entries excluded or mixed, the rest inherit
  FOLDER_CONTENTS_INCLUDED = 6,   // not selected, every entry included
  FOLDER_INCLUDED = 7,            // the folder and everything below it
  FOLDER_INHERITED_EXCLUDED = 8,  // below an excluded folder
};

// True for 0, 2 and 8: nothing at the path itself is selected, so scans skip it.
inline bool IsExcludedState(int32_t state) {
  return state == FOLDER_EXCLUDED || state == FOLDER_PARTIAL || state == FOLDER_INHERITED_EXCLUDED;
}

struct PathStateItem {
  PathStateItem(std::string item_path, FolderState item_state)
      : path(std::move(item_path)), state(item_state) {}
  std::string path;
  FolderState state;
  bool operator==(const PathStateItem&) const = default;
};
using PathStateList = std::vector<PathStateItem>;

// A tree mirrors every file of a selection (a hundred thousand nodes and more), so a node is kept
// small: the name is the end of the path, and a node without children holds no map memory.
class FolderNode {
 public:
  // path is built from the parent's path, "\" (unless that is empty or ends in "\") and name.
  FolderNode(std::string_view name, std::string_view parent_path, FolderState state,
             bool folders_only);
  // Copies name, path, state, flags and entry count; deep-copies the children.
  FolderNode(const FolderNode& other);
  FolderNode& operator=(const FolderNode& other);

  // state = RecomputeNodeState().
  void UpdateState();
  // The state the stored state and the children give; counts the folder's entries on disk the
  // first time it is needed.
  FolderState RecomputeNodeState();

  // The component (empty for the root).
  std::string_view name() const { return std::string_view(path).substr(name_from_); }

  FolderNodeMap children;
  std::string path;
  FolderState state;
  int32_t entry_count = -1;  // cached CountFolderEntries, -1 while not counted
  bool folders_only;         // CountFolderEntries counts sub-folders only
  bool unticked = false;     // the user took this path out (FolderTree::Untick)

 private:
  uint32_t name_from_ = 0;  // where the name begins in path
};

// The state of path below node, by inheritance where it has no node.
FolderState GetPathState(const FolderNode& node, const std::string& path);
// Sets path below node to state and recomputes every ancestor on the path, deepest first.
void SetPathState(FolderNode& node, const std::string& path, FolderState state);
// Appends the qualifying nodes from node down, in pre-order. parent is null at the start.
// Mode 0: all; mode 1: nothing below a node outside 0, 2 and 8; mode 2: only nodes whose state
// differs from their parent's (6 and 7 counting as equal, and 0 below 2 as equal too).
// A node qualifies when it has a name, mask is -1 or (mask AND state) is not 0, and it is not
// a state-2 node without children.
void ListPathsByState(const FolderNode& node, PathStateList* list, int mode, int mask,
                      const FolderNode* parent);

class FolderTree {
 public:
  explicit FolderTree(bool folders_only = false);
  // The other tree's paths replayed in list order (entry counts are read afresh), unticked
  // paths unticked again.
  FolderTree(const FolderTree& other);
  FolderTree& operator=(const FolderTree& other);
  FolderTree(FolderTree&& other) noexcept;
  FolderTree& operator=(FolderTree&& other) noexcept;
  ~FolderTree();

  // An empty tree with every item set in list order (loading stored rows).
  static FolderTree FromList(const PathStateList& list, bool folders_only);

  // Shared trees are handed out with a reference; Release deletes a heap-allocated tree when
  // the last one goes. Trees owned by one object are deleted directly instead.
  void AddRef();
  void Release();

  FolderState GetState(const std::string& path) const;
  // Sets the state; the path is no longer unticked.
  void SetState(const std::string& path, FolderState state);
  void SetStates(const std::vector<std::string>& paths, FolderState state);
  PathStateList ListPathsByState(int mode, int mask) const;

  // The user's own "leave this out" in the file-system selection: state 0, and the node
  // remembers it (made even below an excluded folder) until SetState or Untick of the path or of
  // a folder above it replaces the node. A state the tree works out never unticks a folder.
  void Untick(const std::string& path);
  // The path has a node and it is unticked.
  bool IsUnticked(const std::string& path) const;
  // True when a folder above path was unticked and the tree does not include path (0, 2 or 8):
  // no backup set takes such a file, so that what appears later in an unticked folder stays out
  // too. The engine and the configuration program both decide by it. One walk of the path.
  bool InUntickedFolder(const std::string& path) const;
  // What the configuration file's filesystem table keeps: ListPathsByState mode 2, and each
  // unticked node that mode 2 leaves out, in its place and in state 0 (its children follow, so
  // loading in list order gives its state back).
  PathStateList ListStoredPaths() const;
  // One stored row, as loading replays it: state 0 is an unticked path, any other SetState.
  void SetStoredState(const std::string& path, FolderState state);
  // ListPathsUnder (mode 2, every state) with the unticked nodes as ListStoredPaths has them.
  PathStateList ListStoredPathsUnder(const std::string& path) const;

  // Inserts every path of the list whose state is not 0, 2 or 8 into the set, testing
  // ThreadShouldStop after each insert. True when a stop request ended the loop.
  bool CollectIncludedPaths(BackupSetPaths* set, const std::vector<std::string>& paths) const;

  // The node of path, or null when a component has no node.
  FolderNode* FindPathNode(const std::string& path);
  // Removes the node of path with its subtree; the parent recounts its entries, and every node
  // on the walked path is recomputed.
  void RemovePath(const std::string& path);
  // The nodes from path's node down; when the list does not begin with path itself and mask is
  // -1 or equals path's state, path is appended with its state.
  PathStateList ListPathsUnder(const std::string& path, int mode, int mask) const;
  // Same states, flags, names and children, compared by name.
  bool Equals(const FolderTree& other) const;

  const FolderNode& root() const { return *root_; }
  bool folders_only() const { return root_->folders_only; }

 private:
  PathStateList ListUnder(const std::string& path, int mode, int mask, bool unticked_rows) const;

  std::atomic<int32_t> ref_count_{0};
  std::unique_ptr<FolderNode> root_;
};

// GetState of many files, folder by folder: the walk to a file's folder is made once for a run
// of files in the same folder, then each file is one look-up in that folder's node. Gives what
// GetState gives; valid while the tree is not changed.
class FolderStateCursor {
 public:
  explicit FolderStateCursor(const FolderTree& tree) : tree_(&tree) {}
  FolderState GetState(const std::string& path);

 private:
  const FolderTree* tree_;
  std::string folder_;
  bool walked_ = false;
  const FolderNode* node_ = nullptr;  // the folder's node; null: state_ holds what it inherits
  FolderState state_ = FOLDER_EXCLUDED;
};

// The number of entries in a folder (sub-folders only with folders_only), hidden entries
// included; with any_only, 1 as soon as one entry counts. An entry whose black-list state is 7
// does not count, unless the folder itself is gray-listed. 0 for an empty path or a folder that
// cannot be listed. Logging is off on this thread meanwhile.
int CountFolderEntries(const std::string& path, bool folders_only, bool any_only);

// The shared lists that CountFolderEntries consults. Installed once by the module that builds
// them; until then no entry is excluded. Any thread.
struct SharedExclusionLists {
  // The black list with a reference for the caller (who calls Release), or null when none is
  // built. Never builds one.
  std::function<FolderTree*()> acquire_black_list;
  // The gray list, or null when none is built. Never builds one; it lives to process end.
  std::function<const FolderTree*()> gray_list;
};
void SetSharedExclusionLists(SharedExclusionLists lists);

}  // namespace zarn
