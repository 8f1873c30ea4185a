#include "core/database_file.h"

#include <cerrno>
#include <cstring>

#include "core/date_time.h"
#include "core/log.h"
#include "core/sql_statement.h"
#include "platform/file_system.h"
#include "platform/shared_file_open.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr uint32_t kSharedFileMode = 0660;

bool Exists(platform::FileSystem& fs, const std::string& path) {
  platform::FileInfo info;
  return fs.Stat(path, false, &info) == 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A program of the group may have made the file first.
constexpr platform::FileOwner kSharedOwner = platform::FileOwner::kProcessOrGroup;
// Tries to open a database whose name was claimed: a member may plant something again between
// the claim and SQLite's own open.
constexpr int kOpenAttempts = 3;

const char* SquatterText(platform::Squatter found) {
  switch (found) {
    case platform::Squatter::kLink: return "a symbolic link";
    case platform::Squatter::kSpecial: return "a FIFO, socket or device";
    case platform::Squatter::kFolder: return "a folder";
    case platform::Squatter::kLinkedFile: return "a file with several links";
    case platform::Squatter::kForeignFile: return "a file of another user";
    case platform::Squatter::kNone: break;
  }
  return "nothing";
}

// Logs what was set aside under path's name; true when something was.
bool LogSetAside(const std::string& path, const platform::SetAside& set_aside) {
  if (set_aside.found == platform::Squatter::kNone) return false;
  if (set_aside.moved_to.empty()) {
    LogWarning("Replaced %s: %s stood in its place", path.c_str(), SquatterText(set_aside.found));
  } else {
    const std::string moved =
        platform::ToWindowsPath(set_aside.moved_to).value_or(set_aside.moved_to);
    LogWarning("Replaced %s: %s stood in its place, moved it to %s", path.c_str(),
               SquatterText(set_aside.found), moved.c_str());
  }
  return true;
}

// Makes the database's name hold a file SQLite will open (see OpenSharedDatabase); true when
// something had to be set aside. A failure is left to SQLite's open to report.
bool ClaimDatabaseFile(const std::string& path, const std::string& posix) {
  platform::SetAside set_aside;
  platform::ClaimSharedFile(posix, kSharedFileMode, kSharedOwner, &set_aside);
  return LogSetAside(path, set_aside);
}

}  // namespace

bool IsSqlDamagedCode(int code) {
  int primary = code & 0xff;
  return code != WDB_ERROR && (primary == kSqlNotADatabase || primary == DB_CORRUPT);
}

std::string SqlFilePath(const std::string& path) { return platform::ResolvedFolderPosixPath(path); }

void OpenSharedDatabase(SqlDatabase& db, const std::string& path) {
  const std::string posix = SqlFilePath(path);
  if (posix.empty()) throw wxSQLite3Exception(DB_CANTOPEN, "unable to open database file");
  ClaimDatabaseFile(path, posix);
  for (int attempt = 1;; ++attempt) {
    try {
      db.Open(posix);
      break;
    } catch (const wxSQLite3Exception& e) {
      if ((e.GetErrorCode() & 0xff) != DB_CANTOPEN || attempt == kOpenAttempts ||
          !ClaimDatabaseFile(path, posix))
        throw;
    }
  }
  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::FileInfo info;
  if (fs.Stat(path, false, &info) == 0 &&
      (info.attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint |
                          platform::kAttrDevice)) == 0 &&
      info.mode != kSharedFileMode) {
    fs.SetMode(path, kSharedFileMode);  // not ours to change: leave it
  }
}

bool DatabaseFileIsNew(const std::string& path) {
  platform::FileInfo info;
  const int error = platform::CurrentFileSystem().Stat(path, false, &info);
  if (error == ENOENT) return true;
  constexpr uint32_t kNoFile =
      platform::kAttrDirectory | platform::kAttrReparsePoint | platform::kAttrDevice;
  return error == 0 && (info.size == 0 || (info.attributes & kNoFile) != 0);
}

bool IsSharedDatabaseFile(const std::string& path) {
  const std::string posix = SqlFilePath(path);
  return !posix.empty() && platform::CheckSharedName(posix, kSharedOwner) == 0;
}

bool MoveDatabaseAside(const std::string& path, const std::string& what,
                       const std::string& reason) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  std::string stamp;
  for (char c : DateTime::Now().FormatLocal())
    if (c >= '0' && c <= '9') stamp += c;
  std::string aside = path + "." + stamp;
  for (int n = 1; Exists(fs, aside) || Exists(fs, aside + "-journal"); ++n)
    aside = path + "." + stamp + "-" + std::to_string(n);
  if (int error = fs.Rename(path, aside, false); error != 0) {
    LogError("Failed to move aside %s %s: %s", what.c_str(), path.c_str(), std::strerror(error));
    return false;
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (Exists(fs, path + suffix)) fs.Rename(path + suffix, aside + suffix, false);
  }
  LogError("%s is not a database (%s), moved it to %s", what.c_str(), reason.c_str(),
           aside.c_str());
  return true;
}

bool CopyDatabase(SqlDatabase& source, const std::string& target, const std::string& what) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  std::string temporary;
  if (int error = fs.CreateTempFile(FolderOf(target), &temporary); error != 0) {
    LogError("Failed to copy %s to %s: %s", what.c_str(), target.c_str(), std::strerror(error));
    return false;
  }
  // The copy is written into an empty file of ours, so it never has the default mode.
  std::string failure;
  try {
    SqlStatement copy = source.Prepare("VACUUM INTO ?");
    copy.Bind(1, SqlFilePath(temporary));
    copy.Execute();
  } catch (const wxSQLite3Exception& e) {
    failure = e.GetMessage();
  }
  if (failure.empty()) {
    // A folder under the name would refuse the rename.
    platform::SetAside set_aside;
    platform::FreeSharedName(SqlFilePath(target), kSharedOwner, &set_aside);
    LogSetAside(target, set_aside);
    if (int error = fs.SetMode(temporary, kSharedFileMode); error != 0) {
      failure = std::strerror(error);
    } else if (int moved = fs.Rename(temporary, target, true); moved == EPERM) {
      // The shared folders are sticky: another user's copy is theirs to replace (the engine,
      // which loads the same file, keeps it fresh).
      fs.Delete(temporary);
      LogInfo("Left %s to its owner: %s", what.c_str(), target.c_str());
      return false;
    } else if (moved != 0) {
      failure = std::strerror(moved);
    }
  }
  if (failure.empty()) return true;
  fs.Delete(temporary);
  LogError("Failed to copy %s to %s: %s", what.c_str(), target.c_str(), failure.c_str());
  return false;
}

bool CompactionWorthIt(int64_t free_pages, int64_t pages) {
  constexpr int64_t kFewestFreePages = 1024;
  return free_pages >= kFewestFreePages && free_pages * 4 >= pages;
}

bool CompactWhenWorthIt(SqlDatabase& db) {
  if (!CompactionWorthIt(db.QueryInt("PRAGMA freelist_count"), db.QueryInt("PRAGMA page_count"))) {
    return false;
  }
  db.Execute("VACUUM");
  return true;
}

}  // namespace zarn
