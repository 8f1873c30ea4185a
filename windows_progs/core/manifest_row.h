// The stored manifest's row written by units (see stored_manifest_layout.h): a store keeps the
// sealed units whose files did not change where they lie, and writes the rest over the row in
// place when it fits the row's room, or into a new row otherwise.
#pragma once

#include <cstdint>
#include <span>

#include "core/manifest.h"
#include "core/stored_manifest_layout.h"

namespace zarn {

class SqlDatabase;

// Writes the manifest as the state database's one manifest row, inside the caller's open
// transaction on db. `layout` describes the row this engine last stored (known false: nothing
// is known, every unit is written); on success *written describes the new row, and the
// manifest's files are marked with the units they now lie in. Throws wxSQLite3Exception;
// false (nothing written) when compressing failed.
bool WriteManifestRow(SqlDatabase& db, Manifest& manifest, const StoredManifestLayout& layout,
                      StoredManifestLayout* written);

// True when the row (its rowid and bytes) holds the header and sealed units the layout
// describes, byte for byte.
bool RowMatchesLayout(int64_t rowid, std::span<const unsigned char> row,
                      const StoredManifestLayout& layout);

}  // namespace zarn
