/*
 * Builds and shares the process's black list and gray list as reference-counted FolderTrees.
 * BuildBlackList fills a new tree from mount points, registry values, the Windows folder, the
 * temporary folder and shell folders, and merges the gray list into it unless the gray list is
 * shown. AcquireBuiltList publishes that tree through g_black; AcquireCurrent hands out extra
 * references. The gray list is built once through an atomic pointer. The first build or gray-list
 * request registers both lists as the shared exclusion lists.
 */
#include "core/black_list.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/install_paths.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/shell_folders.h"
#include "core/user_hives.h"
#include "core/volume_map.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

// Lock order is the build lock first, then the pointer lock. The pointer lock is held only to swap
// or reference g_black, never during a build.
std::mutex g_black_build_lock;    // serialises builds and replacement
std::mutex g_black_pointer_lock;  // guards the pointer and the reference taken from it
// Owns one reference of its own while it is set; that reference is taken in BuildBlackList.
FolderTree* g_black = nullptr;

std::mutex g_gray_lock;
// Atomic, so GetGrayList's fast path and the shared gray_list hook can read it without
// g_gray_lock.
std::atomic<FolderTree*> g_gray{nullptr};

// The reference is added while the pointer lock is held, so a concurrent replacement cannot
// release the tree in between. Returns null when no list has been built or after ReleaseBlackList.
FolderTree* AcquireCurrent() {
  std::lock_guard<std::mutex> hold(g_black_pointer_lock);
  if (g_black) g_black->AddRef();
  return g_black;
}

void InstallSharedListsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    SharedExclusionLists lists;
    // Each call of the hook returns a new reference or null; the receiver must release it.
    lists.acquire_black_list = [] { return AcquireCurrent(); };
    // Returns null until GetGrayList has built the gray list. It takes no reference, because the
    // gray tree is never freed.
    lists.gray_list = []() -> const FolderTree* { return g_gray.load(); };
    SetSharedExclusionLists(std::move(lists));
  });
}

// Empty paths are dropped, so a lookup that failed (an empty string or an empty optional's value)
// adds nothing.
void Add(FolderTree* tree, const std::string& path, FolderState state = FOLDER_INCLUDED) {
  if (!path.empty()) tree->SetState(path, state);
}

std::string WithSlash(std::string path) {
  // An empty path stays empty, so callers can still test it with empty().
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path;
}

std::string WindowsDirectory() {
  // A failed conversion gives an empty string. Every use of the result in BuildBlackList is
  // guarded by windows.empty().
  return WithSlash(platform::ToWindowsPath(platform::WindowsFolder()).value_or(std::string()));
}

bool FolderExists(const std::string& path) {
  platform::FileInfo info;
  // True only when Stat succeeds and the entry is a directory, so a plain file of that name counts
  // as absent.
  return platform::CurrentFileSystem().Stat(path, true, &info) == 0 &&
         (info.attributes & platform::kAttrDirectory) != 0;
}

// The temporary folder as a full path in long form.
std::string TempFolder() {
  const std::string folder = platform::ProcessTempFolder();
  // An empty temporary folder is returned as it is, and Add then skips it.
  return folder.empty() ? folder : GetLongPath(folder);
}

// The folder is added as included. Each exception is appended to the folder path as it is, so
// exception names start with a backslash. Exceptions are carved out only when the folder exists on
// disk.
void AddSpecialFolder(FolderTree* tree, int csidl, const std::vector<const char*>& exceptions) {
  std::optional<std::string> folder = GetSpecialFolderPath(csidl);
  if (!folder || folder->empty()) return;
  Add(tree, *folder);
  if (exceptions.empty() || !FolderExists(*folder)) return;
  for (const char* name : exceptions) Add(tree, *folder + name, FOLDER_EXCLUDED);
}

void AddUserFolders(FolderTree* tree, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // A name can resolve to several paths, and every one is added.
    for (const std::string& path : GetUserShellFolders(name)) Add(tree, path);
  }
}

const char kMemoryManagement[] =
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

