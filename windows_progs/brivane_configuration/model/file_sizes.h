// The sizes of many files at once, read by several threads: at start-up the configuration
// program reads the status of every file the backup sets matched (hundreds of thousands), and
// one thread spends most of its time waiting on each read in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

// The size of each file (Windows-form paths), nullopt where the status cannot be read. On the
// calling thread plus up to helpers more, all joined before it returns. A stop request of the
// calling worker (ThreadShouldStop) ends it early: the sizes not read are then nullopt.
std::vector<std::optional<int64_t>> ReadFileSizes(const std::vector<std::string>& paths, int helpers);

// The helpers worth starting on this machine.
int FileSizeHelpers();

}  // namespace zarn
