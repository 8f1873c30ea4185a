/*
 * Reads backup runs and their per-file details from the state database, read-only. LoadHistory
 * lists the runs newest first and fills each run's failed, encoded and transferred counts and
 * sizes from history_details. When every run is asked for it sums all details in one scan;
 * otherwise it queries per run. LoadHistoryDetails fills one run's details map, keyed by path,
 * once. SQL errors are logged, and the rows read so far are returned.
 */
#include "gui/history_reader.h"

#include "core/log.h"
#include "core/sql_database.h"
#include "core/state_database.h"

namespace zarn {
namespace {

const char* RunsQuery(HistoryFilter filter) {
  switch (filter) {
    case HistoryFilter::kSuccessful:
      // backup_id breaks ties between runs with the same start_date.
      return "SELECT backup_id,start_date,end_date,result,files,size FROM history WHERE "
             "result = 0 ORDER BY start_date DESC, backup_id DESC";
    case HistoryFilter::kFailed:
      return "SELECT backup_id,start_date,end_date,result,files,size FROM history WHERE "
             "result <> 0 ORDER BY start_date DESC, backup_id DESC";
    case HistoryFilter::kAll:
      break;
  }
  // kAll, and any value outside the enum, read every run.
  return "SELECT backup_id,start_date,end_date,result,files,size FROM history ORDER BY "
         "start_date DESC, backup_id DESC";
}

void OpenForReading(SqlDatabase& db) {
  db.OpenReadOnly(StateDatabasePath(), kHistoryBusyTimeoutMs);
}

struct Sums {
  int64_t count = 0;
  int64_t size = 0;
};

Sums CountFlag(SqlStatement& query, int64_t backup_id, uint32_t flag) {
  query.Bind(1, backup_id);
  // The flag is bound twice for "flags & ? = ?", so a detail counts only when every bit of the
  // flag is set.
  query.Bind(2, static_cast<int64_t>(flag));
  query.Bind(3, static_cast<int64_t>(flag));
  SqlResultSet row = query.Query();
  Sums sums;
  if (row.Next()) {
    sums.count = row.GetInt64(0);
    // SUM gives NULL when no detail matches, and that is read as 0.
    sums.size = row.IsNull(1) ? 0 : row.GetInt64(1);
  }
  // Reset lets the same prepared statement be bound again for the next run or flag.
  query.Reset();
  return sums;
}

// The three sums of every run in one pass over the details: much cheaper than three queries per
// run when the whole history is shown.
struct RunSums {
  Sums failed, encoded, transferred;
};

std::unordered_map<int64_t, RunSums> SumAllDetails(SqlDatabase& db) {
  std::unordered_map<int64_t, RunSums> sums;
  SqlResultSet rows = db.Query("SELECT backup_id,flags,patch_size FROM history_details");
  while (rows.Next()) {
    // operator[] creates zeroed sums for a run seen for the first time. Runs with no details never
    // appear here and get zeros in LoadHistory.
    RunSums& s = sums[rows.GetInt64(0)];
    const uint32_t flags = static_cast<uint32_t>(rows.GetInt64(1));
    const int64_t patch = rows.IsNull(2) ? 0 : rows.GetInt64(2);
    auto add = [&](Sums& into, uint32_t flag) {
      if ((flags & flag) == flag) {
        ++into.count;
        into.size += patch;
      }
    };
    add(s.failed, HISTORY_FAILED);
    add(s.encoded, HISTORY_ENCODED);
    add(s.transferred, HISTORY_TRANSFERRED);
  }
  return sums;
}

}  // namespace

std::vector<HistoryRow> LoadHistory(HistoryFilter filter, bool with_counts, int64_t limit) {
  std::vector<HistoryRow> rows;
  try {
    SqlDatabase db;
    OpenForReading(db);
    db.Begin(BEGIN_DEFERRED);  // one consistent view of the runs and their details
    // A negative limit means every run.
    const bool all_at_once = limit < 0;
    std::unordered_map<int64_t, RunSums> sums;
    if (all_at_once) sums = SumAllDetails(db);
    SqlStatement count = db.Prepare(
        "SELECT COUNT(*), SUM(patch_size) FROM history_details WHERE backup_id = ? AND flags & ? "
        "= ?");
    SqlResultSet runs = db.Query(RunsQuery(filter));
    // The limit is checked before Next, so no row beyond it is read; a limit of 0 returns none.
    while ((limit < 0 || static_cast<int64_t>(rows.size()) < limit) && runs.Next()) {
      HistoryRow r;
      r.backup_id = runs.GetInt64(0);
      // Stored values are multiplied by 1000 into milliseconds.
      r.start_ms = runs.GetInt64(1) * 1000;
      r.end_ms = runs.GetInt64(2) * 1000;
      r.result = runs.GetInt(3);
      r.files = runs.GetInt64(4);
      r.size = runs.GetInt64(5);
      RunSums s;
      if (all_at_once) {
        auto it = sums.find(r.backup_id);
        if (it != sums.end()) s = it->second;
      } else {
        s.failed = CountFlag(count, r.backup_id, HISTORY_FAILED);
        if (with_counts) {
          s.encoded = CountFlag(count, r.backup_id, HISTORY_ENCODED);
          s.transferred = CountFlag(count, r.backup_id, HISTORY_TRANSFERRED);
        }
      }
      // Backed-up totals are the run's totals minus its failed files and their patch sizes.
      r.files_backed_up = r.files - s.failed.count;
      r.size_backed_up = r.size - s.failed.size;
      if (with_counts) {
        r.files_encoded = s.encoded.count;
        r.size_encoded = s.encoded.size;
        r.files_transferred = s.transferred.count;
        r.size_transferred = s.transferred.size;
      }
      rows.push_back(std::move(r));
    }
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to load history (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
  }
  return rows;
}

const std::unordered_map<std::string, HistoryDetail>& LoadHistoryDetails(HistoryRow& row) {
  // The row is marked before the query, so a failed read is not repeated and any details read so
  // far stay.
  if (row.details_loaded) return row.details;
  row.details_loaded = true;
  try {
    SqlDatabase db;
    OpenForReading(db);
    SqlStatement query = db.Prepare(
        "SELECT filename,flags,patch_size,file_size,prepare_time,send_time,mtime FROM "
        "history_details INNER JOIN history_files ON "
        "history_details.file_id=history_files.file_id WHERE backup_id=?");
    query.Bind(1, row.backup_id);
    SqlResultSet rows = query.Query();
    while (rows.Next()) {
      HistoryDetail d;
      d.path = rows.GetText(0);
      d.flags = static_cast<uint32_t>(rows.GetInt64(1));
      d.patch_size = rows.GetInt64(2);
      d.file_size = rows.GetInt64(3);
      d.prepare_time = rows.GetInt64(4);
      d.send_time = rows.GetInt64(5);
      d.mtime = rows.GetInt64(6);
      // Keyed by path: a repeated path keeps its last row.
      row.details[d.path] = d;
    }
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to load history details (%d: %s)", e.GetErrorCode(),
             e.GetMessage().c_str());
  }
  return row.details;
}

}  // namespace zarn
