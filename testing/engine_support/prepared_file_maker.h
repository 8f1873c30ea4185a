// Prepared files made straight from contents, as file preparation would leave them: the
// content, whole and not enciphered, coded into twelve fragment files in the engine's private
// temporary folder of the current system root.
#pragma once

#include <cstdint>
#include <string>

#include "brivane/prepared_file.h"

namespace zarn::testing {

// path: the file's Windows-form path as the manifest will name it. The version records the
// content's size and digest, the given modified time and a creation time 100 s before it.
// Each call uses fresh fragment names. Aborts the test (or the program) when writing fails.
PreparedFile MakePreparedFile(const std::string& path, const std::string& content,
                              uint32_t modified = 1600000000);

// True while the file's first fragment exists.
bool FragmentsExist(const PreparedFile& file);

}  // namespace zarn::testing
