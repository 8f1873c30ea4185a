// Gives a restored file the attributes and times recorded for it.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// target_path is Windows-form. A symbolic link at the target is never followed (the call fails
// as for a missing file). Of the attributes (masked with 0x2127) only read-only has a POSIX
// form: it clears the write permissions. The last-write time becomes timestamp; the access time
// stays. The file system keeps no settable creation time, so creation_time is not applied.
// Failures are logged as errors: "Unable to open file to set metadata for %s: %d" (then nothing
// else is done), "Unable to set file attributes for %s: %d", "Unable to update timestamps for
// %s: %d" (each with the system error number). Any thread.
void ApplyFileMetadata(const std::string& target_path, uint32_t attributes, int64_t creation_time,
                       int64_t timestamp);

}  // namespace zarn
