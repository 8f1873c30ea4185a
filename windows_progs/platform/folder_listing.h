// Listing a folder: the one loop over a folder's entries that every reader uses (the file
// system's listings, the change-log daemon's trees and its background work).
#pragma once

#include <functional>
#include <string_view>

#include "platform/file_system.h"

namespace zarn::platform {

// One entry as the listing gives it.
struct ListedEntry {
  std::string_view name;  // its POSIX name (never "." or "..")
  EntryKind kind;         // a link is a link; where the listing does not tell, looked up
                          // without following a link (kOther when that fails)
  int folder;             // the folder being listed, for looking further at the entry (*at calls)
};

// Lists the folder open for reading as fd (taken over: closed here), calling visit for every
// entry in the folder's order until visit returns false. 0, or the error that ended the
// listing (entries given until then stand). Any thread.
int ListFolderEntries(int fd, const std::function<bool(const ListedEntry&)>& visit);

}  // namespace zarn::platform
