// Reading the servers' replies: web-server reply bodies ("OK" / "ERROR: <text>", the machine
// information and the version file) and the data server's "error" lines. Pure functions of their
// input; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text_helpers.h"

namespace zarn {

// Texts that follow "ERROR: " in a web reply (compared whole and case-sensitively).
inline constexpr const char* REPLY_INVALID_EMAIL_ADDRESS = "INVALID EMAIL ADDRESS";
inline constexpr const char* REPLY_MACHINE_TRANSFER_FAILED = "MACHINE TRANSFER FAILED";
inline constexpr const char* REPLY_MACHINE_CREATION_FAILED = "MACHINE CREATION FAILED";
inline constexpr const char* REPLY_USER_CREATION_FAILED = "USER CREATION FAILED";
inline constexpr const char* REPLY_QUOTA_INIT_FAILED = "USER QUOTA INITIALIZATION FAILED";
inline constexpr const char* REPLY_INVALID_PASSWORD = "INVALID PASSWORD";
inline constexpr const char* REPLY_TOO_MANY_MACHINES = "TOO MANY MACHINES";
inline constexpr const char* REPLY_COULD_NOT_FIND_MACHINE = "COULD NOT FIND MACHINE";
inline constexpr const char* REPLY_ENCRYPTION_ALREADY_SET = "ENCRYPTION ALREADY SET";
inline constexpr const char* REPLY_REFERRAL_DUPLICATE_MACHINE = "REFERRAL DUPLICATE MACHINE ID";
inline constexpr const char* REPLY_MISSING_FIELD[] = {"NO USER SENT", "NO MACHINE SENT",
                                                       "NO PASSWORD SENT", "NO EMAIL ADDRESS SENT"};
inline constexpr const char* REPLY_COULD_NOT_FIND_USER = "COULD NOT FIND USER";

struct ServerErrorEntry {
  const char* reply;
  int32_t result;
};
// Every recognised web-server error text with its result code.
extern const ServerErrorEntry ServerErrorTable[];
extern const size_t ServerErrorTableSize;

// Longest reply line or web reply the engine accepts; longer ones are RESULT_BAD_REPLY.
inline constexpr size_t kMaxReplyLine = 16384;

// "OK" in any case: RESULT_OK. Not "ERROR: ..." (case matters): logs "Unrecognized response from
// Zarn servers: %s", RESULT_UNRECOGNIZED_REPLY. An error text not in ServerErrorTable: logs
// "Unrecognized Zarn server error: %s", RESULT_BAD_REPLY. Else the table's result.
int32_t ParseServerReply(std::string_view body);

// True when a data-server reply is an "error" line: its first five bytes are "error" in any case.
bool IsErrorReply(std::string_view reply);

// The server's number in an "error" line: the decimal after the first ':' (C strtol rules).
// No ':': RESULT_UNRECOGNIZED_REPLY. No number there, or one that is 0, negative or too large:
// RESULT_BAD_REPLY (never success). When text is given it receives what follows the number and
// one separator character, up to the end of the line (the line end itself is not included).
int32_t ParseErrorNumber(std::string_view line, std::string* text = nullptr);

// Encryption types of a machine.
inline constexpr int ENCRYPTION_BUILT_IN_KEY = 0;
inline constexpr int ENCRYPTION_PERSONAL_KEY = 1;
inline constexpr int ENCRYPTION_NOT_SET = 2;

// The body of a machine-information reply: an "error..." body goes to ParseServerReply;
// otherwise "key:value" lines ending in "\n" that must hold "encryption" and "quota".
// RESULT_OK with both outputs set, or RESULT_BAD_REPLY.
int32_t ParseMachineInfoBody(std::string_view body, int64_t* quota_kb, int* encryption_type);

// The body of the version file: "verinfo" then lines, among them "latest:a.b.c.d". RESULT_OK
// (the version is left as it was when no usable "latest" line is found; a later one wins) or
// RESULT_BAD_REPLY. A "latest" line whose parts are not all decimal numbers up to 65535 is not
// used.
int32_t ParseVersionInfoBody(std::string_view body, ClientVersion* latest);

// True when latest is newer than own (first differing part decides).
bool IsNewerVersion(const ClientVersion& latest, const ClientVersion& own);

}  // namespace zarn
