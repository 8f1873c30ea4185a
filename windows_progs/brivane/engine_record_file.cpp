#include "brivane/engine_record_file.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/database_file.h"
#include "core/log.h"
#include "platform/file_system.h"
#include "platform/system_root.h"
#include "platform/user_identity.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr uint32_t kFolderMode = 0700;
constexpr uint32_t kFileMode = 0600;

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

// The file's Windows-form path, when the record folder has one.
std::optional<std::string> RecordPath(const char* file_name) {
  std::optional<std::string> folder = platform::ToWindowsPath(platform::EngineRecordFolder());
  if (!folder) return std::nullopt;
  return *folder + "\\" + file_name;
}

}  // namespace

EngineRecordFile::EngineRecordFile(Kind kind) : kind_(std::move(kind)) {
  std::string reason = Open();
  if (!reason.empty()) LogError("Unable to open the %s: %s", kind_.name, reason.c_str());
}

EngineRecordFile::~EngineRecordFile() {
  if (db_) db_->Close();
}

void EngineRecordFile::RollbackQuietly() {
  if (!db_) return;
  try {
    db_->Rollback();
  } catch (const wxSQLite3Exception&) {
    // The failure may have ended the transaction already.
  }
}

std::string EngineRecordFile::Open() {
  const std::string folder_posix = platform::EngineRecordFolder();
  std::optional<std::string> folder = platform::ToWindowsPath(folder_posix);
  if (!folder) return folder_posix + " is not a usable path";
  std::string reason = PrepareFolder(*folder);
  const std::string file = *folder + "\\" + kind_.file_name;
  auto db = std::make_unique<SqlDatabase>();
  for (int attempt = 0; attempt < 2 && reason.empty(); ++attempt) {
    try {
      db->Open(folder_posix + "/" + kind_.file_name);
      kind_.schema(*db);
      break;
    } catch (const wxSQLite3Exception& e) {
      db->Close();
      reason = e.GetMessage();
      if (attempt == 0 && IsSqlDamagedCode(e.GetErrorCode()) &&
          MoveDatabaseAside(file, kind_.what, reason)) {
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

bool EngineRecordFile::SetAsideIfDamaged(const wxSQLite3Exception& e) {
  if (!db_ || !IsSqlDamagedCode(e.GetErrorCode())) return false;
  db_->Close();
  db_.reset();
  // A damaged record is set aside: what it held is then unknown, nothing worse.
  std::optional<std::string> file = RecordPath(kind_.file_name);
  if (!file) return false;
  platform::FileInfo now;
  const bool replaced = platform::CurrentFileSystem().Stat(*file, false, &now) == 0 &&
                        std::make_pair(now.device, now.inode) != opened_;
  // Another connection that found the damage first may have put a new file in its place.
  if (!replaced && !MoveDatabaseAside(*file, kind_.what, e.GetMessage())) return false;
  std::string reason = Open();
  if (!reason.empty()) LogError("Unable to open the %s: %s", kind_.name, reason.c_str());
  return db_ != nullptr;
}

}  // namespace zarn
