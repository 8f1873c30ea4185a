#include "core/manifest_row.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/piece_deflater.h"
#include "core/sql_database.h"

namespace zarn {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr char kTable[] = "manifest";
constexpr char kColumn[] = "contents";
// A unit of deleted files is sealed once its text reaches this: large enough to compress well
// on its own, small enough that a file that comes back costs little to write again.
constexpr size_t kSealText = 256 * 1024;
// Room left after the stream in a new row, so that the next stores fit in place.
constexpr int64_t kMinRoom = 64 * 1024;
// zlib header (deflate, 32 KiB window, no dictionary), and the final empty fixed block.
constexpr std::string_view kZlibHeader("\x78\x01", 2);
constexpr std::string_view kFinalBlock("\x03\x00", 2);

using Digest = std::array<unsigned char, 20>;

Digest Sha1(std::string_view bytes) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return digest;
}

uint32_t Adler(uint32_t adler, std::string_view text) {
  return static_cast<uint32_t>(
      adler32_z(adler, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// One unit: raw deflate of its text from a fresh state, ended by a sync flush, so that it
// decodes the same after any byte-aligned deflate data.
class UnitDeflater {
 public:
  void Add(std::string_view text) {
    if (text.empty()) return;
    adler_ = Adler(adler_, text);
    text_length_ += text.size();
    deflater_.Add(text);
  }
  // The unit's bytes appended to pieces; false when compressing failed.
  bool Finish(std::vector<std::string>* pieces, StoredManifestUnit* unit) {
    std::vector<std::string> out = deflater_.Finish(Z_SYNC_FLUSH);
    if (out.empty()) return false;
    unit->length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool hashed = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1;
    for (std::string& piece : out) {
      unit->length += static_cast<int64_t>(piece.size());
      hashed = hashed && EVP_DigestUpdate(context, piece.data(), piece.size()) == 1;
      pieces->push_back(std::move(piece));
    }
    unsigned int length = 0;
    hashed = hashed && EVP_DigestFinal_ex(context, unit->digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    unit->text_length = text_length_;
    unit->adler = adler_;
    return hashed;
  }

 private:
  PieceDeflater deflater_{kManifestStoreLevel, -15};
  uint32_t adler_ = 1;
  uint64_t text_length_ = 0;
};

// The text before the first file block as stored deflate blocks (up to 65,535 bytes each), so
// that its bytes are as long as its text whatever the hash: it is written over in place.
std::string StoredBlocks(std::string_view text) {
  std::string out;
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(text.size() - at, 0xFFFF);
    const unsigned len = static_cast<unsigned>(n);
    const unsigned nlen = ~len & 0xFFFF;
    out += '\0';  // not final, stored
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(nlen & 0xFF);
    out += static_cast<char>(nlen >> 8);
    out.append(text.substr(at, n));
    at += n;
  } while (at < text.size());
  return out;
}

std::string Trailer(uint32_t adler) {
  std::string out(kFinalBlock);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xFF);
  return out;
}

struct RowOnDisk {
  int64_t rowid = 0;
  int64_t length = 0;
};

std::optional<RowOnDisk> CurrentRow(SqlDatabase& db) {
  SqlResultSet rows = db.Query("SELECT rowid, length(contents) FROM manifest LIMIT 1");
  if (!rows.Next()) return std::nullopt;
  return RowOnDisk{rows.GetInt64(0), rows.GetInt64(1)};
}

// The bytes of the first `count` sealed units when they still lie in the row as described;
// nullopt otherwise. Read in one piece: each blob read walks the row's chain of overflow pages
// from its start.
std::optional<std::string> IntactUnits(SqlDatabase& db, const StoredManifestLayout& layout,
                                       size_t count) {
  if (count == 0) return std::string();
  const int64_t from = layout.sealed[0].offset;
  const int64_t to = layout.sealed[count - 1].offset + layout.sealed[count - 1].length;
  std::string bytes = db.ReadBlob(kTable, kColumn, layout.rowid, from, to - from);
  for (size_t i = 0; i < count; ++i) {
    const StoredManifestUnit& unit = layout.sealed[i];
    const std::string_view unit_bytes(bytes.data() + (unit.offset - from),
                                      static_cast<size_t>(unit.length));
    if (Sha1(unit_bytes) != unit.digest) return std::nullopt;
  }
  return bytes;
}

// Appends zero bytes in pieces.
void AddZeros(std::vector<std::string>& pieces, int64_t count) {
  while (count > 0) {
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(kChunk));
    pieces.emplace_back(static_cast<size_t>(n), '\0');
    count -= n;
  }
}

}  // namespace

