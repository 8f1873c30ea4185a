#include "core/database_file.h"

#include <filesystem>

#include "core/date_time.h"
#include "core/log.h"

namespace zarn {

namespace fs = std::filesystem;

bool IsSqlDamagedCode(int code) {
  int primary = code & 0xff;
  return code != WDB_ERROR && (primary == kSqlNotADatabase || primary == DB_CORRUPT);
}

void OpenSharedDatabase(SqlDatabase& db, const std::string& path) {
  if (path.empty()) throw wxSQLite3Exception(DB_CANTOPEN, "unable to open database file");
  db.Open(path);
  constexpr fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::group_write;
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (!ec && fs::is_regular_file(status) && (status.permissions() & fs::perms::mask) != kMode)
    fs::permissions(path, kMode, fs::perm_options::replace, ec);  // not ours to change: leave it
}

bool MoveDatabaseAside(const std::string& path, const std::string& what,
                       const std::string& reason) {
  std::string stamp;
  for (char c : DateTime::Now().FormatLocal())
    if (c >= '0' && c <= '9') stamp += c;
  std::string aside = path + "." + stamp;
  std::error_code ec;
  for (int n = 1; fs::exists(aside, ec) || fs::exists(aside + "-journal", ec); ++n)
    aside = path + "." + stamp + "-" + std::to_string(n);
  fs::rename(path, aside, ec);
  if (ec) {
    LogError("Failed to move aside %s %s: %s", what.c_str(), path.c_str(), ec.message().c_str());
    return false;
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    if (fs::exists(path + suffix, ignored)) fs::rename(path + suffix, aside + suffix, ignored);
  }
  LogError("%s is not a database (%s), moved it to %s", what.c_str(), reason.c_str(),
           aside.c_str());
  return true;
}

}  // namespace zarn
