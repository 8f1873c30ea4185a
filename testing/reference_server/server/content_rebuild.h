// Composes file versions from their chain of whole contents and patches, and checks patches
// against the version they change, reading stored contents a piece at a time: memory stays
// bounded whatever the size of the files. Any thread (the store serialises its own access).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/account_store.h"
#include "server/content_reader.h"
#include "server/server_manifest.h"
#include "server/version_layout.h"

namespace zarn::refserver {

// Opens a stored content for reading and checks that its fragments rebuild its digest.
std::optional<ContentReader> OpenCheckedContent(AccountStore& store, const std::string& user_hash,
                                                const std::string& digest, int64_t stored_size,
                                                std::string* why);

// A file version whose chain (the newest whole content at or before it, then every later patch)
// has been checked: each content rebuilds its digest and each patch applies.
class VersionContent {
 public:
  int64_t size() const { return layout_.size(); }
  // Hands the version's bytes to sink in order, at most ContentReader::kMaxRead at a time,
  // reading the contents again as it goes. False when one can no longer be read or sink
  // returns false.
  bool Send(const std::function<bool(std::string_view)>& sink) const;

 private:
  friend std::optional<VersionContent> ComposeVersion(AccountStore&, const std::string&,
                                                      const ServerManifest&, const std::string&,
                                                      size_t, std::string*);
  friend bool PatchApplies(AccountStore&, const std::string&, const ServerManifest&,
                           const std::string&, const VersionRecord&, std::string*);
  struct Source {
    std::string digest;
    int64_t stored_size = 0;
  };
  // Adds the checked content to the sources; its number in the layout.
  int AddSource(const VersionRecord& version);
  std::optional<ContentReader> OpenSource(int source) const;

  AccountStore* store_ = nullptr;
  std::string user_hash_;
  std::vector<Source> sources_;
  VersionLayout layout_;
};

// Version `index` of `path`. A deletion inside its chain breaks it.
std::optional<VersionContent> ComposeVersion(AccountStore& store, const std::string& user_hash,
                                             const ServerManifest& manifest,
                                             const std::string& path, size_t index,
                                             std::string* why);

// True when the stored patch `patch` (a version record of `path`) applies to the path's newest
// version and gives the size the record states.
bool PatchApplies(AccountStore& store, const std::string& user_hash,
                  const ServerManifest& manifest, const std::string& path,
                  const VersionRecord& patch, std::string* why);

// The bytes of version `index` of `path` in memory, for checks of small files.
std::optional<std::string> RebuildVersion(AccountStore& store, const std::string& user_hash,
                                          const ServerManifest& manifest, const std::string& path,
                                          size_t index, std::string* why);

}  // namespace zarn::refserver
