#include "server/content_rebuild.h"

#include "server/digest.h"
#include "server/fragment_decoder.h"
#include "server/patch_apply.h"

namespace zarn::refserver {

std::optional<std::string> RebuildContent(AccountStore& store, const std::string& user_hash,
                                          const std::string& digest, int64_t stored_size,
                                          std::string* why) {
  int64_t recorded = -1;
  // The decoder uses the nine lowest present; reading the others would only cost time.
  auto fragments = store.LoadFragments(user_hash, digest, &recorded, kDataPieces);
  if (!fragments) {
    if (why != nullptr) *why = "content " + digest + " is not stored";
    return std::nullopt;
  }
  if (stored_size < 0) stored_size = recorded;
  auto content = DecodeFragments(*fragments, stored_size);
  if (!content) {
    if (why != nullptr) *why = "fewer than nine usable fragments of " + digest;
    return std::nullopt;
  }
  if (Sha0Hex(*content) != digest) {
    if (why != nullptr) *why = "fragments of " + digest + " rebuild a different content";
    return std::nullopt;
  }
  return content;
}

std::optional<std::string> RebuildVersion(AccountStore& store, const std::string& user_hash,
                                          const ServerManifest& manifest, const std::string& path,
                                          size_t index, std::string* why) {
  const auto* versions = manifest.Versions(path);
  if (versions == nullptr || index >= versions->size()) {
    if (why != nullptr) *why = "no such version of " + path;
    return std::nullopt;
  }
  size_t first = index;
  for (;;) {
    const VersionRecord& v = (*versions)[first];
    if (v.IsDeletion()) {
      if (why != nullptr) *why = "a patch of " + path + " follows a deletion";
      return std::nullopt;
    }
    if (!v.IsPatch()) break;
    if (first == 0) {
      if (why != nullptr) *why = "the first version of " + path + " is a patch";
      return std::nullopt;
    }
    --first;
  }
  std::optional<std::string> content;
  for (size_t i = first; i <= index; ++i) {
    const VersionRecord& v = (*versions)[i];
    auto stored = RebuildContent(store, user_hash, v.digest, v.stored_size, why);
    if (!stored) return std::nullopt;
    if (i == first) {
      content = std::move(stored);
    } else {
      content = ApplyPatch(*content, *stored, v.size, why);
      if (!content) return std::nullopt;
    }
  }
  return content;
}

std::optional<std::string> ApplyPatchToLatest(AccountStore& store, const std::string& user_hash,
                                              const ServerManifest& manifest,
                                              const std::string& path, const std::string& patch,
                                              int64_t new_size, std::string* why) {
  const auto* versions = manifest.Versions(path);
  if (versions == nullptr || versions->empty() || versions->back().IsDeletion()) {
    if (why != nullptr) *why = "no live version of " + path + " to patch";
    return std::nullopt;
  }
  auto base = RebuildVersion(store, user_hash, manifest, path, versions->size() - 1, why);
  if (!base) return std::nullopt;
  return ApplyPatch(*base, patch, new_size, why);
}

}  // namespace zarn::refserver
