// The manifest: every backed-up file of this machine with each of its versions, as the data
// server keeps it, plus the hash chain that lets a run tell from one short reply whether its copy
// is still the server's.
//
// Text form (what the server sends and what the state database stores):
//   "USER\n" <user text, ending in "\n" when not empty> "_hash|" <hash> "\n\n\n"
//   "FILES\n" then per file: <path> "\n" <version line> "\n" ... "\n"
// Version line: backup:modified:created:size:patch:digest:stored:attributes (attributes octal).
//
// Paths are keys compared exactly (platform::SamePath): "a.txt" and "A.txt" are two files.
// A Manifest belongs to one thread at a time; nothing here locks.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarn {

class PathBlocks;

// SHA-1 of empty input: the hash of a new, empty manifest.
inline constexpr std::string_view kEmptyManifestHash = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// A content digest as written in a version line. Normally 40 lower-case hex digits, held as
// 20 bytes; any other text is kept verbatim so that a manifest writes back what it read.
class DigestText {
 public:
  DigestText() = default;
  explicit DigestText(std::string_view text);
  DigestText(const DigestText& other);
  DigestText& operator=(const DigestText& other);
  DigestText(DigestText&& other) noexcept;
  DigestText& operator=(DigestText&& other) noexcept;
  ~DigestText();

  std::string ToString() const;
  void AppendTo(std::string& out) const;
  size_t size() const;
  bool operator==(const DigestText& other) const;

 private:
  enum Kind : uint8_t { kInline, kPackedHex, kHeap };
  // A long text lives on the heap, its pointer in bytes_: a version line keeps 22 bytes for its
  // digest, and a manifest holds millions of them.
  std::string* Heap() const;
  void SetHeap(std::string* text);
  void Release();

  std::array<uint8_t, 20> bytes_{};
  Kind kind_ = kInline;
  uint8_t length_ = 0;  // kInline only
};

// One version line.
class FileVersion {
 public:
  FileVersion() = default;
  FileVersion(uint32_t backup_time, uint32_t modified_time, uint32_t creation_time, int64_t size,
              int64_t patch_size, std::string_view digest, int64_t stored_size,
              uint32_t attributes);

  // Appends the version line (no line end) to out.
  void Format(std::string& out) const;
  std::string ToString() const;

  uint32_t GetBackupTime() const { return backup_time_; }
  uint32_t GetModifiedTime() const { return modified_time_; }
  uint32_t GetCreationTime() const { return creation_time_; }
  int64_t GetSize() const { return size_; }  // -1: a deletion
  int64_t GetPatchSize() const { return patch_size_; }  // -1: the whole file was stored
  std::string GetDigest() const { return digest_.ToString(); }
  int64_t GetStoredSize() const { return stored_size_; }
  uint32_t GetAttributes() const { return attributes_; }
  bool IsLive() const { return size_ != -1; }
  void SetBackupTime(uint32_t seconds) { backup_time_ = seconds; }

  bool operator==(const FileVersion& other) const = default;

 private:
  uint32_t backup_time_ = 0;
  uint32_t modified_time_ = 0;
  uint32_t creation_time_ = 0;
  uint32_t attributes_ = 0;
  int64_t size_ = 0;
  int64_t patch_size_ = 0;
  int64_t stored_size_ = 0;
  DigestText digest_;
};

// Oldest first, newest last. A manifest's own lists live in its pool (see Manifest); a copy taken
// out of it uses the ordinary heap.
using FileVersionArray = std::pmr::vector<FileVersion>;

// Reads one version line. Lines of 1 to 8 ':'-separated fields are accepted (see manifest.cpp
// for which field is which); nullopt for 9 or more fields. Numbers are read leniently (leading
// digits; none gives 0), as the server's own reader does.
std::optional<FileVersion> ParseFileVersion(std::string_view line);

// True when no live version stands at `when`: with 0 the newest version decides; otherwise the
// newest version whose backup time is at or before `when`. No such version: true.
bool IsDeletedAt(const FileVersionArray& versions, uint32_t when);

