// The machines' manifests, kept in memory once read and written as a base text ("manifest",
// the manifest's text form) plus a journal of the batches committed since ("manifest.journal"),
// so that a commit costs the size of its batch, not of the manifest. The journal is folded into
// the base once it outgrows it. A record carries the hash it leads to: after a crash between
// writing a new base and dropping the journal, the records the base already holds are skipped.
// Thread-safe; one mutex serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/server_manifest.h"

namespace zarn::refserver {

struct CommittedFile {
  std::string path;
  VersionRecord version;     // with its backup time
  bool add_version = true;   // false: advances the hash only (a refused patch)
};

class ManifestStore {
 public:
  ManifestStore() = default;
  ManifestStore(const ManifestStore&) = delete;
  ManifestStore& operator=(const ManifestStore&) = delete;

  // `folder` is the machine's folder; nullopt when it has no manifest (or it cannot be read).
  std::optional<ServerManifest> Load(const std::string& folder);
  // Only the hash, the user text and the versions of `paths`.
  std::optional<ServerManifest> LoadPart(const std::string& folder,
                                         const std::vector<std::string>& paths);
  std::optional<std::string> Hash(const std::string& folder);
  // Replaces the manifest (base written, journal dropped).
  bool Save(const std::string& folder, const ServerManifest& manifest);
  // Commits one batch onto the machine's manifest (an empty one when it has none): the hash
  // advances over the files the manifest did not hold, then those it held (both in batch
  // order), the versions are added and the user text replaced. The new hash, or nullopt when
  // it cannot be stored (the manifest in memory is then read again from disk next time).
  std::optional<std::string> Commit(const std::string& folder, const std::string& user_text,
                                    const std::vector<CommittedFile>& files);

 private:
  struct Entry {
    bool exists = false;
    ServerManifest manifest;
    int64_t base_bytes = 0;
    int64_t journal_bytes = 0;
  };
  Entry* Find(const std::string& folder);
  bool WriteBase(const std::string& folder, Entry& entry);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace zarn::refserver
