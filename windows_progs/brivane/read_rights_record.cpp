#include "brivane/read_rights_record.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/manifest.h"
#include "core/sql_result_set.h"
#include "core/sql_statement.h"
#include "platform/clock.h"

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
    "  size INTEGER,\n"
    "  modified INTEGER,\n"
    "  PRIMARY KEY(path, backup_time)\n"
    ") WITHOUT ROWID";
// One row: the earliest backup time ever recorded, and when (this machine's clock) the record
// began. Versions before it were never recorded.
constexpr char kCreateSince[] =
    "CREATE TABLE IF NOT EXISTS since(backup_time INTEGER NOT NULL, began INTEGER)";
// The paths recorded since the last prune: a run's prune looks at these, not at every path.
constexpr char kCreateTouched[] =
    "CREATE TABLE IF NOT EXISTS touched(path TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID";
// One row: when every path was last pruned.
constexpr char kCreateSwept[] = "CREATE TABLE IF NOT EXISTS swept(at INTEGER NOT NULL)";
// Records of paths nobody recorded since (a record kept from before touched paths were noted)
// are swept at least this often.
constexpr int64_t kSweepEverySeconds = 7 * 24 * 3600;

// Columns that records written by earlier releases lack; their rows read them as NULL.
struct AddedColumn {
  const char* table;
  const char* column;
};
constexpr AddedColumn kAddedColumns[] = {
    {"versions", "size"}, {"versions", "modified"}, {"since", "began"}};

bool HasColumn(SqlDatabase& db, const char* table, const char* column) {
  SqlStatement query = db.Prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
  query.Bind(1, table);
  query.Bind(2, column);
  SqlResultSet row = query.Query();
  return row.Next() && row.GetInt64(0) > 0;
}

void CreateSchema(SqlDatabase& db) {
  // Each batch's record is committed on the sender's way to the server's commit: one write of
  // the log per transaction, not a journal made and removed, and no wait for the disk (see the
  // header: a row lost refuses, it never gives).
  db.Query("PRAGMA journal_mode=WAL");
  db.Execute("PRAGMA synchronous=NORMAL");
  db.Execute(kCreateVersions);
  db.Execute(kCreateSince);
  db.Execute(kCreateTouched);
  db.Execute(kCreateSwept);
  for (const AddedColumn& added : kAddedColumns) {
    if (HasColumn(db, added.table, added.column)) continue;
    // Looked at again under the write lock: another connection may be adding it too.
    db.Begin(BEGIN_IMMEDIATE);
    if (!HasColumn(db, added.table, added.column)) {
      db.Execute(std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column +
                 " INTEGER");
    }
    db.Commit();
  }
}

struct Since {
  int64_t backup_time = 0;
  std::optional<int64_t> began;
};

// Resets a kept query once its rows are read: left stepped, it would hold the connection's read
// transaction open, and the connection's next write would find its view of the file stale.
class EndRead {
 public:
  explicit EndRead(SqlStatement& query) : query_(query) {}
  ~EndRead() {
    try {
      query_.Reset();
    } catch (const wxSQLite3Exception&) {
      // What failed was reported by the step.
    }
  }
  EndRead(const EndRead&) = delete;
  EndRead& operator=(const EndRead&) = delete;

 private:
  SqlStatement& query_;
};

std::optional<Since> RecordingSince(SqlDatabase& db) {
  SqlStatement& query =
      db.PrepareKept("SELECT backup_time, began FROM since ORDER BY backup_time LIMIT 1");
  EndRead end(query);
  SqlResultSet row = query.Query();
  if (!row.Next()) return std::nullopt;
  Since since;
  since.backup_time = row.GetInt64(0);
  if (!row.IsNull(1)) since.began = row.GetInt64(1);
  return since;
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
  const int64_t now = platform::CurrentClock().NowUnix();
  // Whether this file already holds a backup time at or before this one: then the rows that
  // tell when the record began stay as they are.
  auto covered = [&] {
    return file_.ok() && since_ && *since_ <= time && since_file_ == file_.identity();
  };
  // The rows that tell when the record began are on the disk before the server commits: that
  // is once, or when the server's clock went back.
  bool begins = false;
  if (!covered()) {
    try {
      if (file_.ok()) {
        const std::optional<Since> since = RecordingSince(file_.db());
        begins = !since || since->backup_time > time;
        if (begins) file_.db().Execute("PRAGMA synchronous=FULL");
      }
    } catch (const wxSQLite3Exception&) {
      // The write below finds out what is wrong (and sets a damaged file aside).
    }
  }
  const bool written = Write([&](SqlDatabase& db) {
    if (covered()) {
      // Nothing to lower or start.
    } else if (RecordingSince(db)) {
      SqlStatement& lower =
          db.PrepareKept("UPDATE since SET backup_time = ?1 WHERE backup_time > ?1");
      lower.Bind(1, time);
      lower.Execute();
    } else {
      SqlStatement& start = db.PrepareKept("INSERT INTO since(backup_time, began) VALUES(?, ?)");
      start.Bind(1, time);
      start.Bind(2, now);
      start.Execute();
    }
    SqlStatement& insert = db.PrepareKept(
        "INSERT OR REPLACE INTO versions(path, backup_time, owner, grp, mode, others_may_pass, "
        "committed, size, modified) VALUES(?,?,?,?,?,?,0,?,?)");
    insert.Bind(2, time);
    SqlStatement& touch = db.PrepareKept("INSERT OR IGNORE INTO touched(path) VALUES(?)");
    for (const VersionRead& read : reads) {
      touch.BindNoCopy(1, read.path);
      touch.Execute();
      insert.BindNoCopy(1, read.path);
      insert.Bind(3, static_cast<int64_t>(read.rights.owner));
      insert.Bind(4, static_cast<int64_t>(read.rights.group));
      insert.Bind(5, static_cast<int64_t>(read.rights.mode));
      insert.Bind(6, read.rights.others_may_pass ? 1 : 0);
      if (read.size >= 0) {
        insert.Bind(7, read.size);
        insert.Bind(8, read.modified);
      } else {
        insert.BindNull(7);
        insert.BindNull(8);
      }
      insert.Execute();
    }
  });
  if (written && file_.ok()) {
    if (!covered()) {
      since_ = time;
      since_file_ = file_.identity();
    }
  }
  if (begins && file_.ok()) {
    try {
      file_.db().Execute("PRAGMA synchronous=NORMAL");
    } catch (const wxSQLite3Exception&) {
      // Only slower: every commit then waits for the disk.
    }
  }
  return written;
}

