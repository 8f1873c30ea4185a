#include "brivane/read_rights_record.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/manifest.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"

namespace zarn {
namespace {

constexpr char kCreateVersions[] =
    "CREATE TABLE IF NOT EXISTS versions(\n"
    "  path TEXT NOT NULL,\n"
    "  backup_time INTEGER NOT NULL,\n"
    "  owner INTEGER NOT NULL,\n"
    "  grp INTEGER NOT NULL,\n"
    "  mode INTEGER NOT NULL,\n"
    "  others_may_pass INTEGER NOT NULL,\n"
    "  committed INTEGER NOT NULL,\n"
    "  PRIMARY KEY(path, backup_time)\n"
    ") WITHOUT ROWID";
// One row: the earliest backup time ever recorded. Versions before it were never recorded.
constexpr char kCreateSince[] = "CREATE TABLE IF NOT EXISTS since(backup_time INTEGER NOT NULL)";
// The paths recorded since the last prune: a run's prune looks at these, not at every path.
constexpr char kCreateTouched[] =
    "CREATE TABLE IF NOT EXISTS touched(path TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID";
// One row: when every path was last pruned.
constexpr char kCreateSwept[] = "CREATE TABLE IF NOT EXISTS swept(at INTEGER NOT NULL)";
// Records of paths nobody recorded since (a record kept from before touched paths were noted)
// are swept at least this often.
constexpr int64_t kSweepEverySeconds = 7 * 24 * 3600;

void CreateSchema(SqlDatabase& db) {
  // Each batch's record is committed on the sender's way to the server's commit: one write of
  // the log per transaction, not a journal made and removed.
  db.Query("PRAGMA journal_mode=WAL");
  db.Execute(kCreateVersions);
  db.Execute(kCreateSince);
  db.Execute(kCreateTouched);
  db.Execute(kCreateSwept);
}

std::optional<int64_t> RecordingSince(SqlDatabase& db) {
  SqlResultSet row = db.Query("SELECT MIN(backup_time) FROM since");
  if (!row.Next() || row.IsNull(0)) return std::nullopt;
  return row.GetInt64(0);
}

}  // namespace

ReadRightsRecord::ReadRightsRecord()
    : file_({"reads.dat", "Read-rights record", "read-rights record", CreateSchema}) {}

bool ReadRightsRecord::Write(const std::function<void(SqlDatabase&)>& work) {
  if (!file_.ok()) return false;
  try {
    file_.Run([&] {
      SqlDatabase& db = file_.db();
      db.Begin(BEGIN_IMMEDIATE);
      work(db);
      db.Commit();
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to record who could read the files backed up: %s", e.GetMessage().c_str());
    file_.RollbackQuietly();
    return false;
  }
}

bool ReadRightsRecord::RecordPending(uint32_t backup_time, const std::vector<VersionRead>& reads) {
  if (reads.empty()) return true;
  const int64_t time = backup_time;
  return Write([&](SqlDatabase& db) {
    SqlStatement since = db.Prepare(RecordingSince(db)
                                        ? "UPDATE since SET backup_time = ?1 WHERE backup_time > ?1"
                                        : "INSERT INTO since(backup_time) VALUES(?1)");
    since.Bind(1, time);
    since.Execute();
    SqlStatement insert = db.Prepare(
        "INSERT OR REPLACE INTO versions(path, backup_time, owner, grp, mode, others_may_pass, "
        "committed) VALUES(?,?,?,?,?,?,0)");
    insert.Bind(2, time);
    SqlStatement touch = db.Prepare("INSERT OR IGNORE INTO touched(path) VALUES(?)");
    for (const VersionRead& read : reads) {
      touch.BindNoCopy(1, read.path);
      touch.Execute();
      touch.Reset();
      insert.BindNoCopy(1, read.path);
      insert.Bind(3, static_cast<int64_t>(read.rights.owner));
      insert.Bind(4, static_cast<int64_t>(read.rights.group));
      insert.Bind(5, static_cast<int64_t>(read.rights.mode));
      insert.Bind(6, read.rights.others_may_pass ? 1 : 0);
      insert.Execute();
      insert.Reset();
    }
  });
}

bool ReadRightsRecord::Confirm(uint32_t backup_time, const std::vector<VersionRead>& committed) {
  if (committed.empty()) return true;
  return Write([&](SqlDatabase& db) {
    SqlStatement confirm =
        db.Prepare("UPDATE versions SET committed = 1 WHERE path = ? AND backup_time = ?");
    confirm.Bind(2, static_cast<int64_t>(backup_time));
    for (const VersionRead& read : committed) {
      confirm.BindNoCopy(1, read.path);
      confirm.Execute();
      confirm.Reset();
    }
  });
}

bool ReadRightsRecord::Find(std::string_view path, uint32_t when, RecordedVersions* found) {
  *found = RecordedVersions();
  if (!file_.ok()) return false;
  try {
    file_.Run([&] {
      *found = RecordedVersions();
      SqlDatabase& db = file_.db();
      const int64_t newest = when == 0 ? int64_t{UINT32_MAX} : int64_t{when};
      // Below this backup time lies the version the server gives when the records run out.
      int64_t bound = newest + 1;
      SqlStatement query = db.Prepare(
          "SELECT backup_time, owner, grp, mode, others_may_pass, committed FROM versions "
          "WHERE path = ? AND backup_time <= ? ORDER BY backup_time DESC");
      query.BindNoCopy(1, path);
      query.Bind(2, newest);
      SqlResultSet row = query.Query();
      while (row.Next()) {
        ReadRights rights;
        rights.owner = static_cast<uint32_t>(row.GetInt64(1));
        rights.group = static_cast<uint32_t>(row.GetInt64(2));
        rights.mode = static_cast<uint32_t>(row.GetInt64(3));
        rights.others_may_pass = row.GetBool(4);
        found->rights.push_back(rights);
        bound = row.GetInt64(0);
        if (row.GetBool(5)) {
          found->before = RecordedVersions::Before::kNothing;
          return;
        }
      }
      row.Finalize();
      const std::optional<int64_t> since = RecordingSince(db);
      found->before = !since || bound <= *since ? RecordedVersions::Before::kUnrecorded
                                                : RecordedVersions::Before::kUnknown;
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to read who could read the files backed up: %s", e.GetMessage().c_str());
    *found = RecordedVersions();
    return false;
  }
}

bool ReadRightsRecord::Prune(const Manifest& manifest, bool every_path, int64_t now) {
  if (!file_.ok()) return false;
  try {
    file_.Run([&] {
      SqlDatabase& db = file_.db();
      db.Begin(BEGIN_IMMEDIATE);
      std::optional<int64_t> swept;
      {
        SqlResultSet row = db.Query("SELECT MAX(at) FROM swept");
        if (row.Next() && !row.IsNull(0)) swept = row.GetInt64(0);
      }
      // A clock set back makes the last sweep look recent for ever: sweep then too.
      const bool sweep =
          every_path || !swept || now < *swept || now - *swept >= kSweepEverySeconds;
      // Per path: records older than this backup time go (all of them when it is absent).
      std::vector<std::pair<std::string, int64_t>> cuts;
      {
        SqlResultSet row = db.Query(
            sweep ? "SELECT path, MIN(backup_time) FROM versions GROUP BY path"
                  : "SELECT path, MIN(backup_time) FROM versions "
                    "WHERE path IN (SELECT path FROM touched) GROUP BY path");
        while (row.Next()) {
          const std::string_view path = row.GetColumnView(0);
          const ManifestFile* file = manifest.FindFile(path);
          int64_t oldest = INT64_MAX;
          if (file != nullptr) {
            for (const FileVersion& v : file->GetVersions()) {
              oldest = std::min<int64_t>(oldest, v.GetBackupTime());
            }
          }
          if (row.GetInt64(1) < oldest) cuts.emplace_back(std::string(path), oldest);
        }
      }
      SqlStatement remove =
          db.Prepare("DELETE FROM versions WHERE path = ? AND backup_time < ?");
      for (const auto& [path, oldest] : cuts) {
        remove.BindNoCopy(1, path);
        remove.Bind(2, oldest);
        remove.Execute();
        remove.Reset();
      }
      remove.Finalize();
      db.Execute("DELETE FROM touched");
      if (sweep) {
        db.Execute("DELETE FROM swept");
        SqlStatement mark = db.Prepare("INSERT INTO swept(at) VALUES(?)");
        mark.Bind(1, now);
        mark.Execute();
      }
      db.Commit();
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to prune the read-rights record: %s", e.GetMessage().c_str());
    file_.RollbackQuietly();
    return false;
  }
}

}  // namespace zarn
