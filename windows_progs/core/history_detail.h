// One file of one backup run (HistoryFigures, HistoryDetail), with the HISTORY_* flag values of
// history_details.flags that the engine writes and the history views read. A file's flags are the
// OR of the values set for it; every value carries the base bit 0x1000000, so test a value F by
// (flags & F) == F.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

inline constexpr uint32_t HISTORY_ENCODED = 0x1000001;          // prepared into fragments
inline constexpr uint32_t HISTORY_TRANSFERRED = 0x1000002;      // sent and committed
inline constexpr uint32_t HISTORY_FULL_FILE = 0x1000004;        // the whole file is to be sent
inline constexpr uint32_t HISTORY_PATCH = 0x1000008;            // only a patch is to be sent
inline constexpr uint32_t HISTORY_SNAPSHOT = 0x1000010;         // read through a volume snapshot
inline constexpr uint32_t HISTORY_ALREADY_STORED = 0x1000020;   // the server held this content
inline constexpr uint32_t HISTORY_BAD_PATCH = 0x1000040;        // patch rejected: whole file next
inline constexpr uint32_t HISTORY_SEND_ERROR = 0x1000080;       // sending the data failed
inline constexpr uint32_t HISTORY_SKIPPED_OPEN = 0x1000100;     // open elsewhere, skipped
inline constexpr uint32_t HISTORY_FAILED = 0x1000200;           // could not be opened for backup
inline constexpr uint32_t HISTORY_DUPLICATE = 0x1000400;        // same content earlier in batch
inline constexpr uint32_t HISTORY_SNAPSHOT_FAILED = 0x1000800;  // volume snapshot not made

// What one run recorded of one file. The numbers are in the units their writers use (sizes in
// bytes, the prepare and send times in milliseconds, mtime as the file's time).
struct HistoryFigures {
  uint32_t flags = 0;
  int64_t patch_size = 0;
  int64_t file_size = 0;
  int64_t prepare_time = 0;
  int64_t send_time = 0;
  int64_t mtime = 0;
};

// One file of one run with its path, as the history views read it (the engine's HistoryDetails
// keep the paths apart: a run holds one record for every file it sends).
struct HistoryDetail : HistoryFigures {
  std::string path;
};

}  // namespace zarn
