/*
 * Holds the nodes of folder trees and the walks over them. Each node holds a full path, a state
 * and a cached on-disk entry count. SetBelow and RemoveBelow walk a path one "\" component at a
 * time, change the last node, and call UpdateState on each node walked as the recursion unwinds,
 * so ancestors are recomputed deepest first. RecomputeNodeState merges the children's states with
 * the entry count from CountFolderEntries, which reads the shared black and gray lists under a
 * mutex. Reads fall back to InheritedState of the deepest node found, and a copied tree is rebuilt
 * by replaying its nodes through SetBelow.
 */
#include "core/folder_tree.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/worker_thread.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

// The first component of path and the rest after its "\" (empty when none).
std::pair<std::string_view, std::string_view> CutFirst(std::string_view path) {
  // "C:\Users\a" gives {"C:", "Users\a"}, and "C:\" gives {"C:", ""}, so a trailing separator ends
  // the walk.
  size_t sep = path.find('\\');
  if (sep == std::string_view::npos) return {path, std::string_view()};
  return {path.substr(0, sep), path.substr(sep + 1)};
}

FolderNode* FindChild(const FolderNode& node, std::string_view name) {
  return node.children.Find(name);
}

FolderNode& AddChild(FolderNode& node, std::string_view name, FolderState state) {
  return node.children.Insert(std::make_unique<FolderNode>(name, node.path, state, node.folders_only));
}

bool IsSelectedState(int32_t s) { return s == 1 || s == 3 || s == 5 || s == 7; }

// Sizes are equal and every child of a is matched by name in b; names are unique in a map, so the
// order of children does not matter. entry_count and unticked are not compared.
bool NodesEqual(const FolderNode& a, const FolderNode& b) {
  if (a.state != b.state || a.folders_only != b.folders_only ||
      a.children.size() != b.children.size() || a.name() != b.name())
    return false;
  for (const auto& child : a.children) {
    const FolderNode* other = FindChild(b, child->name());
    if (!other || !NodesEqual(*child, *other)) return false;
  }
  return true;
}

// Gives the node itself for an empty path and null as soon as a component has no node.
const FolderNode* FindNode(const FolderNode& node, std::string_view path) {
  const FolderNode* current = &node;
  std::string_view rest = path;
  while (current && !rest.empty()) {
    auto [name, tail] = CutFirst(rest);
    current = FindChild(*current, name);
    rest = tail;
  }
  return current;
}

void RemoveBelow(FolderNode& node, std::string_view path) {
  auto [name, rest] = CutFirst(path);
  FolderNode* child = FindChild(node, name);
  // A missing node returns before UpdateState, so nothing on the path is recomputed.
  if (!child) return;
  if (rest.empty()) {
    node.children.Erase(name);
    // Forces the next RecomputeNodeState to read the folder's entry count from disk again.
    node.entry_count = -1;
  } else {
    RemoveBelow(*child, rest);
  }
  node.UpdateState();
}

// With untick the node is made even where an excluded folder makes it needless for the state:
// it carries the user's choice.
void SetBelow(FolderNode& node, std::string_view path, FolderState state, bool untick) {
  if (path.empty()) return;
  auto [name, rest] = CutFirst(path);
  FolderNode* child = FindChild(node, name);
  // An excluded target below an excluded folder would read 8 by inheritance anyway, so no node is
  // made for it.
  const bool needless = !untick && node.state == FOLDER_EXCLUDED && state == FOLDER_EXCLUDED;
  if (!rest.empty()) {
    if (!child) {
      if (needless) return;
      // A new intermediate folder starts from this folder's own stored state.
      child = &AddChild(node, name, node.state);
    }
    SetBelow(*child, rest, state, untick);
  } else if (child) {
    child->state = state;
    child->unticked = untick;
    // Setting a folder overrides everything below it; this also drops any unticked marks of its
    // descendants.
    child->children.Clear();
  } else if (!needless) {
    AddChild(node, name, state).unticked = untick;
  }
  node.UpdateState();
}

