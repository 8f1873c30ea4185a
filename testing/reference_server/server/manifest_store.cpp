/*
 * Keeps each machine folder's manifest in memory and on disk, as a base file plus an append-only
 * journal of commit records. Find loads a folder on first use: it parses the base, replays the
 * journal's complete records on top (skipping those the base already holds) and caches the result.
 * Commit updates the cached manifest, then either appends one record or rewrites the base and
 * removes the journal. A failure to store drops the cached entry, so the next call reads the disk
 * again. Public calls take the mutex; Find and WriteBase expect it held.
 */
#include "server/manifest_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "server/account_store.h"

namespace zarn::refserver {
namespace {

constexpr char kBaseName[] = "/manifest";
constexpr char kJournalName[] = "/manifest.journal";
// Below this the journal is never folded: small manifests are cheap to rewrite either way.
constexpr int64_t kMinFoldBytes = 4 << 20;

struct Record {
  std::string hash;
  std::string user_text;
  std::vector<std::pair<std::string, VersionRecord>> versions;
};

// "commit HASH USERLEN COUNT\n" USERTEXT "\n", then COUNT lines "PATH|VERSION\n".
std::string FormatRecord(const std::string& hash, const std::string& user_text,
                         const std::vector<CommittedFile>& files) {
  // Only files that add a version get a line; replay needs the versions and the final hash, and
  // the hash is stored whole.
  size_t count = 0;
  for (const CommittedFile& f : files) count += f.add_version ? 1 : 0;
  std::string out = "commit " + hash + " " + std::to_string(user_text.size()) + " " +
                    std::to_string(count) + "\n" + user_text + "\n";
  out.reserve(out.size() + files.size() * 160);
  for (const CommittedFile& f : files) {
    if (!f.add_version) continue;
    out.append(f.path).append(1, '|').append(f.version.Format()).append(1, '\n');
  }
  return out;
}

// The complete records of a journal; a record cut short (a crash while appending) ends it.
std::vector<Record> ParseJournal(const std::string& text) {
  std::vector<Record> records;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t head_end = text.find('\n', pos);
    if (head_end == std::string::npos) break;
    // %40s stops at 40 characters, which fits the 41-byte buffer with its terminator.
    char hash[41] = {};
    unsigned long long user_length = 0, count = 0;
    const std::string head = text.substr(pos, head_end - pos);
    if (std::sscanf(head.c_str(), "commit %40s %llu %llu", hash, &user_length, &count) != 3) break;
    Record record;
    record.hash = hash;
    size_t at = head_end + 1;
    // The user text is length-prefixed, so it may hold newlines; the byte right after it must be
    // '\n'.
    if (at + user_length + 1 > text.size() || text[at + user_length] != '\n') break;
    record.user_text = text.substr(at, user_length);
    at += user_length + 1;
    bool whole = true;
    for (unsigned long long i = 0; i < count; ++i) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) {
        whole = false;
        break;
      }
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      // Splits at the last bar, so a path may itself contain '|'.
      const size_t bar = line.rfind('|');
      auto version = bar == std::string::npos ? std::nullopt : ParseVersionLine(line.substr(bar + 1));
      if (!version) {
        whole = false;
        break;
      }
      record.versions.emplace_back(line.substr(0, bar), *version);
    }
    // A partial record ends the parse, and any bytes after it are ignored.
    if (!whole) break;
    records.push_back(std::move(record));
    pos = at;
  }
  return records;
}

bool Append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return fd >= 0 && WriteAndClose(fd, bytes);
}

}  // namespace

ManifestStore::Entry* ManifestStore::Find(const std::string& folder) {
  auto found = entries_.find(folder);
  if (found != entries_.end()) return &found->second;
  Entry entry;
  // With no base file the entry starts empty; it only exists if the journal holds records.
  std::optional<std::string> base = ReadWholeFile(folder + kBaseName);
  if (base) {
    auto parsed = ServerManifest::Parse(*base);
    if (!parsed) return nullptr;  // unreadable: not cached, read again next time
    entry.manifest = std::move(*parsed);
    entry.exists = true;
    entry.base_bytes = static_cast<int64_t>(base->size());
  }
  if (std::optional<std::string> journal = ReadWholeFile(folder + kJournalName)) {
    std::vector<Record> records = ParseJournal(*journal);
    // Records up to the one whose hash the base carries are in the base already.
    size_t first = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      // The last record whose hash equals the base's marks where replay starts. For example, with
      // four records and a match at index 1, records 2 and 3 replay. With no match, every record
      // replays.
      if (entry.exists && records[i].hash == entry.manifest.hash()) first = i + 1;
    }
    for (size_t i = first; i < records.size(); ++i) {
      for (auto& [path, version] : records[i].versions) entry.manifest.AddVersion(path, version);
      entry.manifest.set_hash(records[i].hash);
      entry.manifest.set_user_text(records[i].user_text);
      entry.exists = true;
    }
    // Counts the whole file, any torn tail included, toward the fold threshold.
    entry.journal_bytes = static_cast<int64_t>(journal->size());
  }
  // Cached even when nothing exists, so Commit can build on the empty manifest.
  return &entries_.emplace(folder, std::move(entry)).first->second;
}

