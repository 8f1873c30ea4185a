#include "brivane/restore_ledger.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "core/database_file.h"
#include "core/log.h"
#include "core/restore_queue.h"
#include "core/sql_database.h"
#include "platform/file_system.h"
#include "platform/system_root.h"
#include "platform/user_identity.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr char kLedgerName[] = "restores.dat";
constexpr uint32_t kFolderMode = 0700;
constexpr uint32_t kFileMode = 0600;

constexpr char kCreateRequests[] =
    "CREATE TABLE IF NOT EXISTS requests(\n"
    "  restore_id INTEGER PRIMARY KEY,\n"
    "  requester_uid INTEGER NOT NULL,\n"
    "  machine_id TEXT NOT NULL,\n"
    "  machine_alias TEXT NOT NULL,\n"
    "  encryption_key TEXT NOT NULL\n"
    ")";
constexpr char kCreateRequestFiles[] =
    "CREATE TABLE IF NOT EXISTS request_files(\n"
    "  restore_id INTEGER NOT NULL,\n"
    "  position INTEGER NOT NULL,\n"
    "  manifest_path TEXT NOT NULL,\n"
    "  file_size INTEGER NOT NULL,\n"
    "  timestamp INTEGER NOT NULL,\n"
    "  ctime INTEGER NOT NULL,\n"
    "  attributes INTEGER NOT NULL,\n"
    "  target_path TEXT NOT NULL,\n"
    "  overwrite INTEGER NOT NULL,\n"
    "  PRIMARY KEY(restore_id, position)\n"
    ")";

// Something only this process's user may reach or change: its own, and no one else may write
// it (nor, for a folder, enter it).
bool IsOwnOnly(const platform::FileInfo& info, uint32_t others_mask) {
  return info.owner == platform::ProcessUserId() && (info.mode & others_mask) == 0;
}

// The record folder, made when missing and narrowed to 0700 when found wider. Empty when it is
// usable, else why not.
std::string PrepareFolder(const std::string& folder) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::FileInfo info;
  int error = fs.Stat(folder, false, &info);
  if (error == ENOENT) {
    const size_t slash = folder.rfind('\\');
    if (slash != std::string::npos) fs.CreateFolders(folder.substr(0, slash), 0755);
    error = fs.CreateFolder(folder, kFolderMode);
    if (error == 0 || error == EEXIST) error = fs.Stat(folder, false, &info);
  }
  if (error != 0) return folder + ": " + std::strerror(error);
  if ((info.attributes & platform::kAttrDirectory) == 0 ||
      (info.attributes & platform::kAttrReparsePoint) != 0) {
    return folder + " is not a folder";
  }
  if (info.owner != platform::ProcessUserId()) return folder + " belongs to another user";
  if ((info.mode & 077) != 0 && fs.SetMode(folder, kFolderMode) != 0) {
    return folder + " may be used by others";
  }
  return std::string();
}

void CreateSchema(SqlDatabase& db) {
  db.Execute(kCreateRequests);
  db.Execute(kCreateRequestFiles);
}

void DeleteRecord(SqlDatabase& db, int64_t restore_id) {
  for (const char* sql : {"DELETE FROM requests WHERE restore_id = ?",
                          "DELETE FROM request_files WHERE restore_id = ?"}) {
    SqlStatement statement = db.Prepare(sql);
    statement.Bind(1, restore_id);
    statement.Execute();
  }
}

void RollbackQuietly(SqlDatabase& db) {
  try {
    db.Rollback();
  } catch (const wxSQLite3Exception&) {
    // The failure may have ended the transaction already.
  }
}

}  // namespace

RestoreLedger::RestoreLedger() {
  std::string reason = Open();
  if (!reason.empty()) LogError("Unable to open the restore record: %s", reason.c_str());
}

RestoreLedger::~RestoreLedger() {
  if (db_) db_->Close();
}

std::string RestoreLedger::Open() {
  const std::string folder_posix = platform::EngineRecordFolder();
  std::optional<std::string> folder = platform::ToWindowsPath(folder_posix);
  if (!folder) return folder_posix + " is not a usable path";
  std::string reason = PrepareFolder(*folder);
  const std::string file = *folder + "\\" + kLedgerName;
  auto db = std::make_unique<SqlDatabase>();
  for (int attempt = 0; attempt < 2 && reason.empty(); ++attempt) {
    try {
      db->Open(folder_posix + "/" + kLedgerName);
      CreateSchema(*db);
      break;
    } catch (const wxSQLite3Exception& e) {
      db->Close();
      reason = e.GetMessage();
      if (attempt == 0 && IsSqlDamagedCode(e.GetErrorCode()) &&
          MoveDatabaseAside(file, "Restore record", reason)) {
        reason.clear();
      }
    }
  }
  platform::FileInfo info;
  if (reason.empty()) {
    platform::FileSystem& fs = platform::CurrentFileSystem();
    int error = fs.Stat(file, false, &info);
    if (error == 0 && (info.mode & 07777) != kFileMode) error = fs.SetMode(file, kFileMode);
    if (error == 0) error = fs.Stat(file, false, &info);
    if (error != 0) {
      reason = file + ": " + std::strerror(error);
    } else if (!IsOwnOnly(info, 077) || (info.attributes & platform::kAttrReparsePoint) != 0) {
      reason = file + " may be used by others";
    }
  }
  if (!reason.empty()) {
    db->Close();
    return reason;
  }
  db_ = std::move(db);
  opened_ = {info.device, info.inode};
  return std::string();
}

