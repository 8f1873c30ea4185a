// The client's own uploaded files: the compressed log ("zarnlog.dat" in the data folder, sent as
// "zarn.log") and the backup-set description ("zarnmap.dat", sent as "simple.map"). Any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/file_system.h"

namespace zarn {

inline constexpr char kLogUploadName[] = "zarn.log";
inline constexpr char kSetMapUploadName[] = "simple.map";

// Compresses the LogFile ("zarn.log") into the LogArchiveFile (zlib framing, default level),
// replacing it; readable by owner and group only. False (logged) on failure.
bool WriteLogArchive();

// The files lie in the data folder, which members may write: the engine writes and reads only
// files of its own there (platform::FileOwner::kProcess), never through a link; whatever else
// is under the name of one it writes is replaced.

// Opens a client file (Windows-form path) the engine wrote for reading. 0 or an errno value.
int OpenClientFile(const std::string& path, std::unique_ptr<platform::File>* file);

}  // namespace zarn
