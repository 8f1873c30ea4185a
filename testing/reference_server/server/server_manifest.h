// The server's record of one machine's backed-up files: the text form it sends for "manifest",
// and the hash chain it advances with every committed batch so that "manifest_hash2" matches
// the client's own computation. Not thread-safe; the store serialises access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::refserver {

inline constexpr char kEmptyHash[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

struct VersionRecord {
  uint32_t backup_time = 0;
  uint32_t modified_time = 0;
  uint32_t creation_time = 0;
  int64_t size = 0;         // -1: deletion
  int64_t patch_size = -1;  // -1: whole content
  std::string digest;
  int64_t stored_size = 0;
  uint32_t attributes = 0;

  bool IsDeletion() const { return size == -1; }
  bool IsPatch() const { return !IsDeletion() && patch_size != -1; }
  std::string Format() const;
};

// Reads a version line by its field count (8; 6 or 7; 1 to 5); nullopt for 9 or more fields.
std::optional<VersionRecord> ParseVersionLine(std::string_view line);

class ServerManifest {
 public:
  ServerManifest() = default;

  static std::optional<ServerManifest> Parse(const std::string& text);
  std::string Write() const;
  // The same hash and user text with only the versions of `paths` (those it holds).
  ServerManifest Subset(const std::vector<std::string>& paths) const;

  const std::string& hash() const { return hash_; }
  void set_hash(std::string hash) { hash_ = std::move(hash); }
  const std::string& user_text() const { return user_text_; }
  void set_user_text(std::string text) { user_text_ = std::move(text); }

  bool Holds(const std::string& path) const { return files_.count(path) != 0; }
  const std::vector<VersionRecord>* Versions(const std::string& path) const;
  void AddVersion(const std::string& path, const VersionRecord& version);
  // Index of the version a restore for `when` selects: the newest one whose backup time is at
  // or before `when` (the newest of all for 0); nullopt when none or it is a deletion.
  std::optional<size_t> SelectVersion(const std::string& path, uint32_t when) const;

  // Advances the hash over (path, digest) pairs: new paths first, then known ones.
  void AdvanceHash(const std::vector<std::string>& new_entries,
                   const std::vector<std::string>& known_entries);

 private:
  std::string user_text_;
  std::string hash_ = kEmptyHash;
  std::map<std::string, std::vector<VersionRecord>> files_;
};

}  // namespace zarn::refserver