// A file block as read from a compressed unit of the stored row and not changed since: the
// store may keep that unit's bytes. kNoStoredUnit: new, changed, or read from elsewhere.
inline constexpr uint32_t kNoStoredUnit = UINT32_MAX;

// A path with its versions. Never has an empty version list while in a manifest.
class ManifestFile {
 public:
  ManifestFile(std::string_view path, FileVersionArray versions)
      : path_(path), versions_(std::move(versions)) {}
  // Valid while the owning Manifest lives.
  std::string_view GetPath() const { return path_; }
  const FileVersionArray& GetVersions() const { return versions_; }
  const FileVersion& GetNewest() const { return versions_.back(); }
  uint32_t GetStoredUnit() const { return stored_unit_; }
  // Appends the file's block of the text: path, version lines, empty line.
  void AppendBlock(std::string& out) const;

 private:
  friend class Manifest;
  std::string_view path_;
  FileVersionArray versions_;
  uint32_t stored_unit_ = kNoStoredUnit;
};

class Manifest;

// Units of file blocks that a manifest reads only once one of their paths is asked for: the
// deleted files of a long history, which a run rarely touches (see stored_manifest_layout.h).
class ManifestUnitSource {
 public:
  virtual ~ManifestUnitSource() = default;
  // A unit not read yet that may hold the path; kNoStoredUnit when none does.
  virtual uint32_t UnitOf(std::string_view path) const = 0;
  // Reads the unit's blocks into the manifest, each marked with the unit; false (logged) when it
  // cannot. A unit is read once.
  virtual bool Read(uint32_t unit, Manifest& manifest) = 0;
  virtual bool IsUnread(uint32_t unit) const = 0;
  virtual std::vector<uint32_t> UnreadUnits() const = 0;
  virtual uint64_t UnreadFiles() const = 0;
};

// Feeds the UTF-8 bytes of each text (no terminator) into a running SHA-1.
bool HashManifestLines(EVP_MD_CTX* context, const std::vector<std::string>& texts);

class Manifest {
 public:
  Manifest();
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // The USER section without its hash line; opaque here.
  const std::string& GetUserText() const { return user_text_; }
  void SetUserText(std::string text) { user_text_ = std::move(text); }

  const std::string& GetHash() const { return hash_; }
  void SetHash(std::string hash) { hash_ = std::move(hash); }

  // The next link of the hash chain: SHA-1 over the current hash (its first 40 characters; the
  // chain's hashes always have 40), then each text of new_entries, then each of known_entries.
  // Either list may be null. The server computes the same value. False (hash unchanged, error
  // logged) only when the digest cannot be computed.
  bool UpdateHash(const std::vector<std::string>* new_entries,
                  const std::vector<std::string>* known_entries);

  // The manifest text. Reserves from the size hint and sets the hint to the length + 1.
  std::string Write();
  // The same text handed to `sink` in consecutive pieces of about 64 KiB, so that a writer
  // never holds it whole; sets the hint as Write does.
  void WriteInPieces(const std::function<void(std::string_view)>& sink);
  size_t GetTextSizeHint() const { return text_size_hint_; }
  // Appends the text before the first file block (the USER section and "FILES").
  void AppendHeader(std::string& out) const;

  // Appends a copy of the version to the path's file, creating the entry for a new path.
  void AddVersion(std::string_view path, const FileVersion& version);

  // when < 0: any entry (even a deleted one); 0: the newest version is live; otherwise the
  // newest version backed up at or before `when` (Unix seconds, compared as the 32-bit backup
  // times) exists and is live. Absent path: false.
  bool HasFile(std::string_view path, int64_t when) const;
  // Modified time of the newest version; 0 when absent.
  uint32_t GetLatestModifiedTime(std::string_view path) const;
  // Size of the newest version (-1 for a deletion); 0 when absent.
  int64_t GetFileSize(std::string_view path) const;
  // The manifest paths that the file system takes for the same file as `path` and whose newest
  // version is live. Path identity is exact on this system, so this is at most `path` itself:
  // a live "A.txt" is never reported for "a.txt".
  std::vector<std::string> ListLiveCaseVariants(std::string_view path) const;

