/*
 * Expands the percent tokens of stored folder paths into the current user's folders.
 * ResolveShellFolderName scans the text for each %token%, hands a token that starts with "HK" to
 * RegistryToken, and otherwise (or when that gives nothing) to KeywordFolder. KeywordFolder looks
 * the lower-cased token up in ShellFolderKeywords and asks the platform for that folder.
 * RegistryToken expands its fallback through ResolveShellFolderName again, so the two recurse. No
 * state is kept between calls.
 */
#include "core/shell_folders.h"

#include <cstring>

#include "core/volume_map.h"
#include "platform/registry.h"
#include "platform/user_profiles.h"

namespace zarn {

// KeywordFolder searches this front to back until the nullptr sentinel, so the first entry of a
// keyword wins and the sentinel must stay last.
const ShellFolderKeyword ShellFolderKeywords[] = {
    {"admin tools", 48},
    {"application data", 26},
    {"recycle bin", 10},
    {"cd burn area", 59},
    {"common admin tools", 47},
    {"common application data", 35},
    {"common desktop", 25},
    {"common documents", 46},
    {"common favorites", 31},
    {"common music", 53},
    {"common pictures", 54},
    {"common program groups", 23},
    {"common start menu", 22},
    {"common startup", 24},
    {"common templates", 45},
    {"common videos", 55},
    {"control panel", 3},
    {"cookies", 33},
    {"desktop", 16},
    {"my computer", 17},
    {"favorites", 6},
    {"fonts", 20},
    {"history", 34},
    {"temporary internet files", 32},
    {"local application data", 28},
    {"my documents", 5},
    {"my music", 13},
    {"my pictures", 39},
    {"my videos", 14},
    {"profile", 40},
    {"program files", 38},
    {"common program files", 43},
    {"program groups", 2},
    {"recent files", 8},
    {"start menu", 11},
    {"startup", 7},
    {"system", 37},
    {"templates", 21},
    {"windows", 36},
    {nullptr, 0},
};

std::optional<std::string> GetSpecialFolderPath(int csidl) {
  return platform::SpecialFolderPath(csidl);
}

namespace {

// Re-expansion of inserted values stops after this many, so values that name each other in a
// circle cannot hold the expansion forever.
constexpr int kMaxRescans = 64;

std::string KeywordFolder(const std::string& token) {
  std::string lower = token;
  for (char& c : lower) {
    // Only ASCII capitals are folded: "My Documents" matches "my documents", while other letters
    // compare as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (const ShellFolderKeyword* k = ShellFolderKeywords; k->keyword; ++k) {
    if (lower != k->keyword) continue;
    std::optional<std::string> path = GetSpecialFolderPath(k->csidl);
    // A known keyword whose folder the platform cannot give yields an empty string, the same as an
    // unknown word.
    return path ? GetLongPath(*path) : std::string();
  }
  return std::string();
}

std::string RegistryToken(const std::string& token) {
  size_t bar = token.rfind('|');
  // Split at the last "|": "HKLM\Software\X\Folder|fallback" gives reference
  // "HKLM\Software\X\Folder" and fallback "fallback". With no "|" the fallback is empty.
  std::string reference = bar == std::string::npos ? token : token.substr(0, bar);
  std::string fallback = bar == std::string::npos ? std::string() : token.substr(bar + 1);
  size_t slash = reference.rfind('\\');
  if (slash != std::string::npos) {
    std::optional<std::string> value =
        platform::ReadRegString(reference.substr(0, slash), reference.substr(slash + 1));
    if (value) return *value;
  }
  // The fallback is expanded in turn, so it may hold its own %tokens%. An empty result makes the
  // caller try the whole token as a keyword.
  return ResolveShellFolderName(fallback);
}

}  // namespace

std::string ResolveShellFolderName(const std::string& input) {
  std::string text = input;
  size_t pos = 0;
  int rescans = 0;
  while (true) {
    size_t open = text.find('%', pos);
    if (open == std::string::npos) break;
    std::string token;
    size_t i = open + 1;
    bool closed = false;
    while (i < text.size()) {
      if (text[i] == '%') {
        // A doubled "%" counts as one literal "%" only once the token has text. A "%%" at the
        // token's start ends an empty token instead.
        if (!token.empty() && i + 1 < text.size() && text[i + 1] == '%') {
          token += '%';
          i += 2;
          continue;
        }
        closed = true;
        break;
      }
      token += text[i++];
    }
    if (!closed) break;
    std::string raw = text.substr(open, i + 1 - open);
    std::string replacement;
    // Only tokens longer than "HK" go to the registry, and an empty registry result still gets the
    // keyword lookup.
    if (token.size() > 2 && token.compare(0, 2, "HK") == 0) replacement = RegistryToken(token);
    if (replacement.empty()) replacement = KeywordFolder(token);
    // Example: "%my documents%\Work" with open 0 becomes the folder path plus "\Work", and
    // scanning restarts at 0, so tokens inside the inserted path expand too.
    text = text.substr(0, open) + replacement + text.substr(i + 1);
    // Resume at the start of the replacement, unless it would only come back to itself.
    if (replacement.find(raw) != std::string::npos || ++rescans > kMaxRescans)
      pos = open + replacement.size();
    else
      pos = open;
  }
  return text;
}

}  // namespace zarn