// ListPathsByState; with unticked_rows, every unticked node is listed too, in state 0.
void ListNodes(const FolderNode& node, PathStateList* list, int mode, int mask,
               const FolderNode* parent, bool unticked_rows) {
  const int32_t s = node.state;
  // The root, whose name is empty, is never listed but is still descended. A state-2 node without
  // children is skipped.
  bool listed = !node.name().empty() && (mask == -1 || (mask & s) != 0) &&
                !(s == FOLDER_PARTIAL && node.children.empty());
  if (listed && mode == 2 && parent) {
    auto same = [](int32_t a, int32_t b) {
      return a == b || ((a == 6 || a == 7) && (b == 6 || b == 7));
    };
    int32_t p = parent->state;
    // Unticked rows take precedence below: an unticked node is written as 0 even when this test
    // would leave it out.
    listed = !same(s, p) && !(p == FOLDER_PARTIAL && s == FOLDER_EXCLUDED);
  }
  if (unticked_rows && node.unticked)
    list->emplace_back(node.path, FOLDER_EXCLUDED);
  else if (listed)
    list->emplace_back(node.path, node.state);
  // In mode 1 a node in state 1, 3..7 or out of range is listed, but its children are not visited.
  if (mode == 1 && !IsExcludedState(s)) return;
  for (const auto& child : node.children) ListNodes(*child, list, mode, mask, &node, unticked_rows);
}

// Sets every node below from in pre-order as it is in from (unticked ones unticked).
void Replay(const FolderNode& from, FolderNode& root) {
  // Pre-order matters here. SetBelow on an existing node clears its children, so a parent must be
  // set before its children are replayed. Childless state-2 nodes are skipped, because their state
  // comes from recomputation.
  for (const auto& child : from.children) {
    if (child->unticked)
      SetBelow(root, child->path, FOLDER_EXCLUDED, true);
    else if (!(child->state == FOLDER_PARTIAL && child->children.empty()))
      SetBelow(root, child->path, child->state, false);
    Replay(*child, root);
  }
}

// Guards g_lists only; CountFolderEntries copies the lists under it and calls them without it.
std::mutex g_lists_lock;
SharedExclusionLists g_lists;

// What a path without a node of its own inherits from the deepest node above it.
FolderState InheritedState(FolderState state) {
  // A file with no node under a folder in state 5 reads 7, and one under a folder in state 2 reads
  // 8. States 4, 6, 7, 8 and out-of-range values pass through unchanged.
  switch (state) {
    case 0:
    case 2:
      return FOLDER_INHERITED_EXCLUDED;
    case 1:
    case 3:
    case 5:
      return FOLDER_INCLUDED;
    default:
      return state;
  }
}

}  // namespace

FolderNode::FolderNode(std::string_view node_name, std::string_view parent_path,
                       FolderState node_state, bool node_folders_only)
    : state(node_state), folders_only(node_folders_only) {
  // A parent "C:" with the name "Users" gives "C:\Users" and name_from_ 3. A parent "C:\" gets no
  // second separator, and a parent "" gives path = name.
  const bool separate = !parent_path.empty() && parent_path.back() != '\\';
  path.reserve(parent_path.size() + separate + node_name.size());
  path = parent_path;
  if (separate) path += '\\';
  name_from_ = static_cast<uint32_t>(path.size());
  path += node_name;
}

FolderNode::FolderNode(const FolderNode& other)
    : path(other.path),
      state(other.state),
      entry_count(other.entry_count),
      folders_only(other.folders_only),
      unticked(other.unticked),
      name_from_(other.name_from_) {
  for (const auto& child : other.children) children.Insert(std::make_unique<FolderNode>(*child));
}