bool RestoreLedger::SetAsideIfDamaged(const wxSQLite3Exception& e) {
  if (!IsSqlDamagedCode(e.GetErrorCode())) return false;
  db_->Close();
  db_.reset();
  // A damaged record is set aside: the requests it held are then refused, nothing worse.
  std::optional<std::string> folder = platform::ToWindowsPath(platform::EngineRecordFolder());
  if (!folder) return false;
  const std::string file = *folder + "\\" + kLedgerName;
  platform::FileInfo now;
  const bool replaced = platform::CurrentFileSystem().Stat(file, false, &now) == 0 &&
                        std::make_pair(now.device, now.inode) != opened_;
  // Another connection that found the damage first may have put a new file in its place.
  if (!replaced && !MoveDatabaseAside(file, "Restore record", e.GetMessage())) return false;
  std::string reason = Open();
  if (!reason.empty()) LogError("Unable to open the restore record: %s", reason.c_str());
  return db_ != nullptr;
}

template <typename Work>
void RestoreLedger::Run(Work work) {
  try {
    work();
    return;
  } catch (const wxSQLite3Exception& e) {
    RollbackQuietly(*db_);
    if (!SetAsideIfDamaged(e)) throw;
  }
  work();
}

bool RestoreLedger::Record(int64_t restore_id, uint32_t requester_uid,
                           const RestoreRequest& request) {
  if (!db_) return false;
  try {
    Run([&] {
      db_->Begin(BEGIN_IMMEDIATE);
      DeleteRecord(*db_, restore_id);
      SqlStatement head = db_->Prepare(
          "INSERT INTO requests(restore_id, requester_uid, machine_id, machine_alias, "
          "encryption_key) VALUES(?,?,?,?,?)");
      head.Bind(1, restore_id);
      head.Bind(2, static_cast<int64_t>(requester_uid));
      head.Bind(3, request.machine_id);
      head.Bind(4, request.machine_alias);
      head.Bind(5, request.encryption_key);
      head.Execute();
      SqlStatement file = db_->Prepare(
          "INSERT INTO request_files(restore_id, position, manifest_path, file_size, timestamp, "
          "ctime, attributes, target_path, overwrite) VALUES(?,?,?,?,?,?,?,?,?)");
      file.Bind(1, restore_id);
      int64_t position = 0;
      for (const RestoreItem& item : request.items) {
        file.Bind(2, position++);
        BindRequestedFile(file, 3, item);
        file.Execute();
        file.Reset();
      }
      head.Finalize();
      file.Finalize();
      db_->Commit();
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to record restore request %" PRId64 ": %s", restore_id,
             e.GetMessage().c_str());
    if (db_) RollbackQuietly(*db_);
    return false;
  }
}

bool RestoreLedger::Find(int64_t restore_id, std::optional<RecordedRestore>* found) {
  found->reset();
  if (!db_) return false;
  try {
    Run([&] {
      found->reset();
      RecordedRestore record;
      {
        SqlStatement head = db_->Prepare(
            "SELECT requester_uid, machine_id, machine_alias, encryption_key FROM requests "
            "WHERE restore_id = ?");
        head.Bind(1, restore_id);
        SqlResultSet row = head.Query();
        if (!row.Next()) return;
        record.requester_uid = static_cast<uint32_t>(row.GetInt64(0));
        record.request.machine_id = row.GetText(1);
        record.request.machine_alias = row.GetText(2);
        record.request.encryption_key = row.GetText(3);
      }
      SqlStatement files = db_->Prepare(
          "SELECT manifest_path, file_size, timestamp, ctime, attributes, target_path, "
          "overwrite FROM request_files WHERE restore_id = ? ORDER BY position");
      files.Bind(1, restore_id);
      SqlResultSet row = files.Query();
      while (row.Next()) record.request.items.push_back(ReadRequestedFile(row, 0));
      *found = std::move(record);
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to read the record of restore request %" PRId64 ": %s", restore_id,
             e.GetMessage().c_str());
    found->reset();
    return false;
  }
}

bool RestoreLedger::Requesters(std::map<int64_t, uint32_t>* requesters) {
  requesters->clear();
  if (!db_) return false;
  try {
    Run([&] {
      requesters->clear();
      SqlResultSet row = db_->Query("SELECT restore_id, requester_uid FROM requests");
      while (row.Next()) (*requesters)[row.GetInt64(0)] = static_cast<uint32_t>(row.GetInt64(1));
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to read the restore record: %s", e.GetMessage().c_str());
    requesters->clear();
    return false;
  }
}

void RestoreLedger::Forget(int64_t restore_id) {
  if (!db_) return;
  try {
    Run([&] {
      db_->Begin(BEGIN_IMMEDIATE);
      DeleteRecord(*db_, restore_id);
      db_->Commit();
    });
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to drop the record of restore request %" PRId64 ": %s", restore_id,
             e.GetMessage().c_str());
    if (db_) RollbackQuietly(*db_);
  }
}

bool RowsMatchRecord(const RecordedRestore& record, const RestoreItemArray& items,
                     const std::string& machine_id, const std::string& encryption_key) {
  const RestoreRequest& asked = record.request;
  if (asked.machine_id != machine_id || asked.encryption_key != encryption_key ||
      asked.items.size() != items.size()) {
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const RestoreItem& a = asked.items[i];
    const RestoreItem& b = items[i];
    if (a.GetManifestPath() != b.GetManifestPath() || a.GetFileSize() != b.GetFileSize() ||
        a.GetTimestamp() != b.GetTimestamp() || a.GetCreationTime() != b.GetCreationTime() ||
        a.GetAttributes() != b.GetAttributes() || a.GetOverwrite() != b.GetOverwrite() ||
        (!b.IsRestored() && a.GetTargetPath() != b.GetTargetPath())) {
      return false;
    }
  }
  return true;
}

}  // namespace zarn
