// Manifests for the extension's tests, written as the engine stores them.
#pragma once

#include <memory>
#include <string>

#include "brivane_shell/manifest_cache.h"

namespace zarn::testing {

// One file block: path, then version lines "backup:modified:created:size:patch:digest:stored:attr".
std::string FileBlock(const std::string& path, const std::vector<std::string>& versions);
// A whole manifest text of the blocks.
std::string ManifestText(const std::vector<std::string>& blocks);
// A version line of a live file (size bytes) or, with size -1, a deletion.
std::string Version(uint32_t backup_time, int64_t size, uint32_t created = 0);
ManifestRef CachedFrom(const std::string& text);

}  // namespace zarn::testing
