// The component object model that an in-process server (a shared library with the exports
// below) and its host agree on: class and interface identifiers, result codes, reference-counted
// interfaces, the class factory, and the shell's extension interfaces with the menu and data
// object they use.
//
// Interfaces are C++ classes of pure virtual functions in slot order (no virtual destructor: an
// object is given back with Release, never deleted by its users), so host and server see the same
// tables. Texts crossing an interface are UTF-8 unless a name ends in W (then UTF-16 code units).
// Paths are Windows-form (windows_path.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::com {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
// The result of a string copy into a buffer that is too small (the text is cut and terminated).
inline constexpr HRESULT E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007A);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
// The host found no server for a class (no registration, or its module does not load).
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);

inline bool Succeeded(HRESULT result) { return result >= 0; }

struct GUID {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const GUID& other) const = default;
};

// "{b32a6748-f273-4546-b60a-3c5adc239de5}": braces, lower case.
std::string GuidText(const GUID& guid);
// Reads that form (either case); nullopt for anything else.
std::optional<GUID> ParseGuid(std::string_view text);

inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
 public:
  // out = the interface with a new reference, or null with E_NOINTERFACE.
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  // Gives back one reference; the object is destroyed with the last. The new count.
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
  virtual HRESULT LockServer(int32_t lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// A block of data as a data object hands it out (the one medium here: a memory block).
inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr uint32_t DVASPECT_CONTENT = 1;

struct FORMATETC {
  uint32_t format = 0;  // a registered clipboard format (RegisterClipboardFormat)
  uint32_t aspect = DVASPECT_CONTENT;
  int32_t index = -1;
  uint32_t tymed = TYMED_HGLOBAL;
};

struct STGMEDIUM {
  uint32_t tymed = 0;
  void* global = nullptr;  // malloc'd by the data object; freed by ReleaseStgMedium
  size_t size = 0;
};

void ReleaseStgMedium(STGMEDIUM* medium);

// The number of a clipboard format name, the same for every caller in the process.
uint32_t RegisterClipboardFormat(std::string_view name);

class IDataObject : public IUnknown {
 public:
  // On success the caller owns *medium and gives it back with ReleaseStgMedium.
  virtual HRESULT GetData(const FORMATETC& format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(const FORMATETC& format) = 0;

 protected:
  ~IDataObject() = default;
};

// An item identifier list: the shell's name of an item. Here the item's parsing name (a
// Windows-form path, or "::{class id}" for a namespace object) as a malloc'd UTF-8 text.
struct ITEMIDLIST;
ITEMIDLIST* ILCreateFromPath(std::string_view parsing_name);
ITEMIDLIST* ILClone(const ITEMIDLIST* list);
void ILFree(ITEMIDLIST* list);
// The file-system path of the item, nullopt when it has none.
std::optional<std::string> SHGetPathFromIDList(const ITEMIDLIST* list);

// "Shell IDList Array": a selection as its parent folder and the items relative to it, in the
// memory block of a data object. An empty parent is the desktop: the items are then full names.
inline constexpr char kShellIdListFormatName[] = "Shell IDList Array";
struct ShellIdListArray {
  std::string parent;
  std::vector<std::string> items;
};
std::string EncodeShellIdListArray(const ShellIdListArray& array);
// nullopt when the block is not such an array.
std::optional<ShellIdListArray> DecodeShellIdListArray(const void* data, size_t size);
// The parsing name of an item of the array: the parent and the item joined by one "\".
std::string ItemParsingName(const std::string& parent, const std::string& item);

// The menu a context-menu handler adds to (what a menu handle stands for). Positions count the
// entries already there.
struct MenuBitmap {
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* rgba = nullptr;  // width * height pixels, 4 bytes each, rows top down
};

class ShellMenu {
 public:
  virtual bool InsertSeparator(uint32_t position) = 0;
  virtual bool InsertString(uint32_t position, uint32_t command_id, const char* text) = 0;
  // The pictures of the entry at position for its unchecked and checked state; the bitmaps
  // stay the caller's and must outlive the menu.
  virtual bool SetItemBitmaps(uint32_t position, const MenuBitmap* unchecked,
                              const MenuBitmap* checked) = 0;
  // The side of a menu item's picture, in pixels.
  virtual int32_t CheckMarkSize() const = 0;
  // The menu's background colour, 0x00BBGGRR.
  virtual uint32_t BackgroundColour() const = 0;

 protected:
  ~ShellMenu() = default;
};

class IShellExtInit : public IUnknown {
 public:
  // folder: the folder whose background was clicked, or null; data: the selected items, or null.
  virtual HRESULT Initialize(const ITEMIDLIST* folder, IDataObject* data, void* program_key) = 0;

 protected:
  ~IShellExtInit() = default;
};

inline constexpr uint32_t CMF_NORMAL = 0x0;
inline constexpr uint32_t CMF_DEFAULTONLY = 0x1;
inline constexpr uint32_t CMF_VERBSONLY = 0x8;

inline constexpr uint32_t GCS_VERBA = 0;
inline constexpr uint32_t GCS_HELPTEXTA = 1;
inline constexpr uint32_t GCS_VALIDATEA = 2;
inline constexpr uint32_t GCS_VERBW = 4;
inline constexpr uint32_t GCS_HELPTEXTW = 5;
inline constexpr uint32_t GCS_VALIDATEW = 6;

struct CMINVOKECOMMANDINFO {
  uint32_t size = sizeof(CMINVOKECOMMANDINFO);
  uint32_t mask = 0;
  void* window = nullptr;
  // A command offset (a value below 0x10000) or a verb text.
  const char* verb = nullptr;
  const char* parameters = nullptr;
  const char* directory = nullptr;
  int32_t show = 0;
};

// The offset form of a verb.
inline const char* MakeIntResource(uint32_t offset) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(offset));
}
inline bool IsIntResource(const char* verb) {
  return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0;
}

class IContextMenu : public IUnknown {
 public:
  // The number of command identifiers used, as a success code.
  virtual HRESULT QueryContextMenu(ShellMenu* menu, uint32_t index, uint32_t first_command,
                                   uint32_t last_command, uint32_t flags) = 0;
  virtual HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) = 0;
  // kind GCS_VERBA/GCS_HELPTEXTA: buffer is char[length]; GCS_VERBW/GCS_HELPTEXTW: char16_t.
  virtual HRESULT GetCommandString(uintptr_t command, uint32_t kind, uint32_t* reserved,
                                   void* buffer, uint32_t length) = 0;

 protected:
  ~IContextMenu() = default;
};

// The exports of an in-process server, by name.
inline constexpr uint32_t DLL_PROCESS_DETACH = 0;
inline constexpr uint32_t DLL_PROCESS_ATTACH = 1;
extern "C" {
// The loader's call when the module is loaded (attach) and before it is unloaded (detach). An
// attach that returns 0 refuses the host: the module is unloaded again.
using DllMainFn = int (*)(void* module, uint32_t reason, void* reserved);
using DllGetClassObjectFn = HRESULT (*)(const GUID& clsid, const GUID& iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
// 0 or the system error code of the failing step.
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
}

}  // namespace zarn::com