FolderNode& FolderNode::operator=(const FolderNode& other) {
  if (this == &other) return *this;
  // Building the copy first keeps other alive even when it lies inside this node's own children,
  // which the next line frees.
  FolderNode copy(other);
  children = std::move(copy.children);
  path = std::move(copy.path);
  state = copy.state;
  entry_count = copy.entry_count;
  folders_only = copy.folders_only;
  unticked = copy.unticked;
  name_from_ = copy.name_from_;
  return *this;
}

void FolderNode::UpdateState() { state = RecomputeNodeState(); }

// Flags are set from children: 0, 1 or 8 is partial; 2..7 is included; 2..5 is mixed. The loop
// stops once mixed, or both partial and included, are set, since later children cannot change the
// outcome.
FolderState FolderNode::RecomputeNodeState() {
  bool partial_child = false;   // some child in 0, 1 or 8
  bool included_child = false;  // some child in 2..7
  bool mixed_child = false;     // some child in 2..5
  for (const auto& child : children) {
    int32_t s = child->state;
    if (s == 0 || s == 1 || s == 8) partial_child = true;
    if (s >= 2 && s <= 7) included_child = true;
    if (s >= 2 && s <= 5) mixed_child = true;
    if (mixed_child || (partial_child && included_child)) break;
  }
  if (entry_count == -1) entry_count = CountFolderEntries(path, folders_only, false);
  // CountFolderEntries also gives 0 for a folder it cannot list, so such a folder keeps its stored
  // state.
  if (entry_count == 0) return state;
  const int32_t s = state;
  if (s < 0 || s > 8) return FOLDER_EXCLUDED;
  const bool mixed = mixed_child || partial_child;
  // Every entry has a node. For example, a folder in state 7 with 3 entries and 3 children all in
  // 7 gives 7; if one child is 0 it gives 3; if all are 0 it gives 1.
  if (static_cast<int64_t>(children.size()) == entry_count) {
    const bool selected = IsSelectedState(s);
    if (!included_child) return selected ? FOLDER_SELECTED_EMPTY : FOLDER_EXCLUDED;
    if (!mixed) return selected ? FOLDER_INCLUDED : FOLDER_CONTENTS_INCLUDED;
    return selected ? FOLDER_SELECTED_PARTIAL : FOLDER_PARTIAL;
  }
  // Some entries have no node and inherit from s. Under 0, 2 or 8 they are excluded, so the result
  // is 2 only if a child includes something. Under 1 or 3 they are included, so a mixed set gives
  // 3 or 5.
  switch (s) {
    case 0:
    case 2:
    case 8:
      return included_child ? FOLDER_PARTIAL : FOLDER_EXCLUDED;
    case 1:
    case 3:
      return mixed ? (included_child ? FOLDER_SELECTED_PARTIAL : FOLDER_SELECTED_EXCEPT)
                   : FOLDER_INCLUDED;
    case 4:
    case 6:
      return mixed ? FOLDER_CONTENTS_PARTIAL : FOLDER_CONTENTS_INCLUDED;
    default:  // 5, 7
      return mixed ? FOLDER_SELECTED_EXCEPT : FOLDER_INCLUDED;
  }
}

FolderState GetPathState(const FolderNode& node, const std::string& path) {
  // Walks the path in place: a query is made for every file of a large selection.
  const FolderNode* current = &node;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto [name, tail] = CutFirst(rest);
    rest = tail;
    const FolderNode* child = FindChild(*current, name);
    // The unwalked rest inherits from the deepest node found; an empty path gives the root's
    // state.
    if (!child) return InheritedState(current->state);
    current = child;
  }
  return current->state;
}

void SetPathState(FolderNode& node, const std::string& path, FolderState state) {
  SetBelow(node, path, state, false);
}

void ListPathsByState(const FolderNode& node, PathStateList* list, int mode, int mask,
                      const FolderNode* parent) {
  ListNodes(node, list, mode, mask, parent, false);
}

FolderTree::FolderTree(bool folders_only)
    : root_(std::make_unique<FolderNode>("", "", FOLDER_EXCLUDED, folders_only)) {}