std::optional<ServerManifest> ManifestStore::Load(const std::string& folder) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(folder);
  if (entry == nullptr || !entry->exists) return std::nullopt;
  return entry->manifest;
}

std::optional<ServerManifest> ManifestStore::LoadPart(const std::string& folder,
                                                      const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(folder);
  if (entry == nullptr || !entry->exists) return std::nullopt;
  return entry->manifest.Subset(paths);
}

std::optional<std::string> ManifestStore::Hash(const std::string& folder) {
  std::lock_guard lock(mutex_);
  Entry* entry = Find(folder);
  if (entry == nullptr || !entry->exists) return std::nullopt;
  return entry->manifest.hash();
}

bool ManifestStore::WriteBase(const std::string& folder, Entry& entry) {
  const std::string text = entry.manifest.Write();
  // The base is replaced before the journal goes. If the process stops between the two steps, the
  // journal's records are skipped on the next load through the hash match.
  if (!WriteFileAtomic(folder + kBaseName, text)) return false;
  std::error_code ec;
  std::filesystem::remove(folder + kJournalName, ec);
  entry.base_bytes = static_cast<int64_t>(text.size());
  entry.journal_bytes = 0;
  // A journal that cannot be removed makes the call fail even though the base was written.
  return !ec;
}

bool ManifestStore::Save(const std::string& folder, const ServerManifest& manifest) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry; it is erased again if writing fails.
  Entry& entry = entries_[folder];
  entry.exists = true;
  entry.manifest = manifest;
  if (WriteBase(folder, entry)) return true;
  entries_.erase(folder);
  return false;
}

std::optional<std::string> ManifestStore::Commit(const std::string& folder,
                                                 const std::string& user_text,
                                                 const std::vector<CommittedFile>& files) {
  std::lock_guard lock(mutex_);
  Entry* found = Find(folder);
  if (found == nullptr) return std::nullopt;
  Entry& entry = *found;
  std::vector<std::string> fresh, known;
  for (const CommittedFile& f : files) {
    // Holds is checked before any version of the batch is added, so a path new to the manifest
    // counts as fresh each time it appears in the batch.
    auto& list = entry.manifest.Holds(f.path) ? known : fresh;
    list.push_back(f.path);
    // Each list interleaves path and digest.
    list.push_back(f.version.digest);
  }
  entry.manifest.AdvanceHash(fresh, known);
  for (const CommittedFile& f : files) {
    if (f.add_version) entry.manifest.AddVersion(f.path, f.version);
  }
  entry.manifest.set_user_text(user_text);
  entry.exists = true;
  const std::string hash = entry.manifest.hash();
  const std::string record = FormatRecord(hash, user_text, files);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  bool stored = false;
  // Folds when the journal plus this record would exceed the larger of the base and 4 MiB. For
  // example, a 10 MiB base, a 9.9 MiB journal and a 200 KiB record give 10.1 MiB, so the base is
  // rewritten and the record itself is never appended.
  if (entry.journal_bytes + static_cast<int64_t>(record.size()) >
      std::max(entry.base_bytes, kMinFoldBytes)) {
    stored = WriteBase(folder, entry);
  } else if (Append(folder + kJournalName, record)) {
    entry.journal_bytes += static_cast<int64_t>(record.size());
    stored = true;
  } else {
    // A record may be torn: the base alone must hold the whole manifest from now on.
    stored = WriteBase(folder, entry);
  }
  // The cached manifest has already advanced; erasing it makes the next call reread disk instead
  // of serving a commit that was not stored.
  if (!stored) {
    entries_.erase(folder);
    return std::nullopt;
  }
  return hash;
}

}  // namespace zarn::refserver
