// The sealed units of a stored manifest row that a run's manifest reads on demand, from the
// copy of the row its load read (checked against the engine's digests then): no unit is read
// from the database again, so a later writer of the row cannot change what the run reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/manifest.h"
#include "core/stored_manifest_layout.h"

namespace zarn {

class RowUnitSource : public ManifestUnitSource {
 public:
  RowUnitSource(std::shared_ptr<const std::vector<unsigned char>> row,
                const StoredManifestLayout& layout);

  uint32_t UnitOf(std::string_view path) const override;
  bool Read(uint32_t unit, Manifest& manifest) override;
  bool IsUnread(uint32_t unit) const override;
  std::vector<uint32_t> UnreadUnits() const override;
  uint64_t UnreadFiles() const override;

 private:
  std::shared_ptr<const std::vector<unsigned char>> row_;
  std::vector<StoredManifestUnit> units_;
  std::vector<std::pair<uint64_t, uint32_t>> paths_;
  std::vector<bool> read_;
  uint64_t unread_files_ = 0;
};

// Parses the file blocks of a unit's text into the manifest, each marked with the unit; false
// when a line is not a version line.
bool ReadUnitBlocks(std::string_view text, uint32_t unit, Manifest& manifest);

}  // namespace zarn
