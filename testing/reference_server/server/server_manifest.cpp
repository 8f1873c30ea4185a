/*
 * Reads and writes a machine's manifest text: sections separated by "\n\n\n". A USER section holds
 * free text plus one "_hash|" line. A FILES section holds blocks, each a path line followed by
 * colon-separated version lines and ended by an empty line. Versions are appended per path in
 * order. SelectVersion walks them backwards for a restore, and AdvanceHash chains a SHA-1 over the
 * previous hash and each batch's entries.
 */
#include "server/server_manifest.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "server/digest.h"

namespace zarn::refserver {
namespace {

// Always returns at least one piece. "" gives one empty string, and "a::b" gives "a", "", "b".
std::vector<std::string> Split(std::string_view text, char c) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(c, start);
    if (end == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// No error check: text that is not a number reads as 0.
uint32_t U32(const std::string& s, int base) {
  return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, base));
}
int64_t ToInt64(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

}  // namespace

// Always writes the 8-field form, with attributes in octal.
std::string VersionRecord::Format() const {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%u:%u:%u:%" PRId64 ":%" PRId64 ":%s:%" PRId64 ":%o",
                backup_time, modified_time, creation_time, size, patch_size, digest.c_str(),
                stored_size, attributes);
  return buffer;
}

std::optional<VersionRecord> ParseVersionLine(std::string_view line) {
  std::vector<std::string> f = Split(line, ':');
  VersionRecord v;
  // Starts at 0 rather than the struct's -1, so a short line without this field reads as patch
  // size 0.
  v.patch_size = 0;
  const size_t n = f.size();
  if (n >= 9) return std::nullopt;
  // Example: "100:90:80:5:-1:abc:5:644" gives backup 100, modified 90, creation 80, size 5, whole
  // content, digest abc, stored 5, and attributes octal 644 (420).
  if (n == 8) {
    v.backup_time = U32(f[0], 10);
    v.modified_time = U32(f[1], 10);
    v.creation_time = U32(f[2], 10);
    v.size = ToInt64(f[3]);
    v.patch_size = ToInt64(f[4]);
    v.digest = f[5];
    v.stored_size = ToInt64(f[6]);
    v.attributes = U32(f[7], 8);
  } else if (n >= 6) {
    v.backup_time = U32(f[0], 10);
    v.modified_time = U32(f[1], 10);
    v.size = ToInt64(f[2]);
    v.patch_size = ToInt64(f[3]);
    v.digest = f[4];
    v.stored_size = ToInt64(f[n == 7 ? 6 : 5]);
  } else {
    if (n > 0) v.modified_time = U32(f[0], 10);
    if (n > 1) v.size = ToInt64(f[1]);
    if (n > 2) v.patch_size = ToInt64(f[2]);
    if (n > 3) v.digest = f[3];
    if (n > 4) v.stored_size = ToInt64(f[4]);
  }
  return v;
}

std::optional<ServerManifest> ServerManifest::Parse(const std::string& text) {
  ServerManifest m;
  size_t start = 0;
  std::vector<std::string> sections;
  for (;;) {
    size_t end = text.find("\n\n\n", start);
    sections.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 3;
  }
  for (const std::string& section : sections) {
    // Sections starting with neither "USER\n" nor "FILES\n" are ignored.
    if (section.rfind("USER\n", 0) == 0) {
      std::vector<std::string> lines = Split(std::string_view(section).substr(5), '\n');
      std::string user;
      bool found = false;
      for (size_t i = 0; i < lines.size(); ++i) {
        // Only the first "_hash|" line becomes the hash; any later one stays in the user text.
        // Example: "USER\nname|x\n_hash|h" gives user text "name|x\n" and hash "h", and Write
        // turns that back into the same prefix.
        if (!found && lines[i].rfind("_hash|", 0) == 0) {
          m.hash_ = lines[i].substr(6);
          found = true;
          continue;
        }
        user += lines[i];
        if (i + 1 < lines.size()) user += '\n';
      }
      m.user_text_ = user;
    } else if (section.rfind("FILES\n", 0) == 0) {
      std::vector<std::string> lines = Split(std::string_view(section).substr(6), '\n');
      std::string path;
      std::vector<VersionRecord> versions;
      // A path with no versions is dropped. A path repeated later replaces its earlier block.
      auto close_block = [&] {
        if (!path.empty() && !versions.empty()) m.files_[path] = versions;
        path.clear();
        versions.clear();
      };
      for (const std::string& line : lines) {
        if (line.empty()) {
          close_block();
        } else if (path.empty()) {
          path = line;
        } else {
          auto v = ParseVersionLine(line);
          // A single line with 9 or more fields fails the whole parse.
          if (!v) return std::nullopt;
          versions.push_back(*v);
        }
      }
      // Keeps a last block that has no empty line after it.
      close_block();
    }
  }
  return m;
}

std::string ServerManifest::Write() const {
  std::string out = "USER\n" + user_text_;
  if (!user_text_.empty() && user_text_.back() != '\n') out += '\n';
  out += "_hash|" + hash_ + "\n\n\nFILES\n";
  for (const auto& [path, versions] : files_) {
    out += path + "\n";
    for (const VersionRecord& v : versions) out += v.Format() + "\n";
    out += "\n";
  }
  return out;
}

ServerManifest ServerManifest::Subset(const std::vector<std::string>& paths) const {
  ServerManifest part;
  part.user_text_ = user_text_;
  part.hash_ = hash_;
  for (const std::string& path : paths) {
    auto it = files_.find(path);
    // Paths not held are skipped.
    if (it != files_.end()) part.files_.insert(*it);
  }
  return part;
}

const std::vector<VersionRecord>* ServerManifest::Versions(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

void ServerManifest::AddVersion(const std::string& path, const VersionRecord& version) {
  files_[path].push_back(version);
}

std::optional<size_t> ServerManifest::SelectVersion(const std::string& path, uint32_t when) const {
  const auto* versions = Versions(path);
  if (versions == nullptr || versions->empty()) return std::nullopt;
  // Walks from the newest entry back. Example: backup times 10, 20, 30 give index 1 for when 25,
  // index 2 for 0, and nullopt for 5. A selected deletion gives nullopt, not an older version.
  for (size_t i = versions->size(); i-- > 0;) {
    if (when == 0 || (*versions)[i].backup_time <= when) {
      if ((*versions)[i].IsDeletion()) return std::nullopt;
      return i;
    }
  }
  return std::nullopt;
}

void ServerManifest::AdvanceHash(const std::vector<std::string>& new_entries,
                                 const std::vector<std::string>& known_entries) {
  Sha1 sha;
  // The previous hash's hex text and each entry are fed with no separators, so both the order and
  // the split into lists change the result.
  sha.Update(hash_);
  for (const std::string& s : new_entries) sha.Update(s);
  for (const std::string& s : known_entries) sha.Update(s);
  hash_ = sha.FinishHex();
}

}  // namespace zarn::refserver
