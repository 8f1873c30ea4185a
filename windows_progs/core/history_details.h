// HistoryDetails: the files of one backup run with their HistoryFigures, each path once, in the
// order they were added (a PathTable, whose entries name the figures `value`).
#pragma once

#include "core/history_detail.h"
#include "core/path_table.h"

namespace zarn {

using HistoryDetails = PathTable<HistoryFigures>;

}  // namespace zarn
