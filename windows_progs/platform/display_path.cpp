/*
 * Converts Windows-form names and paths to display text: each is first turned into its POSIX form,
 * then ValidUtf8 copies well-formed UTF-8 sequences byte for byte and puts U+FFFD in place of each
 * malformed one.
 */
#include "platform/display_path.h"

#include <optional>

#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn::platform {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&out](std::optional<char32_t> c, std::string_view bytes) {
    if (c) {
      out.append(bytes);
    } else {
      AppendUtf8(out, kReplacementCharacter);
    }
  });
  return out;
}

}  // namespace

std::string DisplayName(std::string_view windows_name) {
  const std::optional<std::string> posix = ToPosixName(windows_name);
  // A name with no POSIX form is shown from its Windows text, still passed through ValidUtf8.
  return ValidUtf8(posix ? std::string_view(*posix) : windows_name);
}

std::string DisplayPath(std::string_view windows_path) {
  const std::optional<std::string> posix = ToPosixPath(windows_path);
  // A text that is not a C: path comes back untouched, without the UTF-8 pass.
  if (!posix) return std::string(windows_path);
  std::string shown = ValidUtf8(*posix);
  // A trailing backslash is kept as "/", except when the result is the root "/", which would
  // otherwise read "//".
  if (shown != "/" && !windows_path.empty() && windows_path.back() == '\\') shown += '/';
  return shown;
}

}  // namespace zarn::platform
