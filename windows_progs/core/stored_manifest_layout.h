// What the engine keeps between runs about the stored manifest row it last wrote, so that the
// next store can leave the compressed units of files that did not change where they lie in the
// row and write only the rest, and the load can tell which parsed files came from such a unit.
//
// The row stays one zlib stream: the zlib header, the text before the first file block as
// stored (uncompressed) deflate blocks, then the sealed units (each a run of whole file blocks
// of deleted files, deflated on its own and ended by a sync flush, so it decodes the same
// wherever it stands), then the open unit (every other file block, written anew by each
// store), the final empty block and the Adler-32 of the whole text. Zero bytes after the stream
// leave room to grow in place; zlib's readers stop at the stream's end.
//
// Every unit is checked against its digest before it is trusted (the row lies in a database
// that members of the group may write); a row that is not as described is parsed and stored
// whole again. Used by one backup run at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn {

struct StoredManifestUnit {
  int64_t offset = 0;        // in the row
  int64_t length = 0;        // compressed bytes
  uint64_t text_length = 0;  // its text
  uint32_t adler = 1;        // Adler-32 of its text
  uint64_t files = 0;        // file blocks in it
  std::array<unsigned char, 20> digest{};  // SHA-1 of its bytes in the row
};

struct StoredManifestLayout {
  // False: nothing is known of the row (the engine has not stored it, or a store failed).
  bool known = false;
  int64_t rowid = 0;
  int64_t row_length = 0;  // the blob, room included
  int64_t used = 0;        // the stream's bytes
  // The stored blocks of the text before the first file block (its text length included).
  StoredManifestUnit header;
  std::vector<StoredManifestUnit> sealed;  // in row order
  // Every path of the sealed units as its hash (StoredPathHash) with its unit, by hash: a run
  // reads a sealed unit only when it asks for one of its paths.
  std::vector<std::pair<uint64_t, uint32_t>> paths;
};

uint64_t StoredPathHash(std::string_view path);

}  // namespace zarn
