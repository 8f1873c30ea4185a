// Rebuilds stored contents from their fragments and file versions from their chain of whole
// contents and patches. Any thread (the store serialises its own access).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/account_store.h"
#include "server/server_manifest.h"

namespace zarn::refserver {

// Decodes a content from any nine of its fragments and checks its SHA-0 digest.
std::optional<std::string> RebuildContent(AccountStore& store, const std::string& user_hash,
                                          const std::string& digest, int64_t stored_size,
                                          std::string* why);

// The full content of version `index` of `path`: the newest whole content at or before it with
// every later patch applied in order. A deletion inside that chain breaks it.
std::optional<std::string> RebuildVersion(AccountStore& store, const std::string& user_hash,
                                          const ServerManifest& manifest, const std::string& path,
                                          size_t index, std::string* why);

// The content of the path's newest version with `patch` applied; used to accept a patch.
std::optional<std::string> ApplyPatchToLatest(AccountStore& store, const std::string& user_hash,
                                              const ServerManifest& manifest,
                                              const std::string& path, const std::string& patch,
                                              int64_t new_size, std::string* why);

}  // namespace zarn::refserver
