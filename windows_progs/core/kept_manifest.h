// The manifest a backup run stored last, kept by the engine until its next run, so that the next
// run need not decompress and parse the stored row again: a long history makes that row tens of
// megabytes of text. The row lies in a database that members of the group may write, so the
// manifest is given back only for a row whose bytes are the very ones it was stored as (their
// SHA-256); any other row is parsed as it stands.
//
// Costs the manifest's memory between runs. Any thread; one run takes it at a time.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/manifest.h"

namespace zarn {

// The SHA-256 of a stored manifest row.
using StoredRowDigest = std::array<unsigned char, 32>;

// The digest of the row made of these pieces, in order; nullopt when it cannot be computed.
std::optional<StoredRowDigest> DigestStoredRow(const std::vector<std::string>& pieces);

class KeptManifest {
 public:
  KeptManifest() = default;
  KeptManifest(const KeptManifest&) = delete;
  KeptManifest& operator=(const KeptManifest&) = delete;

  // Keeps the manifest that was just stored as the row of that digest.
  void Keep(std::unique_ptr<Manifest> manifest, const StoredRowDigest& stored_as);
  // The kept manifest when row is byte for byte the row it was stored as; null otherwise. Nothing
  // is kept afterwards either way (the caller changes what it takes).
  std::unique_ptr<Manifest> TakeFor(std::span<const unsigned char> row);
  void Forget();

 private:
  std::mutex lock_;
  std::unique_ptr<Manifest> manifest_;
  StoredRowDigest stored_as_{};
};

}  // namespace zarn
