/*
 * Hands the selected paths to handlers as a Shell IDList Array. Create picks a common parent
 * folder when all items share one, storing the names relative to it. QueryInterface returns the
 * object itself for IUnknown and IDataObject. GetData encodes array_ afresh on each call into a
 * malloc'd block and puts its pointer and size in the medium.
 */
#include "brivane_shell/host/path_data_object.h"

#include <cstdlib>
#include <cstring>

#include "platform/windows_path.h"

namespace zarn {

namespace {

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('\\');
  // A path with no backslash has an empty parent.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

PathDataObject* PathDataObject::Create(const std::vector<std::string>& paths) {
  com::ShellIdListArray array;
  // The first item's folder is the candidate that every other item must match.
  std::string parent = paths.empty() ? std::string() : ParentOf(paths.front());
  for (const std::string& path : paths) {
    const std::string own = ParentOf(path);
    // A root ("C:\") or items of different folders: given whole.
    if (own.empty() || path.back() == '\\' || !platform::SamePath(own, parent)) parent.clear();
  }
  array.parent = parent;
  for (const std::string& path : paths) {
    // Skips the parent and its backslash. With "C:\A\x" and parent "C:\A" (4 characters) this
    // starts at 5 and gives "x"; with "C:\A\x" and "D:\z" the parent is cleared and both stay
    // whole.
    array.items.push_back(parent.empty() ? path : path.substr(parent.size() + 1));
  }
  return new PathDataObject(std::move(array));
}

com::HRESULT PathDataObject::QueryInterface(const com::GUID& iid, void** out) {
  if (!out) return com::E_INVALIDARG;
  *out = nullptr;
  // Any other interface gets null and E_NOINTERFACE.
  if (!(iid == com::IID_IUnknown) && !(iid == com::IID_IDataObject)) return com::E_NOINTERFACE;
  *out = static_cast<com::IDataObject*>(this);
  AddRef();
  return com::S_OK;
}

uint32_t PathDataObject::Release() {
  if (--references_ == 0) {
    delete this;
    return 0;
  }
  return references_;
}

com::HRESULT PathDataObject::QueryGetData(const com::FORMATETC& format) {
  // Only the registered Shell IDList format, for content, in a global-memory medium, is served.
  const bool ours = format.format == com::RegisterClipboardFormat(com::kShellIdListFormatName) &&
                    format.aspect == com::DVASPECT_CONTENT &&
                    (format.tymed & com::TYMED_HGLOBAL) != 0;
  return ours ? com::S_OK : com::E_INVALIDARG;
}

com::HRESULT PathDataObject::GetData(const com::FORMATETC& format, com::STGMEDIUM* medium) {
  if (!medium) return com::E_INVALIDARG;
  if (QueryGetData(format) != com::S_OK) return com::E_INVALIDARG;
  const std::string block = com::EncodeShellIdListArray(array_);
  // A new copy is made for each call, so no two callers share a block.
  void* memory = std::malloc(block.size());
  if (!memory) return com::E_OUTOFMEMORY;
  std::memcpy(memory, block.data(), block.size());
  medium->tymed = com::TYMED_HGLOBAL;
  medium->global = memory;
  medium->size = block.size();
  return com::S_OK;
}

}  // namespace zarn
