// FileEncoderStorage: writes one prepared file. Every block of encoded content (at most the
// coder's buffer size, 4608 bytes) is digested with SHA-0 and dispersed into twelve pieces;
// piece i goes to FragmentFile i, "<temporary base>.<i>". One thread at a time; not copyable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brivane/prepared_file.h"
#include "core/erasure_coder.h"
#include "core/sha0.h"
#include "platform/file_system.h"

namespace zarn {

// One fragment file, created owner-only, written through a buffer. Closing flushes it. Opened
// in memory it only gathers the bytes.
class FragmentFile {
 public:
  static constexpr size_t kBufferSize = 65536;

  FragmentFile() = default;
  ~FragmentFile();
  FragmentFile(const FragmentFile&) = delete;
  FragmentFile& operator=(const FragmentFile&) = delete;

  // Creates or empties the file (never through a symbolic link). 0 or an errno value.
  int Open(const std::string& path);
  void OpenInMemory();
  // The bytes gathered in memory (empty for a file).
  std::string TakeBytes() { return std::move(memory_); }
  // 0 or the errno value of a failed write (this one or an earlier buffered one).
  int Append(const uint8_t* data, size_t size);
  // Flushes and closes; 0 or the errno value of the first failure.
  int Close();
  const std::string& path() const { return path_; }

 private:
  int Flush();

  std::string path_;
  std::unique_ptr<platform::File> file_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  int error_ = 0;
  bool in_memory_ = false;
  std::string memory_;
};

class FileEncoderStorage {
 public:
  // Opens the twelve fragment files of base. When one cannot be opened the error "Failed to open
  // file for file encoder storage" is logged and the storage stays not open.
  FileEncoderStorage(const dispersal_setup& coder, const std::string& base);
  // Keeps the twelve fragments in memory (TakeFragments) instead of files.
  explicit FileEncoderStorage(const dispersal_setup& coder);
  ~FileEncoderStorage();  // closes the files
  FileEncoderStorage(const FileEncoderStorage&) = delete;
  FileEncoderStorage& operator=(const FileEncoderStorage&) = delete;

  bool IsOpen() const { return open_; }
  // Digests and disperses one block. Not open, or a block longer than the coder's buffer:
  // error "Invalid file encode operation: %d, %d" (open flag, length), false. A failed write is
  // logged and gives false (the storage then stays failed).
  bool AddBlock(const uint8_t* bytes, size_t length);
  // Ends the digest; GetDigestText then gives its 40 lower-case hex digits.
  void FinishDigest();
  const std::string& GetDigestText() const { return digest_text_; }
  int64_t GetTotalBytes() const { return total_; }
  // Flushes and closes the fragments; false (logged) when a write failed. Not open afterwards.
  bool Close();
  // After Close, the fragments of a storage kept in memory.
  std::shared_ptr<const FragmentBytes> TakeFragments();

 private:
  const dispersal_setup& coder_;
  bool open_ = false;
  bool failed_ = false;
  std::array<FragmentFile, kFragmentCount> files_;
  Sha0 sha_;
  int64_t total_ = 0;
  std::string digest_text_;
  DispersalPieces pieces_;
};

}  // namespace zarn
