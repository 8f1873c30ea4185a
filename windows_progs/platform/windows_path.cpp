#include "platform/windows_path.h"

#include "platform/utf16.h"

namespace zarn::platform {
namespace {

constexpr char32_t kMappedBase = 0xF000;

// Characters that stand for themselves in a POSIX name but not in a Windows-form path.
bool IsUnholdable(char32_t c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return c >= 0x01 && c <= 0x1F;
  }
}

// The private-use characters the mapping produces, each standing for one byte.
bool IsReserved(char32_t c) {
  if (c < kMappedBase + 0x01 || c > kMappedBase + 0xFF) return false;
  const char32_t byte = c - kMappedBase;
  return byte >= 0x80 || IsUnholdable(byte);
}

void AppendByte(std::string& out, unsigned char byte) { AppendUtf8(out, kMappedBase + byte); }

// "C:" or "c:" and whatever follows.
bool OnDriveC(std::string_view path) {
  return path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':';
}

// Calls take with each name of a path, separators (repeated ones too) skipped; false as soon
// as take is.
template <typename Take>
bool ForEachName(std::string_view path, char separator, Take take) {
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == separator) ++pos;
    if (pos >= path.size()) break;
    size_t end = path.find(separator, pos);
    if (end == std::string_view::npos) end = path.size();
    if (!take(path.substr(pos, end - pos))) return false;
    pos = end;
  }
  return true;
}

}  // namespace

std::string ToWindowsName(std::string_view name) {
  // Most names are plain ASCII: they stand for themselves.
  bool plain = true;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || IsUnholdable(byte)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(name);
  std::string out;
  out.reserve(name.size());
  ForEachCodePoint(name, [&out](std::optional<char32_t> c, std::string_view bytes) {
    if (!c || IsReserved(*c)) {
      // Byte by byte: a reserved character taken verbatim would read back as the byte it
      // stands for.
      for (const char byte : bytes) AppendByte(out, static_cast<unsigned char>(byte));
    } else if (IsUnholdable(*c)) {
      AppendUtf8(out, kMappedBase + *c);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

namespace {

// Appends the POSIX name of a Windows-form name; false (out then partly written) when it
// would be empty or hold "/" or NUL.
bool AppendPosixName(std::string& out, std::string_view name) {
  if (name.empty()) return false;
  // Every reserved character begins with the byte 0xEF.
  bool plain = true;
  for (const char c : name) plain = plain && c != '\xEF' && c != '/' && c != '\0';
  if (plain) {
    out.append(name);
    return true;
  }
  bool single = true;
  ForEachCodePoint(name, [&](std::optional<char32_t> c, std::string_view bytes) {
    if (c && IsReserved(*c)) {
      out += static_cast<char>(*c - kMappedBase);
    } else {
      single = single && !(c && (*c == '/' || *c == 0));
      out.append(bytes);
    }
  });
  return single;
}

}  // namespace

std::optional<std::string> ToPosixName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  if (!AppendPosixName(out, name)) return std::nullopt;
  return out;
}

std::optional<std::string> ToWindowsPath(std::string_view posix_path) {
  if (posix_path.empty() || posix_path.front() != '/') return std::nullopt;
  std::string out = "C:";
  out.reserve(posix_path.size() + 2);
  ForEachName(posix_path, '/', [&out](std::string_view name) {
    out += '\\';
    out += ToWindowsName(name);
    return true;
  });
  if (out.size() == 2) out += '\\';
  return out;
}

std::optional<std::string> ToPosixPath(std::string_view windows_path) {
  if (!OnDriveC(windows_path)) return std::nullopt;
  std::string_view rest = windows_path.substr(2);
  if (!rest.empty() && rest.front() != '\\') return std::nullopt;
  // Repeated separators name the same file as one ("C:\data\\zarn.log"); a trailing one names
  // the folder.
  std::string out;
  out.reserve(rest.size() + 1);
  const bool whole = ForEachName(rest, '\\', [&out](std::string_view name) {
    out += '/';
    return AppendPosixName(out, name);
  });
  if (!whole) return std::nullopt;
  if (out.empty()) out = "/";
  return out;
}

std::string CurrentWindowsForm(std::string path) {
  if (!OnDriveC(path)) return path;
  const std::string_view rest = std::string_view(path).substr(2);
  // Names stored before hold no byte the mapping would change but these: most paths go as
  // they are.
  bool plain = true;
  for (const char c : rest) {
    if (c != '\\' && IsUnholdable(static_cast<unsigned char>(c))) {
      plain = false;
      break;
    }
  }
  if (plain) return path;
  std::string out = path.substr(0, 2);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find('\\', pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view name = rest.substr(pos, end - pos);
    const std::optional<std::string> posix = ToPosixName(name);
    out += posix ? ToWindowsName(*posix) : std::string(name);
    if (end < rest.size()) out += '\\';
    pos = end + 1;
  }
  return out;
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
