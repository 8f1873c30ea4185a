/*
 * Builds the wrapper's exception message from a numeric code and turns codes into names.
 */
#include "core/sql_exception.h"

namespace zarn {

// Example: code 5 with text "database is locked" gives "DB_BUSY[5]: database is locked".
wxSQLite3Exception::wxSQLite3Exception(int code, const std::string& text)
    : code_(code),
      message_(std::make_shared<const std::string>(std::string(ErrorCodeName(code)) + "[" +
                                                   std::to_string(code) + "]: " + text)) {}

wxSQLite3Exception::~wxSQLite3Exception() = default;

const char* wxSQLite3Exception::ErrorCodeName(int code) {
  static const char* const kNames[] = {
      "DB_OK",       "DB_ERROR",     "DB_INTERNAL", "DB_PERM",     "DB_ABORT",     "DB_BUSY",
      "DB_LOCKED",   "DB_NOMEM",     "DB_READONLY", "DB_INTERRUPT", "DB_IOERR",    "DB_CORRUPT",
      "DB_NOTFOUND", "DB_FULL",      "DB_CANTOPEN", "DB_PROTOCOL", "DB_EMPTY",     "DB_SCHEMA",
      "DB_TOOBIG",   "DB_CONSTRAINT", "DB_MISMATCH", "DB_MISUSE",  "DB_NOLFS",     "DB_AUTH",
      "DB_FORMAT",   "DB_RANGE"};
  // Codes 0 to DB_RANGE index kNames directly, so the table must list all 26 names in enum order.
  if (code >= 0 && code <= DB_RANGE) return kNames[code];
  switch (code) {
    case DB_ROW: return "DB_ROW";
    case DB_DONE: return "DB_DONE";
    case WDB_ERROR: return "WDB_ERROR";
    default: return "UNKNOWN_ERROR";
  }
}

bool IsSqlBusyCode(int code) {
  // Extended codes (SQLITE_BUSY_SNAPSHOT and the like) keep the primary code in the low byte.
  int primary = code & 0xff;
  return code != WDB_ERROR && (primary == DB_BUSY || primary == DB_LOCKED);
}

}  // namespace zarn