  // Null when absent. Valid until the path is next changed. Reads the unit that holds the path
  // when it is not read yet.
  const ManifestFile* FindFile(std::string_view path) const;
  size_t GetFileCount() const;
  // Calls fn(const ManifestFile&) for every file, in no particular order. Files of units not
  // read yet (deleted files, never live: ReadUnits first for those) are not visited; fn must not
  // look up paths that are not in the manifest's files already.
  template <typename Fn>
  void ForEachFile(Fn&& fn) const {
    for (const auto& entry : files_) fn(entry.second);
  }

  // Used by ParseManifest.
  void SetTextSizeHint(size_t hint) { text_size_hint_ = hint; }
  void ReserveFiles(size_t count);
  // Replaces (or creates) the path's whole version list; an empty list is ignored. unit: the
  // stored unit the block was read from.
  void ReplaceVersions(std::string_view path, FileVersionArray versions,
                       uint32_t unit = kNoStoredUnit);
  // Used by the stored manifest once the file's block is stored in that unit.
  void SetStoredUnit(const ManifestFile& file, uint32_t unit);
  // Units of deleted files read on demand (a manifest loaded by a run; see FindFile).
  void SetUnitSource(std::unique_ptr<ManifestUnitSource> source);
  // Reads every unit not read yet from index `first` on; false when one could not be read.
  bool ReadUnits(uint32_t first);
  bool IsUnitUnread(uint32_t unit) const { return units_ && units_->IsUnread(unit); }

 private:
  struct PathHash {
    size_t operator()(std::string_view path) const;
  };
  struct PathEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };

  // Copies the path into storage that lives as long as the manifest.
  std::string_view StorePath(std::string_view path);

  std::string user_text_;
  std::string hash_;
  size_t text_size_hint_ = 0;
  std::unique_ptr<PathBlocks> arena_;  // the paths, a megabyte a block
  // The files and their version lists grow all through a run while every file's transient
  // buffers come and go; from the heap, each small entry pinned the space around it, and a
  // large first run left tens of megabytes of free but unusable heap.
  std::unique_ptr<std::pmr::unsynchronized_pool_resource> pool_;
  std::pmr::unordered_map<std::string_view, ManifestFile, PathHash, PathEqual> files_;
  std::unique_ptr<ManifestUnitSource> units_;
};

// Parses a manifest text. Null, with the error "Attempting to parse invalid manifest" logged,
// when the text is not valid UTF-8 or a FILES section holds a bad version line ("Invalid patch
// in manifest: %s" is logged first for the line). Callers treat null as no manifest.
std::unique_ptr<Manifest> ParseManifest(std::string_view text);

// ParseManifest over a text that arrives in pieces (as it is decompressed), without ever holding
// the whole text: the same manifest and the same messages. Sections are told apart line by line,
// so pieces are whole lines. One thread.
class ManifestParser {
 public:
  // expected_size: roughly how long the text will be (sizes the file table); 0 if unknown.
  explicit ManifestParser(size_t expected_size);
  ~ManifestParser();
  ManifestParser(const ManifestParser&) = delete;
  ManifestParser& operator=(const ManifestParser&) = delete;

  // The next lines of the text, each with its line end ("" is fine).
  void Feed(std::string_view lines);
  // The text after the last line end (possibly empty) ends it: the manifest, or null as
  // ParseManifest gives it, with its messages. Call once.
  std::unique_ptr<Manifest> Finish(std::string_view last_line);

 private:
  enum class Section : uint8_t { kNone, kUser, kFiles, kOther };

  void TakeLine(std::string_view line, bool ended);
  void SectionLine(std::string_view line);
  void EndSection();
  void CloseFile();

  std::unique_ptr<Manifest> manifest_;
  size_t length_ = 0;
  bool utf8_ = true;
  bool failed_ = false;
  std::string bad_line_;  // the first version line that did not parse
  Section section_ = Section::kNone;
  bool held_empty_line_ = false;  // may yet turn out to open a section separator
  bool user_has_body_ = false;
  std::string user_body_;
  std::string path_;
  bool has_path_ = false;
  FileVersionArray versions_;
};

}  // namespace zarn