FolderTree::FolderTree(const FolderTree& other) : FolderTree(other.folders_only()) {
  // Replaying, instead of copying nodes, gives every new node entry_count -1, so counts are read
  // from disk afresh.
  Replay(*other.root_, *root_);
}

FolderTree& FolderTree::operator=(const FolderTree& other) {
  if (this != &other) {
    FolderTree copy(other);
    root_ = std::move(copy.root_);
  }
  return *this;
}

FolderTree::FolderTree(FolderTree&& other) noexcept : root_(std::move(other.root_)) {
  // Leaves other with an empty root of the same folders_only, so it stays usable. Reference counts
  // are not moved.
  other.root_ = std::make_unique<FolderNode>("", "", FOLDER_EXCLUDED, root_->folders_only);
}

FolderTree& FolderTree::operator=(FolderTree&& other) noexcept {
  if (this != &other) std::swap(root_, other.root_);
  return *this;
}

FolderTree::~FolderTree() = default;

FolderTree FolderTree::FromList(const PathStateList& list, bool folders_only) {
  FolderTree tree(folders_only);
  // A later row for a folder clears the nodes that earlier rows made below it.
  for (const PathStateItem& item : list) tree.SetState(item.path, item.state);
  return tree;
}

void FolderTree::AddRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

void FolderTree::Release() {
  // fetch_sub returns the previous count, so the tree is deleted when the count reaches 0 or
  // below.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) delete this;
}

FolderState FolderTree::GetState(const std::string& path) const {
  return GetPathState(*root_, path);
}

void FolderTree::SetState(const std::string& path, FolderState state) {
  SetPathState(*root_, path, state);
}

void FolderTree::SetStates(const std::vector<std::string>& paths, FolderState state) {
  for (const std::string& path : paths) SetPathState(*root_, path, state);
}

PathStateList FolderTree::ListPathsByState(int mode, int mask) const {
  PathStateList list;
  zarn::ListPathsByState(*root_, &list, mode, mask, nullptr);
  return list;
}

void FolderTree::Untick(const std::string& path) { SetBelow(*root_, path, FOLDER_EXCLUDED, true); }

bool FolderTree::IsUnticked(const std::string& path) const {
  const FolderNode* node = FindNode(*root_, path);
  // An empty path finds the root, which never counts as unticked.
  return node && node != root_.get() && node->unticked;
}

bool FolderTree::InUntickedFolder(const std::string& path) const {
  const FolderNode* node = root_.get();
  bool below_untick = false;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto [name, tail] = CutFirst(rest);
    rest = tail;
    below_untick = below_untick || node->unticked;  // node is a folder above the path
    const FolderNode* child = FindChild(*node, name);
    // Example: with "C:\a" unticked and in state 0, "C:\a\b\f.txt" sets below_untick at a, finds
    // no b, and InheritedState(0) is 8, so the result is true.
    if (!child) return below_untick && IsExcludedState(InheritedState(node->state));
    node = child;
  }
  return below_untick && IsExcludedState(node->state);
}

PathStateList FolderTree::ListStoredPaths() const {
  PathStateList list;
  ListNodes(*root_, &list, 2, -1, nullptr, true);
  return list;
}

void FolderTree::SetStoredState(const std::string& path, FolderState state) {
  // ListStoredPaths writes unticked nodes as 0, so a stored 0 is replayed as an untick.
  if (state == FOLDER_EXCLUDED)
    Untick(path);
  else
    SetState(path, state);
}

bool FolderTree::CollectIncludedPaths(BackupSetPaths* set,
                                      const std::vector<std::string>& paths) const {
  for (const std::string& path : paths) {
    if (IsExcludedState(GetState(path))) continue;
    set->Insert(path);
    if (ThreadShouldStop()) return true;
  }
  return false;
}