uint64_t StoredPathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

bool WriteManifestRow(SqlDatabase& db, Manifest& manifest, const StoredManifestLayout& layout,
                      StoredManifestLayout* written) {
  // The sealed units that still hold exactly their files, from the first on.
  size_t keep = 0;
  std::optional<std::string> kept_bytes;
  const std::optional<RowOnDisk> row = CurrentRow(db);
  const bool same_row = layout.known && row && row->rowid == layout.rowid &&
                        row->length == layout.row_length;
  if (same_row) {
    std::vector<uint64_t> counts(layout.sealed.size());
    manifest.ForEachFile([&counts](const ManifestFile& file) {
      if (file.GetStoredUnit() < counts.size()) ++counts[file.GetStoredUnit()];
    });
    while (keep < counts.size() && (manifest.IsUnitUnread(static_cast<uint32_t>(keep)) ||
                                    counts[keep] == layout.sealed[keep].files)) {
      ++keep;
    }
    kept_bytes = IntactUnits(db, layout, keep);
    if (!kept_bytes) keep = 0;
  }
  // The files of every unit written again must be in the manifest.
  if (!manifest.ReadUnits(static_cast<uint32_t>(keep))) return false;

  std::string header_text;
  manifest.AppendHeader(header_text);
  std::string header(kZlibHeader);
  header += StoredBlocks(header_text);

  // Deleted files not in a kept unit are sealed into new units as their text fills them; the
  // rest (live files and deleted ones too few to seal) form the open unit, in the manifest's
  // order.
  std::vector<StoredManifestUnit> sealed(layout.sealed.begin(),
                                         layout.sealed.begin() + static_cast<ptrdiff_t>(keep));
  std::vector<std::vector<std::string>> sealed_bytes;
  std::vector<std::pair<uint64_t, uint32_t>> paths;
  for (const auto& entry : layout.paths)
    if (entry.second < keep) paths.push_back(entry);
  std::string pending;
  std::vector<const ManifestFile*> pending_files;
  bool ok = true;
  auto seal = [&] {
    UnitDeflater deflater;
    deflater.Add(pending);
    StoredManifestUnit unit;
    sealed_bytes.emplace_back();
    ok = deflater.Finish(&sealed_bytes.back(), &unit) && ok;
    unit.files = pending_files.size();
    for (const ManifestFile* file : pending_files) {
      manifest.SetStoredUnit(*file, static_cast<uint32_t>(sealed.size()));
      paths.emplace_back(StoredPathHash(file->GetPath()), static_cast<uint32_t>(sealed.size()));
    }
    sealed.push_back(unit);
    pending.clear();
    pending_files.clear();
  };
  manifest.ForEachFile([&](const ManifestFile& file) {
    if (file.GetStoredUnit() < keep) return;
    manifest.SetStoredUnit(file, kNoStoredUnit);
    if (file.GetNewest().IsLive()) return;
    file.AppendBlock(pending);
    pending_files.push_back(&file);
    if (pending.size() >= kSealText) seal();
  });
  pending.clear();
  pending_files.clear();
  std::vector<std::string> open_bytes;
  StoredManifestUnit open;
  {
    UnitDeflater deflater;
    std::string piece;
    manifest.ForEachFile([&](const ManifestFile& file) {
      if (file.GetStoredUnit() != kNoStoredUnit) return;
      file.AppendBlock(piece);
      if (piece.size() >= kChunk) {
        deflater.Add(piece);
        piece.clear();
      }
    });
    deflater.Add(piece);
    ok = deflater.Finish(&open_bytes, &open) && ok;
  }
  if (!ok) return false;

  // Offsets, and the Adler-32 of the whole text from its parts.
  uint32_t adler = Adler(1, header_text);
  int64_t at = static_cast<int64_t>(header.size());
  for (StoredManifestUnit& unit : sealed) {
    unit.offset = at;
    at += unit.length;
    adler = static_cast<uint32_t>(
        adler32_combine(adler, unit.adler, static_cast<z_off_t>(unit.text_length)));
  }
  adler = static_cast<uint32_t>(
      adler32_combine(adler, open.adler, static_cast<z_off_t>(open.text_length)));
  const std::string trailer = Trailer(adler);
  const int64_t used = at + open.length + static_cast<int64_t>(trailer.size());

  // Everything after the kept units, in row order.
  std::vector<std::string> tail;
  for (std::vector<std::string>& bytes : sealed_bytes)
    for (std::string& piece : bytes) tail.push_back(std::move(piece));
  for (std::string& piece : open_bytes) tail.push_back(std::move(piece));
  tail.push_back(trailer);
  const int64_t tail_from = keep > 0 ? sealed[keep - 1].offset + sealed[keep - 1].length
                                     : static_cast<int64_t>(header.size());

  *written = StoredManifestLayout();
  written->known = true;
  written->used = used;
  if (same_row && static_cast<int64_t>(header.size()) == layout.header.length &&
      used <= layout.row_length) {
    // In place: the kept units stay where they lie, untouched.
    written->rowid = layout.rowid;
    written->row_length = layout.row_length;
    db.WriteBlobAt(kTable, kColumn, layout.rowid, 0, {header});
    AddZeros(tail, layout.used - used);  // what the last stream took beyond this one
    db.WriteBlobAt(kTable, kColumn, layout.rowid, tail_from, tail);
  } else {
    written->row_length = used + std::max(kMinRoom, used / 4);
    SqlStatement insert = db.Prepare("INSERT INTO manifest(contents) VALUES(zeroblob(?))");
    insert.Bind(1, written->row_length);
    insert.Execute();
    insert.Finalize();
    written->rowid = db.GetLastRowId();
    std::vector<std::string> bytes{std::move(header)};
    if (keep > 0) bytes.push_back(std::move(*kept_bytes));
    for (std::string& piece : tail) bytes.push_back(std::move(piece));
    db.WriteBlob(kTable, kColumn, written->rowid, bytes);
    header = std::move(bytes[0]);
    SqlStatement drop = db.Prepare("DELETE FROM manifest WHERE rowid<>?");
    drop.Bind(1, written->rowid);
    drop.Execute();
  }
  written->header.offset = 0;
  written->header.length = static_cast<int64_t>(header.size());
  written->header.text_length = header_text.size();
  written->header.adler = Adler(1, header_text);
  written->header.digest = Sha1(header);
  written->sealed = std::move(sealed);
  std::sort(paths.begin(), paths.end());
  written->paths = std::move(paths);
  return true;
}

bool RowMatchesLayout(int64_t rowid, std::span<const unsigned char> row,
                      const StoredManifestLayout& layout) {
  if (!layout.known || rowid != layout.rowid ||
      static_cast<int64_t>(row.size()) != layout.row_length) {
    return false;
  }
  auto bytes = [&row](const StoredManifestUnit& unit) {
    return std::string_view(reinterpret_cast<const char*>(row.data()) + unit.offset,
                            static_cast<size_t>(unit.length));
  };
  if (Sha1(bytes(layout.header)) != layout.header.digest) return false;
  for (const StoredManifestUnit& unit : layout.sealed) {
    if (unit.offset < 0 || unit.offset + unit.length > layout.row_length ||
        Sha1(bytes(unit)) != unit.digest)
      return false;
  }
  return true;
}

}  // namespace zarn
