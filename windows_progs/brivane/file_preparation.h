// Preparing one open file: its content (whole, or as a patch of changed 4096-byte blocks) is
// enciphered with the run's data key and written through a FileEncoderStorage into twelve
// fragment files in the private temporary folder, giving a PreparedFile.
//
// Encoded content of a whole file: the file's bytes, enciphered when a key is given (the last
// block padded). Encoded content of a patch: the header lines
//   "<entries>\n", per kept block "<offset>:0:<length>\n", then "<size>:2:0\n"
// (entries = kept blocks + 1; sizes are the version's, i.e. rounded when enciphered), followed
// by the blocks' bytes in ascending block order, enciphered like a whole file.
//
// A file whose size or modification time differs after reading, or that gives fewer or more
// bytes than its size (reading ends one chunk past it, so a file that grows while it is read
// never writes more than its size's fragments), is not prepared: it changed while it was read, and its change records
// stay for the next run (outcome kChanged, warning logged).
//
// Preparation tests the calling worker's stop request between reads; while the user is active
// (input in the last 15 s) and the zarnprepare option is on it yields 10 ms per 4096 bytes.
// Progress goes to the status queue when one is given. Runs on the preparation thread (or any
// thread); a large file is enciphered on the calling thread while a helper thread digests,
// disperses and writes what is ready.
#pragma once

#include <openssl/blowfish.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brivane/prepared_file.h"
#include "core/erasure_coder.h"
#include "platform/file_system.h"

namespace zarn {

class MessageQueue;

inline constexpr int64_t kPatchBlockSize = 4096;
inline constexpr size_t kEncoderBlockSize = 4608;  // 9 x 512
inline constexpr uint32_t kVersionAttributeMask = 0x6927;

enum class PrepareOutcome {
  kPrepared,
  kFailed,     // logged; the file is left out of the run
  kChanged,    // the file changed while it was read; logged
  kCancelled,  // a stop was requested
};

// The version's size: with a key the enciphered size (size - size % 8 + 8).
int64_t VersionSize(int64_t size, bool enciphered);

// key null: the content is copied as it is. read_time: FILETIME stored in the result.
std::optional<PreparedFile> PrepareWholeFile(const dispersal_setup& coder, const std::string& path,
                                             platform::File& file, const BF_KEY* key,
                                             int64_t read_time, MessageQueue* status,
                                             PrepareOutcome* outcome = nullptr);

// blocks: changed block numbers in any order (duplicates ignored); blocks whose offset lies
// beyond the version's size are left out. With a status queue, MSG_SEND_TOTAL_ADD corrects the
// run's transfer estimate for the patch by (actual - estimate).
std::optional<PreparedFile> PrepareFilePatch(const dispersal_setup& coder, const std::string& path,
                                             platform::File& file, const BF_KEY* key,
                                             int64_t block_size, std::vector<int64_t> blocks,
                                             int64_t read_time, MessageQueue* status,
                                             PrepareOutcome* outcome = nullptr);

// Estimated wire size of encoded content of n bytes: ((n + 8) / 9) x 12.
int64_t EstimatedCodedSize(int64_t n);

// The most the fragment files of a preparation take in the temporary folder (the file system's
// allocation included): of a whole file of size bytes, and of a patch of that many blocks. 0 for
// content small enough to stay in memory.
int64_t WholeFileTempBytes(int64_t size, bool enciphered);
int64_t PatchTempBytes(int64_t blocks, int64_t block_size, bool enciphered);

}  // namespace zarn
