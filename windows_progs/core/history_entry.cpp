/*
 * Makes a run record whose start and end are both the current time.
 */
#include "core/history_entry.h"

namespace zarn {

HistoryEntry::HistoryEntry() : start(DateTime::Now()), end(start) {}

}  // namespace zarn
