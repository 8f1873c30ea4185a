// The per-file digest records of earlier versions: a folder "digests" in the state folder with
// one file per watched file, named by the SHA-256 of its path in hex, under a subfolder named
// by the first two digits:
//   "ZFBDIG02", then length, device, inode, size, modified, changed (8 bytes each, little
//   endian), path length (4 bytes), path, then a 16-byte digest per 4096-byte block.
// They are moved into the store, so that an update loses neither what the records tell about
// changes made while the filter was stopped nor the digesting already done.
#pragma once

#include <functional>
#include <string>

#include "zarnfilter/block_digests.h"

namespace zarn::filter {

// Makes a record in store of every record in folder that store lacks (one whose name does not
// fit its path is skipped) and, once that is durable, renames the folder to
// TakenOverFolder(folder), which RemoveTakenOverFolder then removes. A crash before leaves the
// folder to be taken over again. Returns the number of records taken over.
int64_t TakeOverFolderRecords(const std::string& folder, BlockDigestStore* store);
std::string TakenOverFolder(const std::string& folder);

// Removes a folder of records one subfolder at a time (removing 100,000 files can take
// minutes) until stop returns true. True when it is gone.
bool RemoveTakenOverFolder(const std::string& folder, const std::function<bool()>& stop);

}  // namespace zarn::filter
