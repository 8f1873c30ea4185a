#include "platform/windows_path.h"

#include "platform/utf16.h"

namespace zarn::platform {

bool IsRepresentableName(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '|' || c == ':') return false;
  return IsValidUtf8(name);
}

std::optional<std::string> ToWindowsPath(std::string_view posix_path) {
  if (posix_path.empty() || posix_path.front() != '/') return std::nullopt;
  std::string out = "C:";
  size_t pos = 0;
  while (pos < posix_path.size()) {
    while (pos < posix_path.size() && posix_path[pos] == '/') ++pos;
    if (pos >= posix_path.size()) break;
    size_t end = posix_path.find('/', pos);
    if (end == std::string_view::npos) end = posix_path.size();
    std::string_view name = posix_path.substr(pos, end - pos);
    if (!IsRepresentableName(name)) return std::nullopt;
    out += '\\';
    out += name;
    pos = end;
  }
  if (out.size() == 2) out += '\\';
  return out;
}

std::optional<std::string> ToPosixPath(std::string_view windows_path) {
  if (windows_path.size() < 2 || (windows_path[0] != 'C' && windows_path[0] != 'c') ||
      windows_path[1] != ':')
    return std::nullopt;
  std::string_view rest = windows_path.substr(2);
  if (!rest.empty() && rest.front() != '\\') return std::nullopt;
  std::string out;
  for (char c : rest) {
    if (c == '/') return std::nullopt;
    out += c == '\\' ? '/' : c;
  }
  // Collapse repeated separators ("C:\data\\zarn.log" names the same file as with one).
  std::string collapsed;
  for (char c : out)
    if (!(c == '/' && !collapsed.empty() && collapsed.back() == '/')) collapsed += c;
  if (collapsed.size() > 1 && collapsed.back() == '/') collapsed.pop_back();
  if (collapsed.empty()) collapsed = "/";
  return collapsed;
}

bool SamePath(std::string_view a, std::string_view b) { return a == b; }

bool PathIsWithin(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder.back() == '\\') folder.remove_suffix(1);
  if (SamePath(path, folder)) return true;
  return path.size() > folder.size() && path[folder.size()] == '\\' &&
         SamePath(path.substr(0, folder.size()), folder);
}

}  // namespace zarn::platform
