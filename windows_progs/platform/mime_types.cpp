/*
 * Maps file extensions to MIME types, and types to descriptions, by reading the MIME-info files in
 * a list of folders. The first type lookup, made under the lock, reads every folder's globs2 once.
 * Each folder is folded into its own maps, then merged into the class maps, so entries an earlier
 * folder already set survive. Description reads "<type>.xml" from the first folder that has a
 * comment and caches the result, including an empty one. SystemMimeFolders builds the folder list
 * in XDG order.
 */
#include "platform/mime_types.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zarn::platform {
namespace {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change; other bytes, UTF-8 included, pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extension of a "*.ext" pattern, or nullopt for any other pattern.
std::optional<std::string> PlainExtension(std::string_view glob) {
  // At least one character must follow "*.", so "*." alone is rejected.
  if (glob.size() < 3 || glob.compare(0, 2, "*.") != 0) return std::nullopt;
  std::string_view ext = glob.substr(2);
  // A further wildcard or escape makes the pattern not a plain extension: "*.[ch]" gives nullopt.
  if (ext.find_first_of("*?[]\\") != std::string_view::npos) return std::nullopt;
  return std::string(ext);
}

std::string DecodeEntities(std::string_view text) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        // substr clamps at the end of the text, so a cut-off "&am" at the end does not match and
        // is copied as written.
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

MimeTypes::MimeTypes(std::vector<std::string> mime_folders) : folders_(std::move(mime_folders)) {}

void MimeTypes::LoadGlobs() {
  // Set before reading, so a folder whose globs2 cannot be opened is not retried; its failed
  // stream just yields no lines.
  if (loaded_) return;
  loaded_ = true;
  for (const std::string& folder : folders_) {
    std::ifstream in(folder + "/globs2");
    // Within a folder the highest weight wins; an earlier folder keeps what it set.
    std::map<std::string, Glob> folded, exact;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t first = line.find(':');
      // Lines have the form weight:type:glob[:flags]. For "50:text/plain:*.txt", the weight is 50,
      // the type is text/plain, the glob is "*.txt" and the flags are empty.
      size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      size_t third = line.find(':', second + 1);
      std::string glob = line.substr(second + 1, third == std::string::npos ? third : third - second - 1);
      std::string flags = third == std::string::npos ? "" : line.substr(third + 1);
      std::optional<std::string> ext = PlainExtension(glob);
      if (!ext) continue;
      // atoi gives 0 for a weight that is not a number.
      Glob entry{std::atoi(line.substr(0, first).c_str()), line.substr(first + 1, second - first - 1)};
      // Wrapping in commas matches "cs" only as a whole flag: flags "x,cs" match, "csx" does not.
      bool case_sensitive = ("," + flags + ",").find(",cs,") != std::string::npos;
      auto& target = case_sensitive ? exact : folded;
      std::string key = case_sensitive ? *ext : AsciiLower(*ext);
      auto found = target.find(key);
      // On equal weights, the line read first is kept.
      if (found == target.end() || found->second.weight < entry.weight) target[key] = entry;
    }
    folded_.merge(folded);  // keys present already stay as they were
    case_sensitive_.merge(exact);
  }
}

std::optional<std::string> MimeTypes::TypeOfExtension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  LoadGlobs();
  // The exact text is tried before the lower-cased one, so a case-sensitive entry wins.
  auto exact = case_sensitive_.find(std::string(extension));
  if (exact != case_sensitive_.end()) return exact->second.type;
  auto folded = folded_.find(AsciiLower(extension));
  if (folded != folded_.end()) return folded->second.type;
  return std::nullopt;
}

std::string MimeTypes::Description(const std::string& type) {
  std::lock_guard<std::mutex> hold(lock_);
  auto cached = descriptions_.find(type);
  if (cached != descriptions_.end()) return cached->second;
  std::string description;
  // A type containing ".." is never turned into a path; its description stays empty and is cached.
  if (type.find("..") == std::string::npos) {
    for (const std::string& folder : folders_) {
      std::ifstream in(folder + "/" + type + ".xml");
      if (!in) continue;
      std::stringstream text;
      text << in.rdbuf();
      std::string xml = text.str();
      // The comment without a language attribute is the default one.
      size_t start = xml.find("<comment>");
      if (start == std::string::npos) continue;
      // 9 is the length of "<comment>".
      start += 9;
      size_t end = xml.find("</comment>", start);
      if (end == std::string::npos) continue;
      description = DecodeEntities(std::string_view(xml).substr(start, end - start));
      break;
    }
  }
  // Empty results are cached as well, so a file added later is not seen.
  descriptions_[type] = description;
  return description;
}

std::vector<std::string> SystemMimeFolders() {
  std::vector<std::string> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home == '/')
    folders.push_back(std::string(data_home) + "/mime");
  else if (home && *home == '/')
    folders.push_back(std::string(home) + "/.local/share/mime");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  // An empty XDG_DATA_DIRS counts as unset.
  std::string dirs = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  std::stringstream split(dirs);
  std::string dir;
  while (std::getline(split, dir, ':')) {
    // Empty segments, as in "a::b", and relative ones are skipped.
    if (!dir.empty() && dir[0] == '/') folders.push_back(dir + "/mime");
  }
  return folders;
}

}  // namespace zarn::platform