// Every string of a multi-string value (UTF-16LE, zero-separated).
std::vector<std::string> ReadMultiString(const std::string& key, const std::string& name) {
  std::vector<std::string> out;
  std::optional<platform::RegValue> value = platform::CurrentRegistry().QueryValue(key, name);
  if (!value) return out;
  const std::vector<uint8_t>& bytes = value->bytes;
  size_t start = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] != 0 || bytes[i + 1] != 0) continue;
    if (i > start) {
      out.push_back(platform::StringFromImage(
          std::vector<uint8_t>(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(i))));
    }
    start = i + 2;
  }
  if (start + 1 < bytes.size()) {
    out.push_back(platform::StringFromImage(
        std::vector<uint8_t>(bytes.begin() + static_cast<long>(start), bytes.end())));
  }
  return out;
}

// "C:\pagefile.sys 1024 2048" -> "C:\pagefile.sys": cut twice before the last blank.
std::string PagingFilePath(std::string text) {
  // Blanks are cut from the right, so a path that itself contains blanks survives. Text with fewer
  // than two blanks gives an empty string, which Add skips.
  for (int cut = 0; cut < 2; ++cut) {
    size_t blank = text.rfind(' ');
    if (blank == std::string::npos) return std::string();
    text.erase(blank);
  }
  return text;
}

// show_protected: the gray list stays out; nullopt: as the parameter says.
FolderTree* BuildBlackList(std::optional<bool> show_protected) {
  auto* tree = new FolderTree(false);
  tree->AddRef();  // the process-wide pointer's reference
  EnumerateMountPoints();
  std::string windows = WindowsDirectory();

  // Each mount point gets the same volume housekeeping names. WithSlash ensures a separator before
  // the name.
  for (const std::string& mount : ListMountPoints()) {
    if (mount.empty()) continue;
    for (const char* name :
         {"System Volume Information", "RECYCLER", "MSOCache", "Config.msi", "hiberfil.sys"})
      Add(tree, WithSlash(mount) + name);
  }
  for (const std::string& entry : ReadMultiString(kMemoryManagement, "PagingFiles"))
    Add(tree, PagingFilePath(entry));
  if (!windows.empty()) {
    std::optional<std::string> prefetch = platform::ReadRegString(
        std::string(kMemoryManagement) + "\\PrefetchParameters", "RootDirPath");
    // The registry value is taken as relative to the Windows folder; it is not used when that
    // folder is unknown.
    if (prefetch) Add(tree, windows + *prefetch);
  }
  Add(tree, TempFolder());
  if (!windows.empty()) {
    Add(tree, windows + "Temp");
    Add(tree, windows + "assembly");
    std::vector<platform::DirEntry> entries;
    if (platform::CurrentFileSystem().ListFolder(windows, &entries) == 0) {
      for (const platform::DirEntry& entry : entries) {
        // Only entries of the Windows folder whose names start with '$' are added, and only when
        // the folder can be listed.
        if (!entry.name.empty() && entry.name[0] == '$') Add(tree, windows + entry.name);
      }
    }
  }
  Add(tree, GetDataFilePath(7));
  if (std::optional<std::string> bin = GetSpecialFolderPath(10)) Add(tree, *bin);
  AddUserFolders(tree, {"CD Burning", "Cache"});
  if (auto v = platform::ReadRegString(
          "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ActiveXCache"))
    Add(tree, *v);
  if (auto v = platform::ReadRegString("HKLM\\Software\\Microsoft\\SchedulingAgent", "TasksFolder"))
    Add(tree, *v);
  if (auto v = platform::ReadRegString(
          "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service\\Recording",
          "RecordPath"))
    Add(tree, *v + "\\TempRec");

  bool show_all;
  if (show_protected) {
    show_all = *show_protected;
  } else {
    // Log output is silenced only while the option is read.
    ScopedLogSuppressor quiet;
    show_all = GetOptionGrayList();
  }
  // show_all true means the gray list stays out of the black list.
  if (!show_all) BuildGrayList(tree);
  return tree;
}

