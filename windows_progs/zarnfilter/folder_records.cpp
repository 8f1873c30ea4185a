/*
 * Moves the digest records that earlier versions kept one file apiece into a BlockDigestStore.
 * TakeOverFolderRecords walks the two-level folder, reads each record file with a size cap, and
 * parses and checks it with Parse. It imports only paths the store does not already hold. Only
 * after the store flushes does it rename the folder aside, so a failed flush leaves the folder to
 * be walked again. RemoveTakenOverFolder then deletes the renamed folder one entry at a time, so a
 * stop request can interrupt it.
 */
#include "zarnfilter/folder_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/text_helpers.h"
#include "zarnfilter/small_file.h"

namespace zarn::filter {
namespace {

constexpr char kMagic[8] = {'Z', 'F', 'B', 'D', 'I', 'G', '0', '2'};
// The header is 8 magic bytes, six 8-byte fields (48 bytes) and a 4-byte path length: 8 + 48 + 4 =
// 60.
constexpr size_t kFixedHeader = 60;
constexpr size_t kMaxPath = 4096;
// A record beyond this (digests of a 1 TiB file) is not taken over: the file is digested anew.
constexpr int64_t kMaxRecord = int64_t{4096} << 20;

// Little endian: byte i is shifted by 8*i, so bytes 01 02 00 00 00 00 00 00 give 0x0201 = 513.
int64_t GetInt64(const char* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return static_cast<int64_t>(value);
}

// Lowercase hex of the path's SHA-256; Parse compares it with the record file's name.
std::string Sha256Hex(const std::string& text) {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), full, &length, EVP_sha256(), nullptr);
  return HexLower(full, length);
}

struct FolderRecord {
  std::string path;
  BlockDigestStore::Record record;
  std::vector<uint8_t> digests;
};

// Gives nullopt for a short file, wrong magic, negative length, an empty path or one over
// kMaxPath, a truncated path, or a name that does not match the path's hash.
std::optional<FolderRecord> Parse(const std::string& bytes, const std::string& name) {
  if (bytes.size() < kFixedHeader || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
    return std::nullopt;
  FolderRecord r;
  r.record.length = GetInt64(&bytes[8]);
  r.record.facts.device = static_cast<uint64_t>(GetInt64(&bytes[16]));
  r.record.facts.inode = static_cast<uint64_t>(GetInt64(&bytes[24]));
  r.record.facts.size = GetInt64(&bytes[32]);
  r.record.facts.modified_ns = GetInt64(&bytes[40]);
  r.record.facts.changed_ns = GetInt64(&bytes[48]);
  uint32_t path_size = 0;
  for (int i = 0; i < 4; ++i)
    path_size |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[56 + i])) << (8 * i);
  if (r.record.length < 0 || path_size == 0 || path_size > kMaxPath ||
      bytes.size() < kFixedHeader + path_size)
    return std::nullopt;
  r.path = bytes.substr(kFixedHeader, path_size);
  // A record moved under another file's name is refused here, so it cannot vouch for the wrong
  // file.
  if (Sha256Hex(r.path) != name) return std::nullopt;
  // Digests a torn update left out count as changed, as they did in the folder.
  const size_t wanted =
      static_cast<size_t>((r.record.length + kDigestBlockSize - 1) / kDigestBlockSize) * 16;
  // Takes whole 16-byte digests only, up to wanted. A file cut 32 bytes short of 3 digests keeps
  // 1, and the missing blocks read as changed.
  const size_t have = std::min(wanted, (bytes.size() - kFixedHeader - path_size) / 16 * 16);
  r.digests.assign(bytes.begin() + static_cast<ptrdiff_t>(kFixedHeader + path_size),
                   bytes.begin() + static_cast<ptrdiff_t>(kFixedHeader + path_size + have));
  return r;
}

}  // namespace

int64_t TakeOverFolderRecords(const std::string& folder, BlockDigestStore* store) {
  namespace fs = std::filesystem;
  std::error_code ec;
  struct stat st {};
  // lstat, so a symbolic link named like the folder is not walked; a missing or non-folder path
  // gives 0.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  int64_t taken = 0;
  std::string bytes;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Depth 1 means files inside the two-digit subfolders; loose files at the top level are
    // skipped.
    if (!it->is_regular_file(ec) || it.depth() != 1) continue;
    const std::string name = it->path().filename().string();
    if (!ReadSmallFile(it->path().string(), kMaxRecord, &bytes)) continue;
    std::optional<FolderRecord> r = Parse(bytes, name);
    // A record the store already has wins. This also makes a repeated takeover after a failed
    // rename import nothing twice.
    if (!r || store->Recorded(r->path)) continue;
    if (store->Import(r->path, r->record, r->digests)) ++taken;
  }
  // An iteration error or a failed flush leaves the folder in place, so the next start retries.
  if (ec || !store->Flush()) {
    LogWarning("Filter cannot take over its digest records in %s; it tries again at its next start",
               folder.c_str());
    return taken;
  }
  // The rename comes only after a successful flush, so the records are durable in the store before
  // the folder leaves its name.
  if (rename(folder.c_str(), TakenOverFolder(folder).c_str()) != 0) {
    LogWarning("Filter cannot set its digest records in %s aside; it takes them over again at "
               "its next start",
               folder.c_str());
  }
  LogMessage("Filter moved %" PRId64 " digest records from %s into one file", taken,
             folder.c_str());
  return taken;
}

std::string TakenOverFolder(const std::string& folder) { return folder + ".old"; }

bool RemoveTakenOverFolder(const std::string& folder, const std::function<bool()>& stop) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An error from either the iterator or remove_all ends this loop. The remove_all below then
  // attempts the rest in one call.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Checked before each entry: a true return leaves the folder partly removed and gives false.
    if (stop()) return false;
    fs::remove_all(it->path(), ec);
  }
  ec.clear();
  fs::remove_all(folder, ec);
  // True only when the folder no longer exists, including when it was already absent.
  return !fs::exists(folder, ec);
}

}  // namespace zarn::filter
