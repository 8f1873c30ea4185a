// The one failure type of the database wrapper. Every failed database call throws it; the
// operations that own a connection catch it, roll back and log "<code>: <message>".
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace zarn {

// SQLite's primary result codes, in SQLite's order, and the wrapper's own.
enum SqlErrorCode : int {
  DB_OK = 0,
  DB_ERROR = 1,
  DB_INTERNAL = 2,
  DB_PERM = 3,
  DB_ABORT = 4,
  DB_BUSY = 5,
  DB_LOCKED = 6,
  DB_NOMEM = 7,
  DB_READONLY = 8,
  DB_INTERRUPT = 9,
  DB_IOERR = 10,
  DB_CORRUPT = 11,
  DB_NOTFOUND = 12,
  DB_FULL = 13,
  DB_CANTOPEN = 14,
  DB_PROTOCOL = 15,
  DB_EMPTY = 16,
  DB_SCHEMA = 17,
  DB_TOOBIG = 18,
  DB_CONSTRAINT = 19,
  DB_MISMATCH = 20,
  DB_MISUSE = 21,
  DB_NOLFS = 22,
  DB_AUTH = 23,
  DB_FORMAT = 24,
  DB_RANGE = 25,
  DB_ROW = 100,
  DB_DONE = 101,
  WDB_ERROR = 1000,  // detected by the wrapper itself
};

// Texts of the failures the wrapper detects or names itself.
inline constexpr char kSqlNoDatabase[] = "No Database opened";
inline constexpr char kSqlNoStatement[] = "Statement not accessible";
inline constexpr char kSqlBadFieldIndex[] = "Invalid field index";
inline constexpr char kSqlBadScalarQuery[] = "Invalid scalar query";
inline constexpr char kSqlBindText[] = "Error binding string param";
inline constexpr char kSqlBindInt[] = "Error binding int param";
inline constexpr char kSqlBindInt64[] = "Error binding int64 param";
inline constexpr char kSqlBindBlob[] = "Error binding blob param";
inline constexpr char kSqlBindNull[] = "Error binding NULL param";
inline constexpr char kSqlBindDateTime[] = "Error binding date/time param";

class wxSQLite3Exception : public std::exception {
 public:
  // The message becomes "<ErrorCodeName(code)>[<code>]: <text>".
  wxSQLite3Exception(int code, const std::string& text);
  ~wxSQLite3Exception() override;

  int GetErrorCode() const { return code_; }
  const std::string& GetMessage() const { return *message_; }
  const char* what() const noexcept override { return message_->c_str(); }

  // "DB_OK" ... "DB_RANGE", "DB_ROW", "DB_DONE", "WDB_ERROR"; any other code "UNKNOWN_ERROR".
  static const char* ErrorCodeName(int code);

 private:
  int code_;
  std::shared_ptr<const std::string> message_;  // shared by copies: copying never throws
};

// True for the failures that only mean another connection holds the file (busy or locked):
// worth waiting for, never a reason to rebuild anything.
bool IsSqlBusyCode(int code);

}  // namespace zarn
