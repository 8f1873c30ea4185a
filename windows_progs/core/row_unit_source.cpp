/*
 * Reads the sealed units of a stored manifest row on demand from an in-memory copy of that row.
 * UnitOf finds, by path hash, the next unread unit that might hold a path. Read inflates that unit
 * from its offset in the row and parses its blocks into the manifest. The read flags and the
 * unread file count answer the remaining queries, and each unit is read at most once.
 */
#include "core/row_unit_source.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/log.h"

namespace zarn {
namespace {

// A unit's text: raw deflate from a fresh state, ended by a sync flush.
bool InflateUnit(const unsigned char* bytes, size_t size, uint64_t text_length,
                 std::string* text) {
  // zlib counts in uInt, so larger sizes cannot be handed over in a single call.
  if (text_length > std::numeric_limits<uInt>::max() || size > std::numeric_limits<uInt>::max())
    return false;
  text->assign(static_cast<size_t>(text_length), '\0');
  z_stream z{};
  // Negative window bits select raw deflate with no header.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(text->data());
  z.avail_out = static_cast<uInt>(text_length);
  // A single call must produce the whole text. Z_STREAM_END is not accepted, because a unit ends
  // with a sync flush rather than a final block.
  const int status = inflate(&z, Z_SYNC_FLUSH);
  // All of it taken, exactly the text expected, and no stream end inside a unit.
  const bool whole = (status == Z_OK || status == Z_BUF_ERROR) && z.avail_in == 0 &&
                     z.avail_out == 0 && z.total_out == text_length;
  inflateEnd(&z);
  return whole;
}

}  // namespace

// Each block is a path line, one or more version lines and an empty line. For example, path a
// followed by two version lines and an empty line replaces a's versions with those two. Text that
// ends mid-block, or a path with no versions, gives false; empty text gives true.
bool ReadUnitBlocks(std::string_view text, uint32_t unit, Manifest& manifest) {
  std::string_view path;
  FileVersionArray versions;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      if (path.empty() || versions.empty()) return false;
      manifest.ReplaceVersions(path, std::move(versions), unit);
      // Reset so that the moved-from array is known to be empty.
      versions = FileVersionArray();
      path = {};
    } else if (path.empty()) {
      path = line;
    } else if (std::optional<FileVersion> version = ParseFileVersion(line)) {
      versions.push_back(std::move(*version));
    } else {
      return false;
    }
  }
  return path.empty();
}

RowUnitSource::RowUnitSource(std::shared_ptr<const std::vector<unsigned char>> row,
                             const StoredManifestLayout& layout)
    : row_(std::move(row)),
      units_(layout.sealed),
      paths_(layout.paths),
      read_(layout.sealed.size(), false) {
  for (const StoredManifestUnit& unit : units_) unread_files_ += unit.files;
}

uint32_t RowUnitSource::UnitOf(std::string_view path) const {
  const uint64_t hash = StoredPathHash(path);
  // paths_ must be sorted by hash and then by unit; searching for the pair (hash, 0) lands on the
  // first entry for that hash.
  auto it = std::lower_bound(paths_.begin(), paths_.end(), std::make_pair(hash, uint32_t{0}));
  // Another path of the same hash may lie in another unit: each unread one is read in turn.
  for (; it != paths_.end() && it->first == hash; ++it) {
    if (it->second < read_.size() && !read_[it->second]) return it->second;
  }
  return kNoStoredUnit;
}

bool RowUnitSource::Read(uint32_t index, Manifest& manifest) {
  // An index past the last unit, or a unit already read, counts as success with nothing to do.
  if (index >= units_.size() || read_[index]) return true;
  // Flagged before parsing, so a failed unit is never tried again and its files still leave the
  // unread count.
  read_[index] = true;
  unread_files_ -= units_[index].files;
  const StoredManifestUnit& unit = units_[index];
  std::string text;
  if (unit.offset < 0 || unit.offset + unit.length > static_cast<int64_t>(row_->size()) ||
      !InflateUnit(row_->data() + unit.offset, static_cast<size_t>(unit.length),
                   unit.text_length, &text) ||
      !ReadUnitBlocks(text, index, manifest)) {
    LogError("Unable to read part %u of the stored manifest", index);
    return false;
  }
  return true;
}

bool RowUnitSource::IsUnread(uint32_t unit) const { return unit < read_.size() && !read_[unit]; }

std::vector<uint32_t> RowUnitSource::UnreadUnits() const {
  std::vector<uint32_t> units;
  for (uint32_t i = 0; i < read_.size(); ++i)
    if (!read_[i]) units.push_back(i);
  return units;
}

uint64_t RowUnitSource::UnreadFiles() const { return unread_files_; }

}  // namespace zarn