bool ReadRightsRecord::Confirm(uint32_t backup_time, const std::vector<VersionRead>& committed) {
  return Confirm({Committed{backup_time, &committed}});
}

bool ReadRightsRecord::Confirm(const std::vector<Committed>& batches) {
  if (std::all_of(batches.begin(), batches.end(),
                  [](const Committed& batch) { return batch.reads->empty(); })) {
    return true;
  }
  return Write([&](SqlDatabase& db) {
    SqlStatement& confirm =
        db.PrepareKept("UPDATE versions SET committed = 1 WHERE path = ? AND backup_time = ?");
    for (const Committed& batch : batches) {
      confirm.Bind(2, static_cast<int64_t>(batch.backup_time));
      for (const VersionRead& read : *batch.reads) {
        confirm.BindNoCopy(1, read.path);
        confirm.Execute();
      }
    }
  });
}

bool ReadRightsRecord::Find(std::string_view path, uint32_t when, RecordedVersions* found,
                            Reach reach) {
  *found = RecordedVersions();
  if (!file_.ok()) return false;
  try {
    file_.Run([&] {
      *found = RecordedVersions();
      SqlDatabase& db = file_.db();
      const std::optional<Since> since = RecordingSince(db);
      // A record written before its start was noted: its first backup time stands in.
      if (since) found->began = since->began.value_or(since->backup_time);
      // Below this backup time lies the version the server gives when the records run out.
      int64_t bound = when;
      if (when != 0) {
        // Kept: a restore asks for every file, and compiling cost more than the look.
        SqlStatement& query = db.PrepareKept(
            "SELECT backup_time, owner, grp, mode, others_may_pass, committed, size, modified "
            "FROM versions WHERE path = ? AND backup_time <= ? ORDER BY backup_time DESC");
        EndRead end(query);
        query.BindNoCopy(1, path);
        query.Bind(2, int64_t{when});
        SqlResultSet row = query.Query();
        // The version's own row first: one of another time stands for another version.
        while (row.Next() && (!found->versions.empty() || row.GetInt64(0) == when)) {
          RecordedVersion version;
          version.rights.owner = static_cast<uint32_t>(row.GetInt64(1));
          version.rights.group = static_cast<uint32_t>(row.GetInt64(2));
          version.rights.mode = static_cast<uint32_t>(row.GetInt64(3));
          version.rights.others_may_pass = row.GetBool(4);
          if (!row.IsNull(6) && !row.IsNull(7)) {
            version.size = row.GetInt64(6);
            version.modified = row.GetInt64(7);
          }
          found->versions.push_back(version);
          bound = row.GetInt64(0);
          if (row.GetBool(5) && reach == Reach::kServerKeeps) {
            found->before = RecordedVersions::Before::kNothing;
            return;
          }
        }
      }
      if (reach == Reach::kEveryOlder && !found->versions.empty()) {
        found->before = since && bound > since->backup_time ? RecordedVersions::Before::kNothing
                                                            : RecordedVersions::Before::kUnrecorded;
        return;
      }
      // Beyond these rows (no row of its own: the version asked for itself) lies a version from
      // before the record began, or one it cannot account for.
      bool unaccounted = false;
      if (since) {
        if (when == 0) {
          unaccounted = true;  // no version named
        } else if (found->versions.empty()) {
          unaccounted = bound >= since->backup_time;
        } else {
          unaccounted = bound > since->backup_time;
        }
      }
      found->before = unaccounted ? RecordedVersions::Before::kUnknown
                                  : RecordedVersions::Before::kUnrecorded;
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
        // A version recorded without a size is judged by every row below it (Reach::kEveryOlder):
        // while the manifest keeps it, they stay, for the manifest may be shortened by a member
        // and the server still hold what it no longer lists.
        const std::string per_path =
            "SELECT path, MIN(backup_time), "
            "MAX(CASE WHEN size IS NULL OR modified IS NULL THEN backup_time END) FROM versions " +
            std::string(sweep ? "" : "WHERE path IN (SELECT path FROM touched) ") +
            "GROUP BY path";
        SqlResultSet row = db.Query(per_path);
        while (row.Next()) {
          const std::string_view path = row.GetColumnView(0);
          const ManifestFile* file = manifest.FindFile(path);
          int64_t oldest = INT64_MAX;
          if (file != nullptr) {
            for (const FileVersion& v : file->GetVersions()) {
              oldest = std::min<int64_t>(oldest, v.GetBackupTime());
            }
          }
          const bool unsized_kept = !row.IsNull(2) && row.GetInt64(2) >= oldest;
          if (row.GetInt64(1) < oldest && !unsized_kept) {
            cuts.emplace_back(std::string(path), oldest);
          }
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