// rebuild false returns the published list when there is one. Otherwise this builds under the
// build lock, publishes, and returns the new tree with the caller's reference.
FolderTree* AcquireBuiltList(bool rebuild, std::optional<bool> show_protected) {
  InstallSharedListsOnce();
  if (!rebuild) {
    // Fast path without the build lock.
    if (FolderTree* tree = AcquireCurrent()) return tree;
  }
  std::lock_guard<std::mutex> build(g_black_build_lock);
  if (!rebuild) {
    // Checked again under the build lock: another thread may have published a list while this one
    // waited.
    if (FolderTree* tree = AcquireCurrent()) return tree;
  }
  // User hives stay loaded across the build and are unloaded only after the new tree is published.
  LoadUserHives();
  FolderTree* tree = BuildBlackList(show_protected);
  FolderTree* old;
  {
    std::lock_guard<std::mutex> hold(g_black_pointer_lock);
    old = g_black;
    g_black = tree;
    // Taken before the pointer lock is dropped, so the caller's tree cannot be released by another
    // rebuild first.
    tree->AddRef();  // the caller's
  }
  // Released outside the pointer lock. Readers holding references keep the old tree alive until
  // they release them.
  if (old) old->Release();
  UnloadUserHives();
  return tree;
}

}  // namespace

FolderTree* GetBlackList(bool rebuild) { return AcquireBuiltList(rebuild, std::nullopt); }

FolderTree* RebuildBlackList(bool show_protected) { return AcquireBuiltList(true, show_protected); }

bool IsBlackListed(const std::string& path) {
  // Builds the list if none exists yet; the reference is given back when list goes out of scope.
  BlackListRef list = AcquireBlackList();
  int32_t state = list->GetState(path);
  return state == 3 || state == 5 || state == 7;
}

bool IsPartlyBlackListed(const std::string& path) {
  BlackListRef list = AcquireBlackList();
  int32_t state = list->GetState(path);
  return state == 1 || state == 3 || state == 5;
}

bool IsSkippedByScans(const std::string& path) {
  BlackListRef list = AcquireBlackList();
  return list->GetState(path) == FOLDER_INCLUDED;
}

void ReleaseBlackList() {
  // Held so that a build in progress finishes and publishes before the pointer is cleared, and is
  // not left published afterwards.
  std::lock_guard<std::mutex> build(g_black_build_lock);
  FolderTree* old;
  {
    std::lock_guard<std::mutex> hold(g_black_pointer_lock);
    old = g_black;
    g_black = nullptr;
  }
  // Only the pointer's reference is given back; trees held by callers survive until they release
  // them.
  if (old) old->Release();
}

void BuildGrayList(FolderTree* tree) {
  EnumerateMountPoints();
  AddSpecialFolder(tree, 47, {});
  AddUserFolders(tree, {"Cookies", "History", "Local Settings"});
  for (const std::string& local : GetUserShellFolders("Local AppData")) {
    Add(tree, local);
    if (!FolderExists(local)) continue;
    // Exceptions under Local AppData are carved out only where that folder exists.
    for (const char* name : {"\\Microsoft\\Outlook", "\\Microsoft\\Media Player", "\\Identities"})
      Add(tree, local + name, FOLDER_EXCLUDED);
  }
  AddUserFolders(tree, {"NetHood", "PrintHood", "Recent"});
  for (int csidl : {37, 36, 43, 44}) AddSpecialFolder(tree, csidl, {});
  AddSpecialFolder(tree, 38,
                   {"\\Intuit\\QuickBooks", "\\Intuit\\QuickBooks Pro", "\\Intuit\\Quicken",
                    "\\Quicken", "\\Qualcomm\\Eudora", "\\Palm", "\\palmOne", "\\Sony Handheld"});
  AddSpecialFolder(tree, 42,
                   {"\\Intuit\\QuickBooks", "\\Intuit\\QuickBooks Pro", "\\Intuit\\Quicken",
                    "\\Quicken", "\\Palm", "\\palmOne", "\\Sony Handheld"});
}

const FolderTree* GetGrayList() {
  InstallSharedListsOnce();
  // Lock-free fast path; g_gray is set only after the tree is fully built.
  if (FolderTree* tree = g_gray.load()) return tree;
  std::lock_guard<std::mutex> hold(g_gray_lock);
  // Checked again under the lock so that only one thread builds the tree.
  if (FolderTree* tree = g_gray.load()) return tree;
  LoadUserHives();
  auto* tree = new FolderTree(false);
  BuildGrayList(tree);
  // Published only after BuildGrayList has finished, so readers never see a half-filled tree. It
  // is never freed or replaced.
  g_gray.store(tree);
  UnloadUserHives();
  return tree;
}

bool IsGrayListed(const std::string& path) {
  return IsGrayListedState(GetGrayList()->GetState(path));
}

}  // namespace zarn
