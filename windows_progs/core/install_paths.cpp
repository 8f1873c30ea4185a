/*
 * Builds registry and file paths. The product key and value names are fixed strings, and the
 * configuration and data file paths append fixed names to folders read from the registry at each
 * call. The filter list paths come from the Windows folder instead.
 */
#include "core/install_paths.h"

#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"

namespace zarn {

std::string GetProductKeyPath() { return "HKLM\\Software\\Zarn"; }
std::string GetConfigPathValueName() { return "ConfigPath"; }
std::string GetDataPathValueName() { return "DataPath"; }
std::string GetParamsPath() { return GetProductKeyPath() + "\\params"; }

namespace {
// The folder is prefixed as stored, without adding a separator.
std::string Folder(const std::string& value_name) {
  // A missing key or value gives an empty folder, so the callers return the bare "\name".
  return platform::ReadRegString(GetProductKeyPath(), value_name).value_or(std::string());
}
}  // namespace

std::string GetConfigFilePath(int index) {
  switch (index) {
    case 0: return Folder(GetConfigPathValueName()) + "\\zarnconf.dat";
    case 1: return Folder(GetConfigPathValueName()) + "\\zarnkey.dat";
    default: return std::string();
  }
}

std::string GetDataFilePath(int index) {
  static const char* const kNames[] = {"\\zarnstate.dat", "\\zarn.log",      "\\zarnlog.dat",
                                       "\\changes.dat",   "\\filter_raw.log", "\\zarncache.dat",
                                       "\\zarnmap.dat"};
  // Index 7 is handled before the range check, which covers only the seven entries of kNames.
  if (index == 7) return Folder(GetDataPathValueName());
  if (index < 0 || index > 6) return std::string();
  return Folder(GetDataPathValueName()) + kNames[index];
}

std::string GetFilterListPath(int index) {
  std::string windows = platform::ToWindowsPath(platform::WindowsFolder()).value_or(std::string());
  while (!windows.empty() && windows.back() == '\\') windows.pop_back();
  // Unlike the registry folders, an unknown Windows folder yields "" for every index rather than a
  // bare name.
  if (windows.empty()) return std::string();
  if (index == 0) return windows + "\\zarn.flt";
  if (index == 1) return windows;
  return std::string();
}

}  // namespace zarn
