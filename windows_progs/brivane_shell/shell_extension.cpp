/*
 * Implements the context-menu COM object. Initialize gathers the selected paths, removes repeats
 * and assesses them into state_. QueryContextMenu inserts the separator and, when something is
 * backed up, the restore item. GetCommandString answers verb and help queries, and InvokeCommand
 * turns state_ and the cached manifest into a RestoreJob for the versions dialog. The object
 * counts its own references and deletes itself on the last Release.
 */
#include "brivane_shell/shell_extension.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "brivane_shell/menu_bitmaps.h"
#include "brivane_shell/restore_dialog.h"
#include "platform/file_system.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn {

using com::HRESULT;

namespace {

// The value of a success code that counts command identifiers.
HRESULT CommandsUsed(uint32_t count) { return static_cast<HRESULT>(count); }

// Stat follows links, so a link to a folder counts as a folder. A failed Stat also reports a
// folder, which makes the unreadable item count as a folder in AssessSelection.
bool IsFolder(const std::string& path) {
  platform::FileInfo info;
  // What cannot be read counts as a folder.
  if (platform::CurrentFileSystem().Stat(path, /*follow_links=*/true, &info) != 0) return true;
  return (info.attributes & platform::kAttrDirectory) != 0;
}

// A root like "C:\" is taken only on a fixed drive (all of them here are C: and what is mounted
// below it).
bool IsFixedDriveRoot(const std::string& name) { return platform::ToPosixPath(name).has_value(); }

// Copies text into a buffer of length characters: cut and terminated when it does not fit.
template <typename Char>
HRESULT CopyText(const std::basic_string<Char>& text, void* buffer, uint32_t length) {
  // A zero length leaves no room even for the terminator, so nothing is written.
  if (length == 0 || !buffer) return com::E_INVALIDARG;
  Char* out = static_cast<Char*>(buffer);
  // One slot is kept for the terminator. With a 10-character text and length 8, 7 characters are
  // copied, out[7] is set to 0 and E_INSUFFICIENT_BUFFER is returned. A 7-character text fits with
  // S_OK.
  const size_t n = std::min<size_t>(text.size(), length - 1);
  std::memcpy(out, text.data(), n * sizeof(Char));
  out[n] = 0;
  // Only the full text's size decides success, so a text fits only when it is shorter than length.
  return text.size() < length ? com::S_OK : com::E_INSUFFICIENT_BUFFER;
}

// Decodes UTF-8 code points and encodes those above U+FFFF as surrogate pairs. For U+1F600,
// 0x1F600 minus 0x10000 is 0xF600. Its upper ten bits are 0x3D, giving 0xD83D, and its lower ten
// bits are 0x200, giving 0xDE00.
std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  size_t pos = 0;
  while (pos < utf8.size()) {
    std::optional<char32_t> c = platform::NextCodePoint(utf8, pos);
    // A position that yields no code point adds nothing to the output.
    if (!c) continue;
    if (*c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((*c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((*c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*c));
    }
  }
  return out;
}

}  // namespace

bool ReadSelectedPaths(com::IDataObject* data, std::vector<std::string>* paths) {
  com::FORMATETC format;
  // The format is looked up by its registered name rather than by a fixed number.
  format.format = com::RegisterClipboardFormat(com::kShellIdListFormatName);
  com::STGMEDIUM medium;
  if (!com::Succeeded(data->GetData(format, &medium))) return false;
  std::optional<com::ShellIdListArray> array =
      com::DecodeShellIdListArray(medium.global, medium.size);
  // The medium is released right after decoding, whether or not decoding succeeded, so no early
  // return below has to release it.
  com::ReleaseStgMedium(&medium);
  if (!array) return false;
  for (const std::string& item : array->items) {
    std::string name = com::ItemParsingName(array->parent, item);
    // Skips items without a file-system name and namespace objects, whose parsing names begin with
    // ':' (as in "::...").
    if (name.empty() || name[0] == ':') continue;
    // A three-character name is taken to be a drive root like "X:\", and it is kept only when
    // IsFixedDriveRoot accepts it.
    if (name.size() == 3 && !IsFixedDriveRoot(name)) continue;
    paths->push_back(std::move(name));
  }
  // True even when every item was skipped; Initialize treats an empty result as a failure.
  return true;
}

// Frees the folder clone taken in Initialize.
ShellExtension::~ShellExtension() { com::ILFree(folder_); }

HRESULT ShellExtension::QueryInterface(const com::GUID& iid, void** out) {
  if (!out) return com::E_INVALIDARG;
  *out = nullptr;
  // IUnknown is answered with the IShellExtInit base, so each IUnknown query returns the same
  // pointer.
  if (iid == com::IID_IUnknown || iid == com::IID_IShellExtInit) {
    *out = static_cast<com::IShellExtInit*>(this);
  } else if (iid == com::IID_IContextMenu) {
    *out = static_cast<com::IContextMenu*>(this);
  } else {
    return com::E_NOINTERFACE;
  }
  // Each interface handed out carries its own reference, which the caller gives back with Release.
  AddRef();
  return com::S_OK;
}

// A plain counter starting at 0, used from one thread only, so the first AddRef comes from the
// QueryInterface that hands out the object.
uint32_t ShellExtension::AddRef() { return ++references_; }

uint32_t ShellExtension::Release() {
  // The destructor is private, so the object is destroyed only here. It returns 0 directly because
  // references_ no longer exists after the delete.
  if (--references_ == 0) {
    delete this;
    return 0;
  }
  return references_;
}

HRESULT ShellExtension::Initialize(const com::ITEMIDLIST* folder, com::IDataObject* data,
                                   void*) {
  // Initialize can be called again on the same object, so the old folder and state are dropped
  // first. An E_FAIL return then leaves an empty state, and QueryContextMenu adds no item.
  com::ILFree(folder_);
  folder_ = nullptr;
  state_ = SelectionState();
  std::vector<std::string> paths;
  if (folder) {
    folder_ = com::ILClone(folder);
    // On a background click the folder's own path becomes the first selected path.
    if (std::optional<std::string> path = com::SHGetPathFromIDList(folder_)) {
      paths.push_back(std::move(*path));
    }
  }
  if (data) ReadSelectedPaths(data, &paths);
  // Removes a folder path that also came through the data object.
  paths = UniquePaths(std::move(paths));
  if (paths.empty()) return com::E_FAIL;
  // Returns at once. A null manifest, when none is loaded yet, gives in_manifest 0 and so no
  // restore item.
  ManifestRef manifest = GetCachedManifest();
  state_ = AssessSelection(std::move(paths), manifest.get(), IsFolder);
  return com::S_OK;
}

HRESULT ShellExtension::QueryContextMenu(com::ShellMenu* menu, uint32_t index,
                                         uint32_t first_command, uint32_t last_command,
                                         uint32_t flags) {
  // Starts the refresher when it is not running; the menu itself reads what Initialize saw.
  GetCachedManifest();
  // Queries for the default verb only, or for verbs only, add nothing, not even the separator.
  if (flags & (com::CMF_DEFAULTONLY | com::CMF_VERBSONLY)) return CommandsUsed(0);
  if (!menu) return com::E_INVALIDARG;
  // The separator is inserted even when no restore item follows it.
  menu->InsertSeparator(index);
  // first_command greater than last_command leaves no identifier for the item.
  if (state_.in_manifest == 0 || first_command > last_command) return CommandsUsed(0);
  if (!menu->InsertString(index + 1, first_command, MenuItemText(state_).c_str())) {
    return CommandsUsed(0);
  }
  // The picture is fetched for this menu's background colour and check-mark size. A null picture
  // leaves the item without one.
  const com::MenuBitmap* picture =
      GetMenuBitmap(kMenuPictureId, menu->BackgroundColour(), menu->CheckMarkSize());
  if (picture) menu->SetItemBitmaps(index + 1, picture, picture);
  // One identifier, first_command, is used; it comes back to InvokeCommand as offset 0.
  return CommandsUsed(1);
}

HRESULT ShellExtension::InvokeCommand(const com::CMINVOKECOMMANDINFO* info) {
  // Only integer offsets are accepted, so a verb given as text gets E_INVALIDARG.
  if (!info || !com::IsIntResource(info->verb)) return com::E_INVALIDARG;
  const uintptr_t offset = reinterpret_cast<uintptr_t>(info->verb);
  // Offsets 1 and 2 (ZarnBackup and ZarnDontBackup in GetCommandString) succeed without doing
  // anything.
  if (offset == 1 || offset == 2) return com::S_OK;
  if (offset != 0) return com::E_INVALIDARG;
  // The manifest is fetched again rather than kept from Initialize. If none is loaded now, no
  // dialog opens, yet the result is still S_OK.
  ManifestRef manifest = GetCachedManifest();
  if (manifest) {
    RestoreJob job;
    job.selection = state_.paths;
    job.manifest = std::move(manifest);
    job.in_manifest = state_.in_manifest;
    job.has_folder = state_.has_folder;
    job.display_name = state_.display_name;
    StartRestoreDialog(std::move(job));
  }
  return com::S_OK;
}

HRESULT ShellExtension::GetCommandString(uintptr_t command, uint32_t kind, uint32_t*,
                                         void* buffer, uint32_t length) {
  std::string verb, help;
  // The command numbers match InvokeCommand's offsets. Only 0 has a help text, so commands 1 and 2
  // return an empty one.
  switch (command) {
    case 0:
      verb = kRestoreVerb;
      help = CommandHelpText(state_);
      break;
    case 1:
      verb = "ZarnBackup";
      break;
    case 2:
      verb = "ZarnDontBackup";
      break;
    default:
      return com::E_INVALIDARG;
  }
  // The A kinds copy UTF-8 bytes, and the W kinds copy UTF-16 units, with length counted in that
  // unit. Any other kind returns S_OK without writing to the buffer.
  switch (kind) {
    case com::GCS_VERBA:
      return CopyText(verb, buffer, length);
    case com::GCS_HELPTEXTA:
      return CopyText(help, buffer, length);
    case com::GCS_VERBW:
      return CopyText(Utf16(verb), buffer, length);
    case com::GCS_HELPTEXTW:
      return CopyText(Utf16(help), buffer, length);
    default:
      return com::S_OK;
  }
}

}  // namespace zarn
