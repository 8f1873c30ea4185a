// Digests of the 4096-byte blocks of the files the filter has seen, kept on disk so that memory
// stays small whatever the size of the watched data. Comparing a file with its stored digests
// gives the byte ranges that changed since the file was last digested; the file's new digests
// replace the old ones in the same pass.
//
// One digest file per file, named by the SHA-256 of its POSIX path, holding the file's length
// and a 16-byte digest (SHA-256, truncated) per block. A file without digests counts as
// changed whole. Bytes that a shrink leaves in a now partial last block count as changed: the
// old digest covered the whole block, so equality cannot be shown.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zarn::filter {

inline constexpr int64_t kDigestBlockSize = 4096;

struct FileChanges {
  bool known = false;    // digests existed before this pass
  int64_t old_length = 0;
  int64_t new_length = 0;
};

class BlockDigestStore {
 public:
  // folder: POSIX path of the digest folder (created 0700 when missing).
  explicit BlockDigestStore(std::string folder);
  BlockDigestStore(const BlockDigestStore&) = delete;
  BlockDigestStore& operator=(const BlockDigestStore&) = delete;

  using RangeSink = std::function<void(int64_t offset, int64_t length)>;

  // Reads the regular file at posix_path (never through a symbolic link), reports each run of
  // changed blocks to sink in ascending order (a file without digests as one run over its whole
  // length, also when that is 0) and stores the new digests. False when the file cannot be read
  // as a regular file (its digests are then dropped). One thread at a time.
  bool Update(const std::string& posix_path, FileChanges* changes, const RangeSink& sink);

  // Drops the digests of a file (it was created, replaced, renamed or deleted).
  void Forget(const std::string& posix_path);

 private:
  std::string DigestPath(const std::string& posix_path) const;
  std::string folder_;
};

}  // namespace zarn::filter