FolderState FolderStateCursor::GetState(const std::string& path) {
  const size_t sep = path.rfind('\\');
  // An empty component is walked differently from a folder's own path: no shortcut.
  if (sep == std::string::npos || sep == 0 || sep + 1 == path.size() || path[sep - 1] == '\\')
    return tree_->GetState(path);
  const std::string_view folder(path.data(), sep);
  if (!walked_ || folder != folder_) {
    folder_.assign(folder);
    walked_ = true;
    node_ = FindNode(tree_->root(), folder_);
    // A folder without a node passes the same inherited state to every file in it. InheritedState
    // gives the same value when applied twice, so GetState of the folder is that state.
    if (!node_) state_ = tree_->GetState(folder_);
  }
  if (!node_) return state_;
  const FolderNode* file = FindChild(*node_, std::string_view(path).substr(sep + 1));
  return file ? file->state : InheritedState(node_->state);
}

FolderNode* FolderTree::FindPathNode(const std::string& path) {
  return const_cast<FolderNode*>(FindNode(*root_, path));
}

void FolderTree::RemovePath(const std::string& path) {
  // An empty path would name the root, which is never removed.
  if (!path.empty()) RemoveBelow(*root_, path);
}

PathStateList FolderTree::ListPathsUnder(const std::string& path, int mode, int mask) const {
  return ListUnder(path, mode, mask, false);
}

PathStateList FolderTree::ListStoredPathsUnder(const std::string& path) const {
  return ListUnder(path, 2, -1, true);
}

PathStateList FolderTree::ListUnder(const std::string& path, int mode, int mask,
                                    bool unticked_rows) const {
  PathStateList list;
  if (const FolderNode* node = FindNode(*root_, path))
    ListNodes(*node, &list, mode, mask, nullptr, unticked_rows);
  // The path itself, with the state it inherits, when its node did not list it.
  FolderState state = GetState(path);
  // mask must equal the state exactly here, whereas ListNodes tests bits; for example, mask 7
  // lists a state-3 node below but does not append a state-3 path.
  if ((list.empty() || list.front().path != path) && (mask == -1 || mask == state))
    list.emplace_back(path, state);
  return list;
}

bool FolderTree::Equals(const FolderTree& other) const { return NodesEqual(*root_, *other.root_); }

void SetSharedExclusionLists(SharedExclusionLists lists) {
  std::lock_guard<std::mutex> hold(g_lists_lock);
  g_lists = std::move(lists);
}

int CountFolderEntries(const std::string& path, bool folders_only, bool any_only) {
  ScopedLogSuppressor quiet;
  SharedExclusionLists lists;
  {
    std::lock_guard<std::mutex> hold(g_lists_lock);
    lists = g_lists;
  }
  FolderTree* black = lists.acquire_black_list ? lists.acquire_black_list() : nullptr;
  // Holds black by reference, so setting black to null after an early Release prevents a second
  // Release.
  struct Releaser {
    FolderTree*& tree;
    ~Releaser() {
      if (tree) tree->Release();
    }
  } release{black};
  if (black && lists.gray_list) {
    const FolderTree* gray = lists.gray_list();
    // A gray-listed folder counts every entry, with no black-list exclusions.
    if (gray && IsSelectedState(gray->GetState(path))) {
      black->Release();
      black = nullptr;
    }
  }
  if (path.empty()) return 0;
  std::string folder = path;
  // The trailing separator lets folder + entry.name form each entry's full path for the black-list
  // lookup.
  if (folder.back() != '\\') folder += '\\';
  std::vector<platform::DirEntry> entries;
  if (platform::CurrentFileSystem().ListFolder(folder, &entries) != 0) return 0;
  int count = 0;
  for (const platform::DirEntry& entry : entries) {
    if (folders_only && entry.kind != platform::EntryKind::kFolder) continue;
    if (black && black->GetState(folder + entry.name) == FOLDER_INCLUDED) continue;
    if (any_only) return 1;
    ++count;
  }
  return count;
}

}  // namespace zarn
