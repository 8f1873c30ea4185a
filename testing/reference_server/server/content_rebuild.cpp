#include "server/content_rebuild.h"

#include <algorithm>
#include <vector>

#include "server/digest.h"
#include "server/fragment_decoder.h"
#include "server/large_buffer.h"
#include "server/patch_apply.h"

namespace zarn::refserver {

std::optional<std::string> RebuildContent(AccountStore& store, const std::string& user_hash,
                                          const std::string& digest, int64_t stored_size,
                                          std::string* why) {
  auto fail = [&](const std::string& text) -> std::optional<std::string> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  auto stored = store.OpenContent(user_hash, digest);
  if (!stored) return fail("content " + digest + " is not stored");
  if (stored_size < 0) stored_size = stored->stored_size();
  const std::string unusable = "fewer than nine usable fragments of " + digest;
  if (stored_size < 0) return fail(unusable);
  const int64_t fragment_size = FragmentSizeFor(stored_size);
  // The decoder uses the nine lowest present.
  std::vector<int> rows = stored->Present();
  if (rows.size() > static_cast<size_t>(kDataPieces)) rows.resize(kDataPieces);
  for (int row : rows) {
    if (stored->FragmentLength(row) != fragment_size) return fail(unusable);
  }
  FragmentDecoder decoder;
  if (!decoder.Init(rows)) return fail(unusable);

  // Contents run to GiBs: read the fragments a stretch at a time into small buffers, decode
  // each stretch into place and digest it while it is still in the cache. A content of one
  // stretch whose nine fragments lie one after another is read in one go.
  std::string content;
  ReserveLarge(content, static_cast<size_t>(fragment_size * kDataPieces));
  content.resize(static_cast<size_t>(fragment_size * kDataPieces));
  auto* out = reinterpret_cast<uint8_t*>(content.data());
  const int64_t stretch = std::min<int64_t>(128 * kFullPiece, fragment_size);
  std::vector<uint8_t> buffer(static_cast<size_t>(stretch * kDataPieces));
  const uint8_t* pieces[kDataPieces];
  for (int j = 0; j < kDataPieces; ++j) pieces[j] = buffer.data() + j * stretch;
  Sha0 sha;
  int64_t hashed = 0;
  for (int64_t offset = 0; offset < fragment_size; offset += stretch) {
    const int64_t span = std::min(stretch, fragment_size - offset);
    if (span != fragment_size || !stored->ReadAdjacent(rows, buffer.data())) {
      for (int j = 0; j < kDataPieces; ++j) {
        if (!stored->Read(rows[static_cast<size_t>(j)], offset, buffer.data() + j * stretch,
                          static_cast<size_t>(span))) {
          return fail("cannot read the fragments of " + digest);
        }
      }
    }
    decoder.Decode(pieces, span, out + offset * kDataPieces);
    const int64_t end = std::min(stored_size, (offset + span) * kDataPieces);
    sha.Update(out + hashed, static_cast<size_t>(end - hashed));
    hashed = end;
  }
  content.resize(static_cast<size_t>(stored_size));
  if (sha.FinishHex() != digest) return fail("fragments of " + digest + " rebuild a different content");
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
